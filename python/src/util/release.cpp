// The deferred-release queue: a lock-free stack pushed from any thread and
// emptied in one exchange by a thread that holds the GIL.
#include "util/release.hpp"

#include <atomic>

#include "util/ref.hpp"

namespace nuv::py {

struct BufferExport::Pending {
  Py_buffer view;
  Pending* next = nullptr;
};

namespace {

using Pending = BufferExport::Pending;

std::atomic<Pending*> pending_head{nullptr};

void push_pending(Pending* node) {
  Pending* head = pending_head.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!pending_head.compare_exchange_weak(head, node, std::memory_order_release,
                                               std::memory_order_relaxed));
}

}  // namespace

void drain_deferred_releases() noexcept {
  if (pending_head.load(std::memory_order_relaxed) == nullptr) return;
  Pending* node = pending_head.exchange(nullptr, std::memory_order_acquire);
  while (node != nullptr) {
    std::unique_ptr<Pending> owned(node);
    node = node->next;
    PyBuffer_Release(&owned->view);
  }
}

std::shared_ptr<const void> BufferExport::make(PyObject* array) {
  auto node = std::make_unique<Pending>();
  if (PyObject_GetBuffer(array, &node->view, PyBUF_STRIDES) != 0) throw PyErrorSet{};
  try {
    return std::make_shared<const BufferExport>(std::move(node));
  } catch (...) {
    // The allocation failed before the node was moved into its owner.
    PyBuffer_Release(&node->view);
    throw;
  }
}

BufferExport::BufferExport(std::unique_ptr<Pending> node) : node_(std::move(node)) {}

BufferExport::~BufferExport() {
  if (PyGILState_Check()) {
    PyBuffer_Release(&node_->view);
    return;
  }
  // Without the GIL nothing Python may be touched, and taking the GIL here
  // could deadlock against a thread waiting for this one: the next entry
  // point releases it instead.
  push_pending(node_.release());
}

}  // namespace nuv::py
