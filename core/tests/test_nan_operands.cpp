// Two NaNs of other bits meeting in one complex operation: which one's bits
// come out must not depend on where an item falls in a read. Today the
// vector body of the complex kernels and their remainder put the operands in
// other orders, so a whole read and item-by-item reads disagree (NumPy's own
// complex loops do the same). Disabled until the kernels pick the NaN
// operand themselves.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixtures.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::test {
namespace {

struct Operation {
  const char* name;
  const ops::common::OpDescriptor<2>& (*table)();
};

// n items of complex64 whose real parts are `re` and imaginary parts `im`.
ArrayStorageAny complex64s(std::uint64_t n, std::uint32_t re, std::uint32_t im) {
  std::vector<std::uint32_t> halves;
  for (std::uint64_t i = 0; i < n; ++i) {
    halves.push_back(re);
    halves.push_back(im);
  }
  const std::uint64_t shape[] = {n};
  return plain_from(halves, shape, Dtype::scalar(DtypeScalarKind::ComplexF32));
}

class TwoNans : public testing::TestWithParam<Operation> {};

TEST_P(TwoNans, DISABLED_AnItemHasTheSameBitsInEveryRead) {
  constexpr std::uint64_t n = 37;
  const ArrayStorageAny a = complex64s(n, 0x3F800000u, 0x7F800ABCu);
  const ArrayStorageAny b = complex64s(n, 0x40000000u, 0xFFC00001u);
  const ArrayStorageAny sum = apply_binary(GetParam().table(), a, b);
  storage::ReadContext ctx;
  const std::vector<std::byte> whole = read_all(sum, ctx);
  for (std::uint64_t i = 0; i < n; ++i) {
    const RegionVec one{{i, i + 1}};
    const std::vector<std::byte> item = read_region(sum, one.span(), ctx);
    const std::vector<std::byte> in_whole(whole.begin() + i * 8, whole.begin() + (i + 1) * 8);
    EXPECT_EQ(item, in_whole) << "item " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ComplexKernels, TwoNans,
    testing::Values(Operation{"add", &nuv::ops::dispatch_table<"add", 2>},
                    Operation{"multiply", &nuv::ops::dispatch_table<"multiply", 2>},
                    Operation{"divide", &nuv::ops::dispatch_table<"divide", 2>}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuv::test
