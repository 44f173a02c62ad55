// The processor's cache sizes, read once per process from Linux sysfs; the L1
// data cache size is the default byte budget of blocks and read chunks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nuv::cpu_cache {

// Bytes per level; the defaults are kept for every size that cannot be read.
struct CacheSizes {
  std::uint64_t l1 = 32768;
  std::uint64_t l2 = 262144;
  std::uint64_t l3 = 1048576;
  friend bool operator==(const CacheSizes&, const CacheSizes&) = default;
};

inline constexpr const char* kSysfsCacheDir = "/sys/devices/system/cpu/cpu0/cache";

// Probed from kSysfsCacheDir on first use, then fixed for the process.
const CacheSizes& cache_sizes();

// Overwrites the sizes that the index* entries of `dir` describe; unreadable
// or unparsable entries leave them as they are.
void fill_from(CacheSizes& sizes, const std::filesystem::path& dir);

// The defaults, filled from `dir`, with each level at least the one below.
CacheSizes probe(const std::filesystem::path& dir);

// The file's contents without surrounding whitespace; nothing when the file
// cannot be read or is not UTF-8.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

}  // namespace nuv::cpu_cache
