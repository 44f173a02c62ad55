// Row-major stepping and the incremental strides offset.
#include "nuv/shape/iter/nd.hpp"

#include "nuv/error.hpp"

namespace nuv {

NdIter::NdIter(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end)
    : begin_(make_dim(begin)), end_(make_dim(end)), index_(begin_) {
  if (begin.size() != end.size()) contract_violation("NdIter: begin and end differ in length");
  bool empty = false;
  for (std::size_t k = 0; k < begin.size(); ++k) {
    if (begin[k] > end[k]) contract_violation("NdIter: begin after end");
    empty = empty || begin[k] == end[k];
  }
  // An empty axis empties the box whatever the other extents multiply to.
  std::uint64_t n = empty ? 0 : 1;
  for (std::size_t k = 0; k < begin.size() && !empty; ++k) {
    if (__builtin_mul_overflow(n, end[k] - begin[k], &n) || n >= (std::uint64_t{1} << 63)) {
      contract_violation("assertion failed: self.is_in_progress()");
    }
  }
  remaining_ = -static_cast<std::int64_t>(n);
}

std::uint64_t NdIter::count() const {
  std::uint64_t n = 1;
  for (std::size_t k = 0; k < begin_.size(); ++k)
    n *= end_[k] - begin_[k];
  return n;
}

bool NdIter::next() {
  if (remaining_ == 0) return false;
  if (remaining_ < 0) {
    remaining_ = -remaining_ - 1;
    moved_axis_ = -1;
    return true;
  }
  std::size_t k = index_.size();
  while (k-- > 0) {
    if (index_[k] + 1 < end_[k]) break;
  }
  // remaining_ > 0 guarantees such an axis exists.
  index_[k] += 1;
  for (std::size_t j = k + 1; j < index_.size(); ++j)
    index_[j] = begin_[j];
  moved_axis_ = static_cast<int>(k);
  --remaining_;
  return true;
}

void NdIterStridesOffset::update(const NdIter& it) {
  if (strides_.size() != it.index().size()) {
    contract_violation("NdIter: extension strides differ in length from the walk");
  }
  const int k = it.moved_axis();
  if (k < 0) return;
  offset_ += strides_[k];
  // The axes after k rolled over from their last position back to begin.
  for (std::size_t j = k + 1; j < strides_.size(); ++j) {
    offset_ -= (it.end()[j] - 1 - it.begin()[j]) * strides_[j];
  }
}

}  // namespace nuv
