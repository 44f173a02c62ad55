// The operations' dispatch tables by name. Each table registers beside its
// definition while the library loads; the binding and the tests look a table
// up by its operation's name, so no header declares one function per
// operation, and a name nobody registered is an error, not a link failure.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops {

// One registered table: its operation's name, its descriptor's type and the
// function that builds it on first use. Constructing one adds it to the
// registry; it lives as long as the program.
class TableRegistration {
 public:
  // `Build` is a captureless callable returning the table by reference.
  template <class Build>
  TableRegistration(const char* name, Build)
      : name_(name),
        kind_(kind_of<std::remove_cvref_t<decltype(Build{}())>>()),
        table_(&built<Build>) {
    add(*this);
  }
  TableRegistration(const TableRegistration&) = delete;
  TableRegistration& operator=(const TableRegistration&) = delete;

  const char* name() const { return name_; }
  const TableRegistration* next() const { return next_; }

  // The table, if its descriptor is a `Descriptor`; null otherwise.
  template <class Descriptor>
  const Descriptor* table_if() const {
    if (kind_ != kind_of<Descriptor>()) return nullptr;
    return static_cast<const Descriptor*>(table_());
  }

 private:
  // One address per descriptor type, compared instead of the type itself.
  template <class Descriptor>
  static const void* kind_of() {
    static constexpr char tag = 0;
    return &tag;
  }
  template <class Build>
  static const void* built() {
    return &Build{}();
  }
  static void add(TableRegistration& registration);

  const char* name_;
  const void* kind_;
  const void* (*table_)();
  const TableRegistration* next_ = nullptr;
};

// Every registration, in no particular order, once the library has loaded:
// the first, then each one's next().
const TableRegistration* first_table_registration();

// Throws InvalidArgument: no table is registered as `name`, or (`other_kind`)
// the one that is takes other operands or arguments.
[[noreturn]] void missing_table(std::string_view name, bool other_kind);

// The table registered as `name` for `N` operands and the arguments `Extra`.
template <std::size_t N, class Extra = common::NoExtra>
const common::OpDescriptor<N, Extra>& registered_table(std::string_view name) {
  for (const TableRegistration* r = first_table_registration(); r != nullptr; r = r->next()) {
    if (r->name() != name) continue;
    const auto* table = r->table_if<common::OpDescriptor<N, Extra>>();
    if (table == nullptr) missing_table(name, true);
    return *table;
  }
  missing_table(name, false);
}

// The same, looked up once: a caller that names the table at compile time
// pays the search on its first call only.
template <common::TableName name, std::size_t N, class Extra = common::NoExtra>
const common::OpDescriptor<N, Extra>& dispatch_table() {
  static const auto& table = registered_table<N, Extra>(name.text);
  return table;
}

}  // namespace nuv::ops

// Defines the dispatch table of the operation `name` (one entry per type of
// `group`, made by the callable that follows; see common::operation_table)
// and registers it under that name.
#define NUV_OPERATION_TABLE(name, group, ...)                              \
  const ::nuv::ops::TableRegistration name##_table_registration {          \
#name, []() -> decltype(auto) {                                          \
      return ::nuv::ops::common::operation_table<#name>(group, __VA_ARGS__); \
    } \
  }
