// Scratch-buffer lending and return, and the read context's zstd state.
#include "nuv/codec/read_context.hpp"

#include <algorithm>

#include <zstd.h>

#include "nuv/error.hpp"

namespace nuv::codec {

// Lends scratch buffers from free lists grouped by alignment and takes them back when the lent
// TmpBuf is destroyed; the read context also owns a zstd decompression context for its lifetime. A
// TmpBuf holds a pointer to its pool, so the pool must outlive it. Buffers return with their
// capacity intact, which lets later requests reuse the memory.
TmpBuf::~TmpBuf() {
  if (pool_ != nullptr) pool_->give_back(std::move(buffer_));
}

std::pair<std::vector<AlignedBytes>*, std::uint64_t> TmpBufferPool::get_pool(
    std::uint64_t alignment) {
  // Small alignments share one list: a request for 16 gets a buffer aligned to 128, which
  // satisfies it too.
  if (alignment <= 128) return {&free_128_, 128};
  auto it = std::find_if(free_by_alignment_.begin(), free_by_alignment_.end(),
                         [&](const auto& entry) { return entry.first >= alignment; });
  if (it == free_by_alignment_.end() || it->first != alignment) {
    // Inserting at the first entry not below the request keeps the list sorted by alignment, which
    // the search above relies on.
    it = free_by_alignment_.emplace(it, alignment, std::vector<AlignedBytes>{});
  }
  return {&it->second, alignment};
}

TmpBuf TmpBufferPool::get(std::uint64_t len, std::uint64_t alignment) {
  auto [list, effective] = get_pool(alignment);
  if (!list->empty()) {
    // Takes the buffer returned last, whatever its capacity; the resize then fits it to the
    // request, leaving the contents uninitialised.
    AlignedBytes buffer = std::move(list->back());
    list->pop_back();
    buffer.resize_uninit(len);
    return TmpBuf(std::move(buffer), *this);
  }
  // A fresh buffer is exactly as large as asked; 0 bytes allocate nothing.
  AlignedBytes buffer(effective);
  buffer.reserve_exact(len);
  buffer.set_len(len);
  return TmpBuf(std::move(buffer), *this);
}

void TmpBufferPool::give_back(AlignedBytes buffer) {
  buffer.set_len(0);
  // The buffer's own alignment is the effective one get() chose, so it goes back to the list it
  // would be lent from.
  get_pool(buffer.alignment()).first->push_back(std::move(buffer));
}

const std::vector<AlignedBytes>* TmpBufferPool::find_list(std::uint64_t alignment) const {
  if (alignment <= 128) return &free_128_;
  for (const auto& [entry_alignment, list] : free_by_alignment_) {
    if (entry_alignment == alignment) return &list;
  }
  return nullptr;
}

std::size_t TmpBufferPool::free_count(std::uint64_t alignment) const {
  const auto* list = find_list(alignment);
  return list == nullptr ? 0 : list->size();
}

std::vector<std::uint64_t> TmpBufferPool::free_capacities(std::uint64_t alignment) const {
  std::vector<std::uint64_t> out;
  if (const auto* list = find_list(alignment)) {
    for (const auto& buffer : *list)
      out.push_back(buffer.capacity());
  }
  return out;
}

std::vector<std::uint64_t> TmpBufferPool::served_alignments() const {
  std::vector<std::uint64_t> out;
  for (const auto& entry : free_by_alignment_)
    out.push_back(entry.first);
  return out;
}

ReadContext::ReadContext() {
  decompressor_ = ZSTD_createDCtx();
  if (decompressor_ == nullptr ||
      ZSTD_isError(ZSTD_DCtx_loadDictionary(decompressor_, nullptr, 0))) {
    // A constructor that throws never runs its destructor, so the context is released here; zstd
    // accepts null if creation itself failed.
    ZSTD_freeDCtx(decompressor_);
    throw Error(ErrorKind::CodecError, "failed to create read context");
  }
}

ReadContext::~ReadContext() {
  ZSTD_freeDCtx(decompressor_);
}

}  // namespace nuv::codec
