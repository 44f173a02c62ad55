// The Array's own members, and the class's tables and stub records assembled
// from them and from the operations' methods and operators.
#include "records/member.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "nuv/error.hpp"
#include "util/error.hpp"

namespace nuv::py {

// The initialisers run in the order the class declares the members, and `def` keeps `doc.c_str()`,
// so `doc` has to stay declared before `def` and must not change afterwards. A method takes one of
// three call forms: unbound (fastcall, docstring without a signature header), no parameters
// (METH_NOARGS), or bound fastcall. Getters and slots get a `def` too, but array_tables() does not
// use it.
RegisteredMember::RegisteredMember(Member member, Fastcall entry, PyCFunction no_args)
    : member(member),
      params(binding(member.params)),
      doc(member.kind == MemberKind::Method && member.unbound == nullptr
              ? text_signature(member.name, member.params, true) + member.doc
              : member.doc),
      def{member.name,
          member.unbound != nullptr ? fastcall_function(member.unbound)
          : member.params.empty()   ? no_args
                                    : fastcall_function(entry),
          member.unbound == nullptr && member.params.empty() ? METH_NOARGS
                                                             : METH_FASTCALL | METH_KEYWORDS,
          doc.c_str()} {
  // The extra one is the receiver: with kMaxArguments at 10, nine parameters fit and a tenth is
  // refused. call_bound() relies on this, as it binds into an array of fixed size.
  if (params.size() + 1 > kMaxArguments)
    contract_violation(fmt::format("{} takes more arguments than calls bind", member.name));
  records::Registry<RegisteredMember>::push(*this);
}

// `self` goes in as the receiver, so the kernel finds the array at index 0 and the first parameter
// at index 1. The METH_NOARGS entry arrives here with null `args` and a count of 0.
PyObject* call_member(const RegisteredMember& registered, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  return call_bound(registered.member.name, registered.params, registered.member.method, self, args,
                    nargs, kwnames);
}

namespace {

// An operation's method and operators, as the stubs show them.
std::vector<records::MethodRecord> stub_members(const RegisteredOperation& registered) {
  const Operation& operation = registered.operation;
  std::vector<records::MethodRecord> out;
  // Operators without a method of their own show the function's summary.
  records::DocRef doc{nullptr, &registered.function_def};
  // The method's docstring, once there is one, also serves the operators below. Both forms of
  // `doc` refer to where the text pointer is kept, not to the text, because complete() later
  // replaces the function's docstring.
  if (operation.method.name != nullptr) {
    doc = {&registered.method_def.ml_doc, nullptr};
    out.push_back({operation.method.name, operation.method.params, operation.call.returns, doc,
                   records::MethodKind::Instance});
  }
  for (const StubOperator& op : operation.operators.stubs)
    out.push_back({op.name, op.params, operation.call.returns, doc, records::MethodKind::Instance});
  return out;
}

// An operation that is only a module function must not be named in the member order: it claims no
// place, and its name would be reported as unused.
bool adds_members(const Operation& operation) {
  return operation.method.name != nullptr || !operation.operators.stubs.empty();
}

// A record and its place in the declared order.
template <class Record>
struct AtPlace {
  std::size_t place;
  const Record* record;
};

// Every record adding members with its place, each place taken exactly once:
// the members by place, the operations in module order.
struct Placed {
  std::vector<AtPlace<RegisteredMember>> members;
  std::vector<AtPlace<RegisteredOperation>> operations;
};

// Each name claims its index in the declared order through `take`, which throws for an unknown
// name or a place already claimed; the last check throws for a place nobody claimed. A name listed
// twice in the order fails there too, since the search stops at the first occurrence and the
// second stays free.
Placed placed_records() {
  const std::span<const std::string_view> order = array_member_order();
  std::vector<bool> taken(order.size(), false);
  const auto take = [&](std::string_view name) {
    const auto found = std::ranges::find(order, name);
    if (found == order.end())
      nuv::raise(ErrorKind::InvalidArgument,
                 "The Array member '{}' has no place in the member order", name);
    const auto place = static_cast<std::size_t>(found - order.begin());
    if (taken[place])
      nuv::raise(ErrorKind::InvalidArgument, "Two Array members are placed as '{}'", name);
    taken[place] = true;
    return place;
  };
  Placed out;
  records::Registry<RegisteredMember>::for_each([&](const RegisteredMember& registered) {
    out.members.push_back({take(registered.member.name), &registered});
  });
  // The registry's order follows static initialisation, which is unspecified across source files,
  // so the members are sorted here. The operations below keep their module order, and
  // array_stub_methods() merges the two by place.
  std::ranges::sort(out.members, {}, &AtPlace<RegisteredMember>::place);
  for (const RegisteredOperation* registered : operations_in_order()) {
    // The place goes by the operation's name, even where its method is called something else.
    if (adds_members(registered->operation))
      out.operations.push_back({take(registered->operation.name), registered});
  }
  if (const auto unused = std::ranges::find(taken, false); unused != taken.end())
    nuv::raise(ErrorKind::InvalidArgument,
               "The member order names '{}', which adds no Array member",
               order[static_cast<std::size_t>(unused - taken.begin())]);
  return out;
}

}  // namespace

// The method table holds the Array's own methods by place, then the operations' methods in module
// order. The copied definitions still point at names and docstrings owned by the registered
// records, which therefore have to outlive the class.
ClassTables array_tables() {
  ClassTables tables;
  // Binding the loop to a data member of the temporary keeps the whole Placed alive until the loop
  // ends; an accessor returning a reference would not give that guarantee.
  for (const auto& [place, registered] : placed_records().members) {
    const Member& member = registered->member;
    if (member.kind == MemberKind::Method) {
      tables.methods.push_back(registered->def);
    } else if (member.kind == MemberKind::Getter) {
      // The null setter makes the property read-only.
      tables.getters.push_back({member.name, member.get, nullptr, member.doc, nullptr});
    } else {
      tables.slots.push_back(member.slot);
    }
  }
  bool compares = false;
  for (const RegisteredOperation* registered : operations_in_order()) {
    const Operation& operation = registered->operation;
    if (operation.method.name != nullptr) tables.methods.push_back(registered->method_def);
    // Compare operations have no slot function of their own, because a type has a single rich
    // comparison slot. They are only noted here and share array_richcompare, added once after the
    // loop.
    if (registered->entries.slot != nullptr)
      tables.slots.push_back({operation.operators.slot, registered->entries.slot});
    compares = compares || operation.operators.kind == OperatorKind::Compare;
  }
  if (compares)
    tables.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(array_richcompare)});
  // CPython reads both tables up to an all-null entry. `slots` gets no such end here, so whoever
  // hands it to a type spec has to add one.
  tables.methods.push_back({nullptr, nullptr, 0, nullptr});
  tables.getters.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  return tables;
}

// Built on the first call and kept, so the span stays valid; if placed_records() throws, the next
// call tries again. The records point into the registered members, not into the temporary lists.
std::span<const records::GetterRecord> array_stub_getters() {
  static const std::vector<records::GetterRecord> getters = [] {
    std::vector<records::GetterRecord> out;
    for (const auto& [place, registered] : placed_records().members) {
      const Member& member = registered->member;
      if (member.kind == MemberKind::Getter)
        out.push_back({member.name, member.returns, {&member.doc, nullptr}});
    }
    return out;
  }();
  return getters;
}

// The members of both kinds merged by place.
std::span<const records::MethodRecord> array_stub_methods() {
  static const std::vector<records::MethodRecord> methods = [] {
    const Placed placed = placed_records();
    std::vector<std::pair<std::size_t, std::vector<records::MethodRecord>>> by_place;
    for (const auto& [place, registered] : placed.members) {
      const Member& member = registered->member;
      // A member left out of the stubs has still claimed its place in placed_records(), so it must
      // appear in the member order.
      if (member.kind == MemberKind::Getter || !member.stubbed) continue;
      // A method's text comes from its definition, with the signature header; a slot's is the
      // plain doc, as no header is made for it.
      const records::DocRef doc{
          member.kind == MemberKind::Method ? &registered->def.ml_doc : &member.doc, nullptr};
      by_place.push_back(
          {place,
           {{member.name, member.params, member.returns, doc, records::MethodKind::Instance}}});
    }
    for (const auto& [place, registered] : placed.operations)
      by_place.push_back({place, stub_members(*registered)});
    // Places are unique, so comparing them alone settles the order. With own members at places 0
    // and 2 and, at place 1, an operation with a method and two operators, the result is five
    // records, the operation's three in the middle.
    std::ranges::sort(by_place, {}, [](const auto& entry) { return entry.first; });
    std::vector<records::MethodRecord> out;
    for (const auto& [place, members] : by_place)
      out.insert(out.end(), members.begin(), members.end());
    return out;
  }();
  return methods;
}

}  // namespace nuv::py
