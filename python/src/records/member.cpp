// The Array's own members, and the class's tables and stub records assembled
// from them and from the operations' methods and operators.
#include "records/member.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "nuv/error.hpp"
#include "util/error.hpp"

namespace nuv::py {

RegisteredMember::RegisteredMember(Member member, Fastcall entry, PyCFunction no_args)
    : member(member),
      params(binding(member.params)),
      doc(member.kind == MemberKind::Method
              ? text_signature(member.name, member.params, true) + member.doc
              : member.doc),
      def{member.name, member.params.empty() ? no_args : fastcall_function(entry),
          member.params.empty() ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS, doc.c_str()} {
  if (params.size() + 1 > kMaxArguments)
    contract_violation(fmt::format("{} takes more arguments than calls bind", member.name));
  records::Registry<RegisteredMember>::push(*this);
}

PyObject* call_member(const RegisteredMember& registered, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  return call_bound(registered.member.name, registered.params, registered.member.method, self, args,
                    nargs, kwnames);
}

namespace {

std::vector<const RegisteredMember*> members_in_place() {
  std::vector<const RegisteredMember*> out;
  records::Registry<RegisteredMember>::for_each(
      [&](const RegisteredMember& registered) { out.push_back(&registered); });
  std::ranges::sort(out, {}, [](const RegisteredMember* r) { return r->member.place; });
  return out;
}

void append_stub_members(const RegisteredOperation& registered,
                         std::vector<records::MethodRecord>& out) {
  const Operation& operation = registered.operation;
  // Operators without a method of their own show the function's summary.
  records::DocRef doc{nullptr, &registered.function_def};
  if (operation.method.name != nullptr) {
    doc = {&registered.method_def.ml_doc, nullptr};
    out.push_back({operation.method.name, operation.method.params, operation.call.returns, doc,
                   records::MethodKind::Instance});
  }
  for (const StubOperator& op : operation.operators.stubs)
    out.push_back({op.name, op.params, operation.call.returns, doc, records::MethodKind::Instance});
}

}  // namespace

ClassTables array_tables() {
  ClassTables tables;
  for (const RegisteredMember* registered : members_in_place()) {
    const Member& member = registered->member;
    if (member.kind == MemberKind::Method) {
      tables.methods.push_back(registered->def);
    } else if (member.kind == MemberKind::Getter) {
      tables.getters.push_back({member.name, member.get, nullptr, member.doc, nullptr});
    } else {
      tables.slots.push_back(member.slot);
    }
  }
  bool compares = false;
  for (const RegisteredOperation* registered : operations_in_order()) {
    const Operation& operation = registered->operation;
    if (operation.method.name != nullptr) tables.methods.push_back(registered->method_def);
    if (registered->entries.slot != nullptr)
      tables.slots.push_back({operation.operators.slot, registered->entries.slot});
    compares = compares || operation.operators.kind == OperatorKind::Compare;
  }
  if (compares)
    tables.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(array_richcompare)});
  tables.methods.push_back({nullptr, nullptr, 0, nullptr});
  tables.getters.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  return tables;
}

std::span<const records::GetterRecord> array_stub_getters() {
  static const std::vector<records::GetterRecord> getters = [] {
    std::vector<records::GetterRecord> out;
    for (const RegisteredMember* registered : members_in_place()) {
      const Member& member = registered->member;
      if (member.kind == MemberKind::Getter)
        out.push_back({member.name, member.returns, {&member.doc, nullptr}});
    }
    return out;
  }();
  return getters;
}

// The members of both kinds merged by place; a place given twice is a slip.
std::span<const records::MethodRecord> array_stub_methods() {
  static const std::vector<records::MethodRecord> methods = [] {
    std::vector<std::pair<int, std::vector<records::MethodRecord>>> placed;
    for (const RegisteredMember* registered : members_in_place()) {
      const Member& member = registered->member;
      if (member.kind == MemberKind::Getter) continue;
      const records::DocRef doc{
          member.kind == MemberKind::Method ? &registered->def.ml_doc : &member.doc, nullptr};
      placed.push_back(
          {member.place,
           {{member.name, member.params, member.returns, doc, records::MethodKind::Instance}}});
    }
    for (const RegisteredOperation* registered : operations_in_order()) {
      std::vector<records::MethodRecord> members;
      append_stub_members(*registered, members);
      const int place = registered->operation.place;
      if (!members.empty()) placed.push_back({place == 0 ? INT_MAX : place, std::move(members)});
    }
    std::ranges::stable_sort(placed, {}, [](const auto& entry) { return entry.first; });
    std::vector<records::MethodRecord> out;
    for (std::size_t k = 0; k < placed.size(); ++k) {
      if (k > 0 && placed[k].first == placed[k - 1].first && placed[k].first != INT_MAX)
        contract_violation("two Array members share a place");
      out.insert(out.end(), placed[k].second.begin(), placed[k].second.end());
    }
    return out;
  }();
  return methods;
}

}  // namespace nuv::py
