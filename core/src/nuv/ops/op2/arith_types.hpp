// The thirteen numeric types of add, subtract and multiply, in promotion order.
#pragma once

#include "nuv/ops/op2/arith.hpp"

namespace nuv::ops::op2 {

template <template <class> class Node>
common::OpDescriptor<2> numeric_table(const char* name) {
  return same_type_table<Node, std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                         std::uint32_t, std::int32_t, std::uint64_t, std::int64_t, Half, float,
                         double, Complex<float>, Complex<double>>(name);
}

}  // namespace nuv::ops::op2
