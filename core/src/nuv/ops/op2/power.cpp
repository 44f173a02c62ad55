// The power nodes: integer bases with unsigned exponents, float bases with i32
// or float exponents.
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::op2 {

namespace {
// Packs a base type and an exponent type into one type, so that a flat type list can name exact
// pairs rather than every combination. It has no data; only its Node alias is read.
template <class Base, class Exponent>
struct Operands {
  using Node = Pow<Base, Exponent>;
};

using std::int16_t, std::int32_t, std::int64_t, std::int8_t;
using std::uint16_t, std::uint32_t, std::uint64_t, std::uint8_t;
using OperandTypes = common::Types<
    Operands<uint8_t, uint8_t>, Operands<int8_t, uint8_t>, Operands<uint16_t, uint16_t>,
    Operands<int16_t, uint16_t>, Operands<uint32_t, uint32_t>, Operands<int32_t, uint32_t>,
    Operands<uint64_t, uint32_t>, Operands<int64_t, uint32_t>, Operands<float, int32_t>,
    Operands<float, float>, Operands<double, int32_t>, Operands<double, double>>;
}  // namespace

// Base and exponent types may differ here, as in int64 with uint32, so the entry takes a pair P
// and reads its Node, where subtract's binary_entry names Sub alone.
NUV_OPERATION_TABLE(power, OperandTypes{}, []<class P>() {
  return common::new2<typename P::Node>(common::CastKind::Safe, common::CastKind::Safe);
});

}  // namespace nuv::ops::op2
