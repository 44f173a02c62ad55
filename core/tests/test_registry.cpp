// The registry of dispatch tables: every table once under its operation's
// name, found by that name and descriptor type, and a clear error otherwise.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/ops/cmp/clamp.hpp"
#include "nuv/ops/cmp/isclose.hpp"
#include "nuv/ops/op1/log.hpp"
#include "nuv/ops/reduction/args.hpp"
#include "nuv/ops/registry.hpp"

namespace {

using nuv::ErrorKind;
using nuv::ops::registered_table;
using nuv::ops::TableRegistration;
using nuv::test::expect_error;
namespace common = nuv::ops::common;

// Follows the registration list from its head through next() until null. A repeated name is a
// non-fatal failure, so the walk goes on and the set keeps that name once.
std::set<std::string> registered_names() {
  std::set<std::string> names;
  for (const TableRegistration* r = nuv::ops::first_table_registration(); r != nullptr;
       r = r->next())
    EXPECT_TRUE(names.insert(r->name()).second) << r->name() << " registered twice";
  return names;
}

TEST(TableRegistry, EveryTableOnceUnderItsDescriptorsName) {
  const std::set<std::string> names = registered_names();
  // Counts distinct names, since the set folds duplicates; registering or dropping a table means
  // changing this number.
  EXPECT_EQ(names.size(), 66u);
  for (const TableRegistration* r = nuv::ops::first_table_registration(); r != nullptr;
       r = r->next()) {
    // Exactly one of the descriptor types the operations use fits each table.
    int fits = 0;
    // table_if gives null when the table has another descriptor type, so a mismatch is skipped and
    // only a match raises fits.
    const auto check = [&]<class Descriptor>(const Descriptor* table) {
      if (table == nullptr) return;
      ++fits;
      EXPECT_STREQ(table->name, r->name());
      EXPECT_FALSE(table->entries.empty()) << r->name();
    };
    // A table of a descriptor type not listed here leaves fits at 0 and fails below, so a new
    // argument type needs its own line.
    check(r->table_if<common::OpDescriptor<1>>());
    check(r->table_if<common::OpDescriptor<2>>());
    check(r->table_if<common::OpDescriptor<1, nuv::ops::reduction::AxesArgs>>());
    check(r->table_if<common::OpDescriptor<1, nuv::ops::reduction::AxisArg>>());
    check(r->table_if<common::OpDescriptor<1, nuv::ops::reduction::VarianceArgs>>());
    check(r->table_if<common::OpDescriptor<1, nuv::ops::op1::log::LogArgs>>());
    check(r->table_if<common::OpDescriptor<1, nuv::ops::cmp::clamp::ClampArgs>>());
    check(r->table_if<common::OpDescriptor<2, nuv::ops::cmp::isclose::IsCloseArgs>>());
    EXPECT_EQ(fits, 1) << r->name();
  }
}

TEST(TableRegistry, LookupByNameGivesTheSameTableEveryTime) {
  const auto& add = registered_table<2>("add");
  EXPECT_STREQ(add.name, "add");
  // Compares addresses, so an equal copy would not pass.
  EXPECT_EQ(&add, &registered_table<2>("add"));
  EXPECT_EQ(&add, &(nuv::ops::dispatch_table<"add", 2>()));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_STREQ((registered_table<1, nuv::ops::reduction::VarianceArgs>("std").name), "std");
}

TEST(TableRegistry, UnknownNamesAndOtherKindsAreErrors) {
  expect_error([] { registered_table<1>("sinh"); }, ErrorKind::InvalidArgument,
               "No operation table named 'sinh' is registered");
  // The name exists, but for one operand, so the error differs from that for an unknown name.
  expect_error([] { registered_table<2>("sin"); }, ErrorKind::InvalidArgument,
               "The operation table 'sin' takes other operands or arguments than asked");
  // Here the operand count of 1 matches; the missing AxesArgs alone makes the lookup fail.
  expect_error([] { registered_table<1>("sum"); }, ErrorKind::InvalidArgument,
               "The operation table 'sum' takes other operands or arguments than asked");
}

}  // namespace
