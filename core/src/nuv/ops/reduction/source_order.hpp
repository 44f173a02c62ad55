// The reduction's side of a read in the sources' own order: the lines of
// elements the read layer hands over, and how a kind folds one. Reductions
// over views that remap positions (a stack, a reshape, a repeat) use it
// where it keeps their fold order; the read layer plans the walk.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "nuv/storage/any.hpp"

namespace nuv::ops::reduction {

// `count` elements `src_step` bytes apart from `src`; the i-th goes to
// accumulator slot `slot + i * slot_step` as the element at fold position
// `position + i * position_step` of its output element.
struct FoldLine {
  const std::byte* src;
  std::int64_t src_step;
  std::uint64_t count;
  std::uint64_t slot;
  std::int64_t slot_step;
  std::uint64_t position;
  std::uint64_t position_step;
};
using LineFold = std::function<void(const FoldLine&)>;

// Folds the checked, non-empty output `region` of a reduction of `input`
// over the `reduced` axes by reading the sources below its views block by
// block: calls `start` once a plan is made, then hands `fold` every line,
// each output element meeting its elements in row-major order of their
// reduced positions, each exactly once. Returns
// false, having read nothing, when no view below `input` remaps positions or
// no walk of its sources keeps that order. Defined by the read layer.
bool fold_in_source_order(const storage::ArrayStorageAny& input, std::span<const bool> reduced,
                          storage::Region region, storage::ReadContext& ctx,
                          const std::function<void()>& start, const LineFold& fold);

// Whether fold_in_source_order would fold `region`.
bool folds_in_source_order(const storage::ArrayStorageAny& input, std::span<const bool> reduced,
                           storage::Region region);

}  // namespace nuv::ops::reduction
