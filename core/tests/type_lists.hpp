// GoogleTest type lists made from the element-type groups of the dispatch
// tables, so a typed test covers exactly the types a table offers.
#pragma once

#include <gtest/gtest.h>

#include "nuv/ops/common/type_groups.hpp"

namespace nuv::test {

namespace detail {
template <class Group>
struct TestTypesOf;
template <class... T>
struct TestTypesOf<ops::common::Types<T...>> {
  using type = ::testing::Types<T...>;
};
}  // namespace detail

template <class Group>
using TestTypes = typename detail::TestTypesOf<Group>::type;

}  // namespace nuv::test
