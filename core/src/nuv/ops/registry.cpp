// The list of registered tables, filled by the registrations' constructors.
#include "nuv/ops/registry.hpp"

#include "nuv/error.hpp"

namespace nuv::ops {

namespace {

// Constant-initialised, so a registration running first in any translation
// unit finds it ready.
constinit const TableRegistration* first = nullptr;

}  // namespace

void TableRegistration::add(TableRegistration& registration) {
  registration.next_ = first;
  first = &registration;
}

const TableRegistration* first_table_registration() {
  return first;
}

void missing_table(std::string_view name, bool other_kind) {
  if (other_kind)
    raise(ErrorKind::InvalidArgument,
          "The operation table '{}' takes other operands or arguments than asked", name);
  raise(ErrorKind::InvalidArgument, "No operation table named '{}' is registered", name);
}

}  // namespace nuv::ops
