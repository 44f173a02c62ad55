// Arrays as archives: the streamed form of compaction that writes one, and
// the readers that rebuild a compressed node from one (in memory or mapped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nuv/archive/common.hpp"
#include "nuv/array.hpp"
#include "nuv/storage/compaction.hpp"

namespace nuv::archive {

// Everything a write can check before its first byte: the params completed
// and tuned against the array, the layout's sizes, and every limit the
// reader enforces (InvalidArgument for an element type it would refuse).
storage::CompactionPlan plan_write(const Array& array, storage::ArrayParams params);

// Writes one whole archive of `array` laid out by `plan` (from plan_write) at
// the stream's position, then flushes the stream (and its target). On success
// the stream stands at the end; after a failure the archive is left
// incomplete (its descriptor stays zero).
void write_planned(const Array& array, const storage::CompactionPlan& plan, BufferedSink& stream,
                   storage::ReadContext& ctx);

// plan_write, then write_planned.
void write_to_with(const Array& array, BufferedSink& stream, storage::ArrayParams params,
                   storage::ReadContext& ctx);

enum class Validation { Strict, Minimal };

// Reads one archive from `source`, positioned at its first byte, into a
// Compact node. `len` bounds the archive (unbounded when absent). Failures
// are ArchiveReadErrors. With a `name`, a block that fails to decode later
// carries a note naming the archive, the block and its byte offset.
storage::ArrayStorageAny read_from(ByteSource& source, std::optional<std::uint64_t> len,
                                   storage::ArrayParams params, Validation validation,
                                   std::optional<storage::ArchiveName> name = std::nullopt);

// The archive at [offset, offset + len) of a file, read into memory.
storage::ArrayStorageAny read_from_file_section(
    const std::string& path, std::uint64_t offset, std::uint64_t len, storage::ArrayParams params,
    Validation validation, std::optional<storage::ArchiveName> name = std::nullopt);
// The same through a read-only map of the whole file (a CompactMmap node
// that keeps the map alive).
storage::ArrayStorageAny read_from_file_mmap(
    const std::string& path, std::uint64_t offset, std::uint64_t len, storage::ArrayParams params,
    Validation validation, std::optional<storage::ArchiveName> name = std::nullopt);

}  // namespace nuv::archive
