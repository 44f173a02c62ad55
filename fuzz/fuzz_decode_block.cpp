// Decoding arbitrary stored bytes as a block either fails with an Error or
// fills the whole output, and only from a frame that declares exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <zstd.h>

#include "block_choice.hpp"
#include "nuv/codec/zstd.hpp"
#include "nuv/error.hpp"
#include "nuv/storage/read_context.hpp"

namespace {

// Decodes into a buffer prefilled with `fill`; false when the decoder refused the block.
bool decode(nuv::storage::ReadContext& ctx, const nuv::fuzz::BlockChoice& choice,
            std::span<const std::byte> stored, std::vector<std::byte>& out, std::byte fill) {
  out.assign(choice.count * choice.dtype.itemsize(), fill);
  try {
    nuv::codec::decode_block(ctx, choice.dtype, choice.filters, stored, out);
    return true;
  } catch (const nuv::Error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < nuv::fuzz::kChoiceBytes) return 0;
  const auto choice =
      nuv::fuzz::choose_block(std::span<const std::uint8_t, nuv::fuzz::kChoiceBytes>(data, 5));
  const auto stored =
      std::as_bytes(std::span(data + nuv::fuzz::kChoiceBytes, size - nuv::fuzz::kChoiceBytes));
  // One context for the whole run, as a reader reuses it: its scratch holds
  // the bytes of earlier blocks, none of which may show in an output.
  static nuv::storage::ReadContext ctx;
  std::vector<std::byte> first, second;
  const bool ok = decode(ctx, choice, stored, first, std::byte{0x00});
  if (decode(ctx, choice, stored, second, std::byte{0xFF}) != ok) std::abort();
  if (ok && first != second) std::abort();
  if (ok && ZSTD_getFrameContentSize(stored.data(), stored.size()) != first.size()) std::abort();
  return 0;
}
