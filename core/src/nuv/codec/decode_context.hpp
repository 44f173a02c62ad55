// Reusable decoding state: scratch-buffer pool, block-decoding scratch, zstd
// context and recently decoded blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nuv/codec/block_cache.hpp"
#include "nuv/util/aligned_vec.hpp"

struct ZSTD_DCtx_s;

namespace nuv::codec {

class TmpBufferPool;

// A lent scratch buffer of exactly the requested length; goes back to its pool
// when dropped. Contents are unspecified.
class TmpBuf {
 public:
  TmpBuf(AlignedBytes buffer, TmpBufferPool& pool) noexcept
      : buffer_(std::move(buffer)), pool_(&pool) {}
  TmpBuf(TmpBuf&& other) noexcept
      : buffer_(std::move(other.buffer_)), pool_(std::exchange(other.pool_, nullptr)) {}
  TmpBuf& operator=(TmpBuf&&) = delete;
  TmpBuf(const TmpBuf&) = delete;
  // Returning cannot fail: the pool kept a free-list slot for this buffer
  // when it lent it, so an unwinding read never loses its scratch memory.
  ~TmpBuf() noexcept;

  std::byte* data() { return buffer_.data(); }
  std::uint64_t size() const { return buffer_.size(); }
  std::span<std::byte> span() { return buffer_.span(); }
  // Re-lends the same buffer at another length (grows it when needed).
  void resize(std::uint64_t len) { buffer_.resize_uninit(len); }
  std::uint64_t capacity() const { return buffer_.capacity(); }

 private:
  AlignedBytes buffer_;
  TmpBufferPool* pool_;
};

// Free scratch buffers per alignment; alignments up to 128 share one list.
class TmpBufferPool {
 public:
  TmpBufferPool() = default;
  TmpBufferPool(const TmpBufferPool&) = delete;
  TmpBufferPool& operator=(const TmpBufferPool&) = delete;

  TmpBuf get(std::uint64_t len, std::uint64_t alignment);

  // Introspection for tests; neither adds an entry.
  std::size_t free_count(std::uint64_t alignment) const;
  // Capacities of the free buffers serving `alignment`, oldest first.
  std::vector<std::uint64_t> free_capacities(std::uint64_t alignment) const;
  // The alignments above 128 that have an entry, in list order.
  std::vector<std::uint64_t> served_alignments() const;

 private:
  friend class TmpBuf;
  struct FreeList {
    std::vector<AlignedBytes> free;
    std::size_t lent = 0;  // `free` has room for these to come back
  };
  // The free list for an alignment and the alignment it serves at.
  std::pair<FreeList*, std::uint64_t> get_pool(std::uint64_t alignment);
  void give_back(AlignedBytes buffer) noexcept;
  // The existing free list for an alignment, or null; never adds an entry.
  template <class Self>
  static auto find_list(Self& self, std::uint64_t alignment) noexcept -> decltype(&self.free_128_);

  FreeList free_128_;
  std::vector<std::pair<std::uint64_t, FreeList>> free_by_alignment_;
};

class DecodeContext {
 public:
  // Throws CodecError "failed to create read context" if zstd cannot allocate.
  DecodeContext();
  ~DecodeContext();
  DecodeContext(const DecodeContext&) = delete;
  DecodeContext& operator=(const DecodeContext&) = delete;

  TmpBufferPool& pool() { return pool_; }
  // Only the block decoder uses these.
  AlignedBytes& scratch(int i) { return scratch_[i]; }
  ZSTD_DCtx_s* decompressor() { return decompressor_; }
  DecodedBlockCache& block_cache() { return block_cache_; }

 private:
  AlignedBytes scratch_[2];
  TmpBufferPool pool_;
  ZSTD_DCtx_s* decompressor_ = nullptr;
  DecodedBlockCache block_cache_;
};

}  // namespace nuv::codec
