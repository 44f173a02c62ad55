// The division nodes: true division over floats and complex for divide,
// flooring division over integers for floor_divide.
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::op2 {

void raise_division_by_zero() {
  Error e(ErrorKind::InvalidArgument, "attempt to divide by zero");
  // d + (d == 0) keeps d's type, where nuv.where(d == 0, d + 1, d) would not
  // for unsigned d (d + 1 is signed).
  e.add_note("Replace zero divisors before dividing, as in a // (d + (d == 0)), which divides "
             "by 1 where d is 0.");
  throw e;
}

void raise_division_overflow(unsigned bits) {
  Error e(ErrorKind::InvalidArgument, "attempt to divide with overflow");
  // No integer type is wider than 64 bits, and // takes only integers.
  const std::string instead =
      bits < 64 ? fmt::format("widen first, as in nuv.astype(a, 'int{}') // d", 2 * bits)
                : "divide in float64, as in nuv.floor(nuv.astype(a, 'float64') / d), which "
                  "rounds past 2**53";
  e.add_note(fmt::format("The smallest int{0} divided by -1 is 2**{1}, past int{0}: {2}.", bits,
                         bits - 1, instead));
  throw e;
}

NUV_OPERATION_TABLE(divide, common::Inexact{}, common::binary_entry<Div>(common::CastKind::Safe));

NUV_OPERATION_TABLE(floor_divide, common::Integers{},
                    common::binary_entry<Div>(common::CastKind::Safe));

}  // namespace nuv::ops::op2
