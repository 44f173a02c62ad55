// Block encoder and decoder: the filter chain through alternating scratch buffers, then zstd.
#include "nuv/codec/zstd.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <zstd.h>
#include <zstd_errors.h>

#include "nuv/error.hpp"

namespace nuv::codec {

namespace {

// Turns raw blocks into single zstd frames and back. Encoding runs the filters in order, each
// reading what the one before wrote, and compresses the last result; decoding checks the size the
// frame declares, decompresses, then undoes the filters in reverse. Both sides alternate between
// two scratch buffers, so a filter never reads and writes the same memory. Those buffers and the
// zstd contexts are reused from block to block, so one encoder or decode context serves one block
// at a time.
constexpr std::uint32_t kMaxLevel = 19;
constexpr std::size_t kMaxFilters = 4;
constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{1} << 32;

// Filter outputs keep the element alignment so typed code may read them too.
std::uint64_t scratch_alignment(const Dtype& dtype) {
  return std::max<std::uint64_t>(dtype.alignment(), 128);
}

// Sets `buffer` to exactly n bytes, growing it only when needed.
std::span<std::byte> sized(AlignedBytes& buffer, std::uint64_t n) {
  // A later call on the same buffer may move or overwrite these bytes, so the span is good only
  // until that buffer is sized again.
  buffer.resize_uninit(n);
  return buffer.span();
}

}  // namespace

EncoderParams& EncoderParams::set_level(std::uint32_t new_level) {
  if (new_level > kMaxLevel) {
    throw Error(ErrorKind::InvalidArgument, "Codec level must be between 0 and 19");
  }
  level = static_cast<std::uint8_t>(new_level);
  return *this;
}

EncoderParams& EncoderParams::set_filters(std::span<const Filter> new_filters) {
  if (new_filters.size() > kMaxFilters) {
    throw Error(ErrorKind::InvalidArgument, "At most 4 filters are supported");
  }
  filters = FilterList(new_filters);
  return *this;
}

// dtype_ is declared before scratch_ and so initialised first; the scratch alignment is read from
// the member because the parameter has been moved from by then.
Encoder::Encoder(const EncoderParams& params, Dtype dtype)
    : dtype_(std::move(dtype)),
      scratch_{AlignedBytes(scratch_alignment(dtype_)), AlignedBytes(scratch_alignment(dtype_))},
      filters_(params.filters) {
  compressor_ = ZSTD_createCCtx();
  if (compressor_ == nullptr) throw std::bad_alloc();
  std::size_t rc = ZSTD_CCtx_setParameter(compressor_, ZSTD_c_compressionLevel, params.level);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_loadDictionary(compressor_, nullptr, 0);
  if (ZSTD_isError(rc)) {
    // The destructor does not run when the constructor throws, so the context is freed by hand.
    // The message needs only the code in rc, not the context.
    ZSTD_freeCCtx(compressor_);
    raise(ErrorKind::CodecError, "Failed to create Zstd compressor: {}", ZSTD_getErrorName(rc));
  }
}

Encoder::~Encoder() {
  ZSTD_freeCCtx(compressor_);
}

std::uint64_t Encoder::encode_bound(std::uint64_t n) {
  // Blocks stay below 4 GiB, where zstd's bound is always representable.
  const std::size_t bound =
      n < kMaxBlockBytes ? ZSTD_compressBound(static_cast<std::size_t>(n)) : 0;
  if (bound == 0 || ZSTD_isError(bound)) {
    raise(ErrorKind::InvalidArgument, "block of {} bytes is too large to encode", n);
  }
  return bound;
}

std::uint64_t Encoder::encode(std::span<const std::byte> raw, std::span<std::byte> dst) {
  const std::size_t itemsize = dtype_.itemsize();
  // An item size of 0 is tested first to avoid a modulo by zero; only empty input passes then.
  if (itemsize == 0 ? !raw.empty() : raw.size() % itemsize != 0) {
    throw Error(ErrorKind::InvalidArgument, "Data length is not a multiple of item size");
  }
  std::span<const std::byte> current = raw;
  for (std::size_t k = 0; k < filters_.size(); ++k) {
    // The first filter reads raw and writes scratch 0, the second reads scratch 0 and writes
    // scratch 1, the third writes scratch 0 again. Without filters, raw goes straight to zstd.
    const auto out = sized(scratch_[k % 2], current.size());
    filter_encode(filters_[k], current, out, dtype_, pool_);
    current = out;
  }
  // Each call writes one complete frame with the level set at construction. zstd records the
  // content size in the header by default, which check_frame_content_size() needs when the block
  // is read back. A dst of encode_bound() bytes is large enough; a smaller one may fail.
  const std::size_t written =
      ZSTD_compress2(compressor_, dst.data(), dst.size(), current.data(), current.size());
  if (ZSTD_isError(written)) {
    raise(ErrorKind::CodecError, "Failed to compress data with Zstd: {}",
          ZSTD_getErrorName(written));
  }
  return written;
}

void check_frame_content_size(std::span<const std::byte> stored, std::uint64_t expected) {
  const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
  // zstd reports errors and unknown sizes as the two largest 64-bit values, so both must be ruled
  // out before the size comparisons, or they would be taken for oversized blocks.
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    throw Error(ErrorKind::CodecError, "Failed to decompress data with Zstd: invalid frame header");
  }
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    throw Error(ErrorKind::CodecError,
                "Failed to decompress data with Zstd: frame content size unknown");
  }
  // The texts a decode into a buffer of `expected` bytes would have given.
  if (declared > expected) {
    raise(ErrorKind::CodecError, "Failed to decompress data with Zstd: {}",
          ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
  }
  if (declared < expected) {
    raise(ErrorKind::CodecError,
          "Failed to decompress data with Zstd: decoded {} bytes, expected {}", declared, expected);
  }
}

void decode_block(DecodeContext& ctx, const Dtype& dtype, std::span<const Filter> filters,
                  std::span<const std::byte> stored, std::span<std::byte> out) {
  // Runs before any scratch buffer is sized, so a mismatched frame is refused before decompression
  // starts.
  check_frame_content_size(stored, out.size());
  const std::size_t k = filters.size();
  // With filters, zstd fills scratch 1 and the chain alternates from there so
  // that the first filter's inverse lands in `out`.
  const auto frame_out = k == 0 ? out : sized(ctx.scratch(1), out.size());
  const std::size_t decoded = ZSTD_decompressDCtx(ctx.decompressor(), frame_out.data(),
                                                  frame_out.size(), stored.data(), stored.size());
  if (ZSTD_isError(decoded)) {
    raise(ErrorKind::CodecError, "Failed to decompress data with Zstd: {}",
          ZSTD_getErrorName(decoded));
  }
  // A short frame would leave stale bytes in the output or in the scratch.
  if (decoded != out.size()) {
    raise(ErrorKind::CodecError,
          "Failed to decompress data with Zstd: decoded {} bytes, expected {}", decoded,
          out.size());
  }
  std::span<const std::byte> current = frame_out;
  int current_scratch = 1;
  // Visits filters k-1 down to 1. With three filters, zstd fills scratch 1, filter 2 is undone
  // into scratch 0, filter 1 into scratch 1, and filter 0 into out below. With none or one the
  // loop body does not run.
  for (std::size_t i = k; i-- > 1;) {
    current_scratch = 1 - current_scratch;
    const auto next = sized(ctx.scratch(current_scratch), out.size());
    filter_decode(filters[i], current, next, dtype, ctx.pool());
    current = next;
  }
  if (k != 0) filter_decode(filters[0], current, out, dtype, ctx.pool());
}

}  // namespace nuv::codec
