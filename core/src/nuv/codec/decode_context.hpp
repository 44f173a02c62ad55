// Reusable reading state: scratch-buffer pool, block-decoding scratch, zstd
// context, recently decoded blocks and the reduction outputs of a job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "nuv/codec/block_cache.hpp"
#include "nuv/read/budget.hpp"
#include "nuv/read/reduction_outputs.hpp"
#include "nuv/util/aligned_vec.hpp"

struct ZSTD_DCtx_s;

namespace nuv::read {
class RelayoutScope;
}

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

class ReadContext {
 public:
  // Throws CodecError "failed to create read context" if zstd cannot allocate.
  ReadContext();
  ~ReadContext();
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  TmpBufferPool& pool() { return pool_; }
  // Only the block decoder uses these.
  AlignedBytes& scratch(int i) { return scratch_[i]; }
  ZSTD_DCtx_s* decompressor() { return decompressor_; }
  DecodedBlockCache& block_cache() { return block_cache_; }
  // Blocks decoded through this context so far: how tests see that a read
  // decodes each block once.
  std::uint64_t decoded_blocks() const { return decoded_blocks_; }
  void count_decoded_block() { ++decoded_blocks_; }
  // Input elements reductions folded through this context so far: how tests
  // see that a reduction inside a tree is computed once.
  std::uint64_t folded_elements() const { return folded_elements_; }
  void count_folded_elements(std::uint64_t n) { folded_elements_ += n; }
  // The plan of the innermost chunked read running through this context, if
  // any (a read::RelayoutScope puts itself here), and the stages
  // such plans wrote so far.
  read::RelayoutScope* relayout_scope() const { return relayout_scope_; }
  void set_relayout_scope(read::RelayoutScope* scope) { relayout_scope_ = scope; }
  std::uint64_t written_stages() const { return written_stages_; }
  void count_written_stage() { ++written_stages_; }
  // What planned reads may hold beyond their inputs and results; tests lower
  // it to show plans on little data.
  std::uint64_t memory_budget() const { return memory_budget_; }
  void set_memory_budget(std::uint64_t bytes) { memory_budget_ = bytes; }

  // Outputs of lazy nodes are kept only while a job runs: between jobs the
  // memory a view reads (a NumPy array) may change. A job is one call from
  // outside (a read, a compaction); jobs may nest.
  class Job {
   public:
    explicit Job(ReadContext& ctx) : ctx_(ctx) {
      if (ctx_.open_jobs_++ == 0) ctx_.block_cache_.start_call();
    }
    ~Job() {
      if (--ctx_.open_jobs_ == 0) ctx_.reduction_outputs_.clear();
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

   private:
    ReadContext& ctx_;
  };
  // Null outside a job.
  read::ReductionOutputs* reduction_outputs() {
    return open_jobs_ > 0 ? &reduction_outputs_ : nullptr;
  }

 private:
  AlignedBytes scratch_[2];
  TmpBufferPool pool_;
  ZSTD_DCtx_s* decompressor_ = nullptr;
  DecodedBlockCache block_cache_;
  read::ReductionOutputs reduction_outputs_;
  std::uint64_t open_jobs_ = 0;
  std::uint64_t decoded_blocks_ = 0;
  std::uint64_t folded_elements_ = 0;
  read::RelayoutScope* relayout_scope_ = nullptr;
  std::uint64_t written_stages_ = 0;
  std::uint64_t memory_budget_ = read::kMemoryBudget;
};

}  // namespace nuv::codec
