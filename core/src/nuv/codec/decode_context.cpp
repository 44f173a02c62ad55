// Scratch-buffer lending and return, and the decode context's zstd state.
#include "nuv/codec/decode_context.hpp"

#include <algorithm>

#include <zstd.h>

#include "nuv/error.hpp"

namespace nuv::codec {

TmpBuf::~TmpBuf() noexcept {
  if (pool_ != nullptr) pool_->give_back(std::move(buffer_));
}

std::pair<TmpBufferPool::FreeList*, std::uint64_t> TmpBufferPool::get_pool(
    std::uint64_t alignment) {
  if (alignment <= 128) return {&free_128_, 128};
  auto it = std::find_if(free_by_alignment_.begin(), free_by_alignment_.end(),
                         [&](const auto& entry) { return entry.first >= alignment; });
  if (it == free_by_alignment_.end() || it->first != alignment) {
    it = free_by_alignment_.emplace(it, alignment, FreeList{});
  }
  return {&it->second, alignment};
}

template <class Self>
auto TmpBufferPool::find_list(Self& self, std::uint64_t alignment) noexcept
    -> decltype(&self.free_128_) {
  if (alignment <= 128) return &self.free_128_;
  for (auto& [entry_alignment, list] : self.free_by_alignment_) {
    if (entry_alignment == alignment) return &list;
  }
  return nullptr;
}

TmpBuf TmpBufferPool::get(std::uint64_t len, std::uint64_t alignment) {
  auto [list, effective] = get_pool(alignment);
  // Room for every buffer of this list to come back, this one included, so
  // that giving back never allocates.
  list->free.reserve(list->free.size() + list->lent + 1);
  AlignedBytes buffer(effective);
  if (!list->free.empty()) {
    // Sized in place first: if growing fails, the buffer stays in the list.
    list->free.back().resize_uninit(len);
    buffer = std::move(list->free.back());
    list->free.pop_back();
  } else {
    // A fresh buffer is exactly as large as asked; 0 bytes allocate nothing.
    buffer.reserve_exact(len);
    buffer.set_len(len);
  }
  ++list->lent;
  return TmpBuf(std::move(buffer), *this);
}

void TmpBufferPool::give_back(AlignedBytes buffer) noexcept {
  buffer.set_len(0);
  // The list exists (lending made it) and has room (lending reserved it).
  FreeList* list = find_list(*this, buffer.alignment());
  if (list == nullptr || list->lent == 0) contract_violation("TmpBuf returned to a foreign pool");
  list->free.push_back(std::move(buffer));
  --list->lent;
}

std::size_t TmpBufferPool::free_count(std::uint64_t alignment) const {
  const auto* list = find_list(*this, alignment);
  return list == nullptr ? 0 : list->free.size();
}

std::vector<std::uint64_t> TmpBufferPool::free_capacities(std::uint64_t alignment) const {
  std::vector<std::uint64_t> out;
  if (const auto* list = find_list(*this, alignment)) {
    for (const auto& buffer : list->free)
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

DecodeContext::DecodeContext() {
  decompressor_ = ZSTD_createDCtx();
  if (decompressor_ == nullptr ||
      ZSTD_isError(ZSTD_DCtx_loadDictionary(decompressor_, nullptr, 0))) {
    ZSTD_freeDCtx(decompressor_);
    throw Error(ErrorKind::CodecError, "failed to create read context");
  }
}

DecodeContext::~DecodeContext() {
  ZSTD_freeDCtx(decompressor_);
}

}  // namespace nuv::codec
