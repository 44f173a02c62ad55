// Any block encoded with any settings decodes to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "block_choice.hpp"
#include "nuv/codec/zstd.hpp"
#include "nuv/error.hpp"
#include "nuv/storage/read_context.hpp"

// The leading bytes of each input choose level, filters and dtype, and the rest becomes the block
// to encode, decode and compare. A mismatch or wrong error kind aborts, which the fuzzer records
// as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < nuv::fuzz::kChoiceBytes) return 0;
  const auto choice =
      nuv::fuzz::choose_block(std::span<const std::uint8_t, nuv::fuzz::kChoiceBytes>(data, 5));
  auto raw =
      std::as_bytes(std::span(data + nuv::fuzz::kChoiceBytes, size - nuv::fuzz::kChoiceBytes));

  nuv::codec::EncoderParams params;
  params.set_level(choice.level).set_filters(choice.filters);
  nuv::codec::Encoder encoder(params, choice.dtype);
  std::vector<std::byte> stored(nuv::codec::Encoder::encode_bound(raw.size()));

  const std::size_t itemsize = choice.dtype.itemsize();
  if (raw.size() % itemsize != 0) {
    try {
      encoder.encode(raw, stored);
      std::abort();  // a partial element must be refused
    } catch (const nuv::Error& e) {
      if (e.kind() != nuv::ErrorKind::InvalidArgument) std::abort();
    }
    // Drops the partial element: 10 bytes of 4-byte items become 8, and fewer than 4 become an
    // empty block.
    raw = raw.first(raw.size() / itemsize * itemsize);
  }
  // encode runs first, on the full bound-sized buffer; its result then trims stored to the encoded
  // length.
  stored.resize(encoder.encode(raw, stored));

  static nuv::storage::ReadContext ctx;
  // A nonzero fill exposes zero bytes that decoding failed to write.
  std::vector<std::byte> out(raw.size(), std::byte{0xA5});
  nuv::codec::decode_block(ctx, choice.dtype, choice.filters, stored, out);
  if (!std::equal(out.begin(), out.end(), raw.begin(), raw.end())) std::abort();
  return 0;
}
