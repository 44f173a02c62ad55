// The type-erased node: asks its node once for shape, dtype and spec.
#include "nuv/storage/any.hpp"

#include <vector>

namespace nuv::storage {

namespace {
// Asks the node once for each of shape, dtype and spec, in that order.
DimDyn node_shape(const ArrayStorage& node) {
  return make_dim(node.shape());
}

// The nodes waiting to be released by the outermost release under way on this
// thread; null when none is. Releasing a node releases the wrappers it holds,
// and each hands its own node here instead of releasing it in a nested frame.
thread_local std::vector<std::shared_ptr<const ArrayStorage>>* pending_releases = nullptr;

void release(std::shared_ptr<const ArrayStorage> node) noexcept {
  if (pending_releases != nullptr) {
    try {
      pending_releases->push_back(std::move(node));
    } catch (...) {
      // Out of memory for the list: one nested level is better than a leak.
      node.reset();
    }
    return;
  }
  std::vector<std::shared_ptr<const ArrayStorage>> pending;
  pending_releases = &pending;
  node.reset();
  while (!pending.empty()) {
    std::shared_ptr<const ArrayStorage> next = std::move(pending.back());
    pending.pop_back();
    next.reset();
  }
  pending_releases = nullptr;
}
}  // namespace

ArrayStorageAny::ArrayStorageAny(std::shared_ptr<const ArrayStorage> node)
    : dtype_(Dtype::scalar(DtypeScalarKind::U8)), node_(std::move(node)) {
  shape_ = node_shape(*node_);
  dtype_ = node_->dtype();
  const ArraySpec spec = node_->spec();
  layout_ = *spec.layout;
  codec_spec_ = spec.codec_spec;
}

ArrayStorageAny::~ArrayStorageAny() {
  if (node_) release(std::move(node_));
}

}  // namespace nuv::storage
