// Building the reductions' dispatch tables: one entry per input element type,
// whose constructor makes the typed view and the node for that type.
#pragma once

#include <span>
#include <type_traits>

#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/reduction/reduction.hpp"
#include "nuv/ops/reduction/reduction_op.hpp"

namespace nuv::ops::reduction {

inline std::span<const std::uint64_t> reduced_axes_of(const AxesArgs& args) {
  return args.axes;
}
inline std::span<const std::uint64_t> reduced_axes_of(const VarianceArgs& args) {
  return args.axes;
}
inline std::span<const std::uint64_t> reduced_axes_of(const AxisArg& arg) {
  return {&arg.axis, 1};
}

template <class Kind, class Extra>
storage::ArrayStorageAny construct_reduction(std::array<storage::ArrayStorageAny, 1> operands,
                                             Extra extra) {
  auto view = common::converted_view<typename Kind::Input>(std::move(operands[0]));
  Kind kind{};
  if constexpr (std::is_same_v<Extra, VarianceArgs>) kind.ddof = extra.ddof;
  return storage::make_any<ReductionOp<Kind>>(std::move(view), reduced_axes_of(extra),
                                              std::move(kind));
}

template <class Kind, class Extra>
common::OpFnDescriptor<1, Extra> reduction_entry(common::CastKind cast_kind) {
  return {&construct_reduction<Kind, Extra>, {{{cast_kind, Ty<typename Kind::Input>::kind}}}};
}

// The input types of the tables, in entry order.
using SumTypes = common::Scalars;
using ProductTypes = common::Numeric;
using OrderedTypes = common::Join<common::Types<bool>, common::Ordered>;
using ArgTypes = common::Join<common::Types<bool>, common::WideSignedFirstIntegers, common::Floats>;

// Exact entries of one kind template over the given input types, in order.
template <class Extra, template <class> class Kind, class... T>
common::OpDescriptor<1, Extra> exact_table(const char* name, common::Types<T...> group) {
  return common::one_entry_per_type(name, group, []<class U>() {
    return reduction_entry<Kind<U>, Extra>(common::CastKind::Exact);
  });
}

}  // namespace nuv::ops::reduction
