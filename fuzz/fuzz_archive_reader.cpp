// Reading arbitrary bytes as an archive either fails with an Error or gives a
// node whose every block then decodes or fails with an Error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "nuv/archive/array.hpp"
#include "nuv/error.hpp"
#include "nuv/storage/compressed.hpp"

namespace {

// The input as a stream; the first byte picks the validation level and
// whether the archive length is given.
class InputSource final : public nuv::archive::ByteSource {
 public:
  explicit InputSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t read(std::span<std::byte> out) override {
    const std::size_t n = pos_ >= bytes_.size() ? 0 : std::min(out.size(), bytes_.size() - pos_);
    if (n != 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void seek_relative(std::int64_t delta) override {
    const auto target = static_cast<std::int64_t>(pos_) + delta;
    if (target < 0) throw nuv::archive::StreamError("seek before the start");
    pos_ = static_cast<std::size_t>(target);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t choice = data[0];
  const std::span<const std::uint8_t> archive(data + 1, size - 1);
  InputSource source(archive);
  const auto validation =
      choice & 1 ? nuv::archive::Validation::Minimal : nuv::archive::Validation::Strict;
  const std::optional<std::uint64_t> len =
      choice & 2 ? std::optional<std::uint64_t>(archive.size()) : std::nullopt;
  static nuv::codec::ReadContext ctx;
  try {
    const auto node = nuv::archive::read_from(source, len, {}, validation);
    const auto& table = node.as_compact()->table();
    // Bounded work per input: a false header may describe a huge array.
    const std::uint64_t bytes = table.block_bytes();
    if (bytes > (1u << 20)) return 0;
    std::vector<std::byte> out(bytes);
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(table.nblocks(), 64); ++i) {
      try {
        table.read_block(i, out, ctx);
      } catch (const nuv::Error&) {
      }
    }
  } catch (const nuv::Error&) {
  }
  return 0;
}
