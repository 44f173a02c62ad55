// Reading arbitrary bytes as an archive either fails with an Error (saying
// where reading stopped, inside the archive) or gives a node whose every block
// then decodes or fails with an Error; a node whose blocks all decode is
// written again, and the reader takes whatever the writer wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "nuv/archive/array.hpp"
#include "nuv/error.hpp"
#include "nuv/storage/compressed.hpp"
#include "nuv/util/aligned_vec.hpp"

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

// A growable in-memory sink for the writer.
class OutputSink final : public nuv::archive::ByteSink {
 public:
  std::size_t write(std::span<const std::byte> bytes) override {
    if (bytes_.size() < pos_ + bytes.size()) bytes_.resize(pos_ + bytes.size());
    if (!bytes.empty()) std::memcpy(bytes_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return bytes.size();
  }
  void flush() override {}
  std::uint64_t seek(std::int64_t offset, nuv::archive::Whence whence) override {
    const auto base = whence == nuv::archive::Whence::Start ? 0
                      : whence == nuv::archive::Whence::Current
                          ? static_cast<std::int64_t>(pos_)
                          : static_cast<std::int64_t>(bytes_.size());
    if (base + offset < 0) throw nuv::archive::StreamError("seek before the start");
    pos_ = static_cast<std::size_t>(base + offset);
    return pos_;
  }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::vector<std::byte> bytes_;
  std::size_t pos_ = 0;
};

std::vector<std::byte> read_whole(const nuv::storage::ArrayStorageAny& node,
                                  nuv::storage::ReadContext& ctx) {
  const auto region = nuv::storage::full_region(node.shape());
  std::uint64_t n = node.dtype().itemsize();
  for (auto r : region)
    n *= r.len();
  nuv::AlignedBytes out(128);
  out.resize_uninit(n);
  node.read_data(region.span(), out.span(), ctx);
  return {out.span().begin(), out.span().end()};
}

// The writer's archive of `node` must read back to the same elements.
void write_and_read_back(const nuv::storage::ArrayStorageAny& node,
                         nuv::storage::ReadContext& ctx) {
  const std::vector<std::byte> elements = read_whole(node, ctx);
  OutputSink sink;
  nuv::archive::BufferedSink stream(sink);
  try {
    nuv::archive::write_to_with(nuv::Array(node), stream, {}, ctx);
  } catch (const nuv::Error&) {
    return;  // refused, as the writer may: what matters is what it writes
  }
  InputSource again(sink.bytes());
  try {
    const auto back =
        nuv::archive::read_from(again, sink.bytes().size(), {}, nuv::archive::Validation::Strict);
    if (back.dtype() != node.dtype() || read_whole(back, ctx) != elements) std::abort();
  } catch (const nuv::Error&) {
    std::abort();  // the reader refused what the writer wrote
  }
}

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
  static nuv::storage::ReadContext ctx;
  std::optional<nuv::storage::ArrayStorageAny> node;
  try {
    node = nuv::archive::read_from(source, len, {}, validation);
  } catch (const nuv::archive::ArchiveReadError& e) {
    // Without a length the reader may have sought past the end of the bytes.
    if (len && e.position() > *len) std::abort();
    return 0;
  } catch (const nuv::Error&) {
    std::abort();  // every reader failure says where reading stopped
  }
  const auto& table = node->as_compact()->table();
  // Bounded work per input: a false header may describe a huge array.
  const std::uint64_t bytes = table.block_bytes();
  if (bytes > (1u << 20)) return 0;
  std::vector<std::byte> out(bytes);
  bool all_decode = table.nblocks() <= 64;
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(table.nblocks(), 64); ++i) {
    try {
      table.read_block(i, out, ctx);
    } catch (const nuv::Error&) {
      all_decode = false;
    }
  }
  if (all_decode && table.nblocks() * bytes <= (1u << 20)) write_and_read_back(*node, ctx);
  return 0;
}
