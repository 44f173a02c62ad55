// The one place an ArrayVec overflow stops the process.
#include "nuv/util/arrayvec.hpp"

namespace nuv {

void arrayvec_extend_panic() noexcept {
  contract_violation("ArrayVec: capacity exceeded in extend/from_iter");
}

}  // namespace nuv
