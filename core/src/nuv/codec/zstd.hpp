// The block codec: a chain of at most four filters, then one zstd frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nuv/codec/decode_context.hpp"
#include "nuv/codec/filter/filter.hpp"
#include "nuv/dtype.hpp"
#include "nuv/util/aligned_vec.hpp"
#include "nuv/util/arrayvec.hpp"

struct ZSTD_CCtx_s;

namespace nuv::codec {

using FilterList = ArrayVec<Filter, 4>;

struct EncoderParams {
  std::uint8_t level = 3;
  FilterList filters{Filter::ByteShuffle};

  // Throw InvalidArgument and leave the settings unchanged on failure.
  EncoderParams& set_level(std::uint32_t level);
  EncoderParams& set_filters(std::span<const Filter> filters);
  friend bool operator==(const EncoderParams&, const EncoderParams&) = default;
};

// One block compressor per compaction or archive write.
class Encoder {
 public:
  Encoder(const EncoderParams& params, Dtype dtype);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // ZSTD_compressBound(n); throws InvalidArgument when n is too large for zstd.
  static std::uint64_t encode_bound(std::uint64_t n);
  // Filters and compresses one block into the front of dst; returns the bytes written.
  std::uint64_t encode(std::span<const std::byte> raw, std::span<std::byte> dst);

  const Dtype& dtype() const { return dtype_; }
  const FilterList& filters() const { return filters_; }

 private:
  Dtype dtype_;
  ZSTD_CCtx_s* compressor_ = nullptr;
  AlignedBytes scratch_[2];
  TmpBufferPool pool_;
  FilterList filters_;
};

// Refuses (CodecError, as a failed decode) stored bytes whose zstd frame
// header does not declare exactly `expected` content bytes, so that no buffer
// is ever sized for a block from a size its frame does not back.
void check_frame_content_size(std::span<const std::byte> stored, std::uint64_t expected);

// Restores one block's raw bytes into `out`, which must be exactly the block's
// raw byte length; uses the read context's scratch buffers and zstd context.
void decode_block(DecodeContext& ctx, const Dtype& dtype, std::span<const Filter> filters,
                  std::span<const std::byte> stored, std::span<std::byte> out);

}  // namespace nuv::codec
