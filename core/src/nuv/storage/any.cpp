// The type-erased node: asks its node once for shape, dtype and spec.
#include "nuv/storage/any.hpp"

#include <array>
#include <vector>

namespace nuv::storage {

namespace {
// Asks the node once for each of shape, dtype and spec, in that order.
DimDyn node_shape(const ArrayStorage& node) {
  return make_dim(node.shape());
}

// The nodes waiting to be released by the outermost release under way on this
// thread. Releasing a node releases the wrappers it holds, and each hands its
// own node here instead of releasing it in a nested frame. The first few sit
// in the frame, so that dropping a small tree allocates nothing.
class PendingReleases {
 public:
  using Node = std::shared_ptr<const ArrayStorage>;
  void push(Node node) {
    if (in_frame_ < kInFrame) {
      frame_[in_frame_++] = std::move(node);
    } else {
      spilled_.push_back(std::move(node));
    }
  }
  // Releases until nothing is left, including what the releases push.
  void drain() noexcept {
    for (;;) {
      if (!spilled_.empty()) {
        Node next = std::move(spilled_.back());
        spilled_.pop_back();
      } else if (in_frame_ > 0) {
        Node next = std::move(frame_[--in_frame_]);
      } else {
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kInFrame = 16;
  std::array<Node, kInFrame> frame_;
  std::size_t in_frame_ = 0;
  std::vector<Node> spilled_;
};

// The list of the outermost release under way on this thread; null when none is.
thread_local PendingReleases* pending_releases = nullptr;

void release(std::shared_ptr<const ArrayStorage> node) noexcept {
  // One look-up of the thread's slot: in a loaded module each costs a call.
  PendingReleases*& slot = pending_releases;
  if (slot != nullptr) {
    try {
      slot->push(std::move(node));
    } catch (...) {
      // Out of memory for the list: one nested level is better than a leak.
      node.reset();
    }
    return;
  }
  PendingReleases pending;
  slot = &pending;
  node.reset();
  pending.drain();
  slot = nullptr;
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

void ArrayStorageAny::release_last(std::shared_ptr<const ArrayStorage> node) noexcept {
  release(std::move(node));
}

}  // namespace nuv::storage
