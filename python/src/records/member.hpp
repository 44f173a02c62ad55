// The Array's members of its own, not an operation's: methods (bound as an
// operation's method is, the receiver first), properties, and slots the
// interpreter calls. With the operations' methods and operators they make the
// class's tables and its stub records.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/operation.hpp"

namespace nuv::py {

enum class MemberKind : std::uint8_t { Method, Getter, Slot };

struct Member {
  MemberKind kind;
  const char* name;
  std::span<const records::Param> params;  // the receiver excluded
  records::TypeFn returns;                 // a property's type
  const char* doc;                         // without a text-signature header
  Kernel method = nullptr;
  getter get = nullptr;
  PyType_Slot slot{};
  // False for members that exist only to refuse a NumPy habit with a note:
  // the stubs leave them out, so type checkers flag the habit too.
  bool stubbed = true;
  // A method that takes its arguments as the interpreter gives them (the
  // *args of __array_ufunc__), without binding.
  PyObject* (*unbound)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) = nullptr;
};

constexpr Member method_member(const char* name, Kernel method,
                               std::span<const records::Param> params, records::TypeFn returns,
                               const char* doc) {
  return {MemberKind::Method, name, params, returns, doc, method};
}
constexpr Member getter_member(const char* name, getter get, records::TypeFn type,
                               const char* doc) {
  return {MemberKind::Getter, name, {}, type, doc, nullptr, get};
}
// `function` has the slot's own C signature.
template <class F>
Member slot_member(const char* name, int slot, F* function, records::TypeFn returns,
                   std::span<const records::Param> params, const char* doc) {
  return {MemberKind::Slot,
          name,
          params,
          returns,
          doc,
          nullptr,
          nullptr,
          {slot, reinterpret_cast<void*>(function)}};
}

// A slot that only refuses, left out of the stubs.
template <class F>
Member refusing_slot_member(const char* name, int slot, F* function, const char* doc) {
  Member member = slot_member(name, slot, function, records::none_type, {}, doc);
  member.stubbed = false;
  return member;
}
// A method that only refuses, taking its arguments unbound; left out of the stubs.
inline Member refusing_method_member(const char* name,
                                     PyObject* (*method)(PyObject*, PyObject* const*, Py_ssize_t,
                                                         PyObject*),
                                     const char* doc) {
  Member member{MemberKind::Method, name, {}, records::none_type, doc};
  member.stubbed = false;
  member.unbound = method;
  return member;
}

class RegisteredMember {
 public:
  using Fastcall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  // A method without parameters is called as METH_NOARGS, through `no_args`.
  RegisteredMember(Member member, Fastcall entry, PyCFunction no_args);
  RegisteredMember(const RegisteredMember&) = delete;
  RegisteredMember& operator=(const RegisteredMember&) = delete;

  const Member member;
  std::vector<Param> params;
  std::string doc;  // a method's with its text-signature header
  PyMethodDef def;
  RegisteredMember* next = nullptr;
};

PyObject* call_member(const RegisteredMember& registered, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames);

template <const RegisteredMember& r>
PyObject* member_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_member(r, self, args, nargs, kwnames);
}
template <const RegisteredMember& r>
PyObject* member_no_args(PyObject* self, PyObject*) {
  return call_member(r, self, nullptr, 0, nullptr);
}

// Registers an Array member at load time (see NUV_FUNCTION for why it is not const).
#define NUV_ARRAY_MEMBER(id, member)                                                     \
  extern ::nuv::py::RegisteredMember id##_member;                                        \
  ::nuv::py::RegisteredMember id##_member {                                              \
    member, ::nuv::py::member_entry<id##_member>, ::nuv::py::member_no_args<id##_member> \
  }

// The Array's tables, from its members and the operations; made when the
// class is (module execution), after every record has registered.
struct ClassTables {
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getters;
  std::vector<PyType_Slot> slots;
};
ClassTables array_tables();

// The Array's stub records, in the declared order.
std::span<const records::GetterRecord> array_stub_getters();
std::span<const records::MethodRecord> array_stub_methods();

// The order of the Array's members in its tables and stubs, one name per
// record: a member's own name, or the name of the operation whose method and
// operators stand there together. Every record that adds a member has exactly
// one place; the class is not made otherwise. Defined with the class.
std::span<const std::string_view> array_member_order();

}  // namespace nuv::py
