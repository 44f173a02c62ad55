// The cache probe over fake sysfs directories: parsing, skipping and fix-ups.
#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "nuv/util/cpu_cache.hpp"

namespace {

namespace fs = std::filesystem;
using nuv::cpu_cache::CacheSizes;

// The L1, L2 and L3 sizes in bytes that a default CacheSizes must hold: 32 KiB, 256 KiB and 1 MiB.
// They are spelled out here so that a changed default fails a test, and a result equal to them
// means that no entry took effect.
constexpr CacheSizes kPresets{32768, 262144, 1048576};

// A fresh directory shaped like /sys/devices/system/cpu/cpu0/cache.
class FakeCacheDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nuv_cpu_cache_XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs a writable buffer, and pattern holds the
    // real directory name only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_file(const fs::path& path, const std::string& contents) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a probe reads it. Binary mode keeps the bytes exactly as given. The parent
    // directory must already exist.
    std::ofstream(path, std::ios::binary) << contents;
  }
  // Writes the files of one entry; a missing optional leaves its file out.
  void entry(const std::string& name, std::optional<std::string> size,
             std::optional<std::string> level, std::optional<std::string> type) {
    const fs::path path = dir_ / name;
    fs::create_directories(path);
    if (size) write_file(path / "size", *size);
    if (level) write_file(path / "level", *level);
    if (type) write_file(path / "type", *type);
  }
  // Runs fill_from alone on the presets, so the sizes come back without the ordering that probe
  // adds: an L1 of 4M stays above the 256 KiB L2 here.
  CacheSizes filled() {
    CacheSizes sizes;
    nuv::cpu_cache::fill_from(sizes, dir_);
    return sizes;
  }

  fs::path dir_;
};

TEST(CpuCache, DefaultsArePresets) {
  EXPECT_EQ(CacheSizes{}, kPresets);
}

TEST(CpuCache, MissingDirectoryKeepsPresets) {
  EXPECT_EQ(nuv::cpu_cache::probe("/nonexistent/nuv/cpu0/cache"), kPresets);
}

TEST(CpuCache, ProbedOnceAndOrdered) {
  const CacheSizes& a = nuv::cpu_cache::cache_sizes();
  // Equal addresses show that both calls return the same object. The sizes depend on the machine
  // running the test, so the checks below cover only a nonzero L1 and the order of the levels.
  EXPECT_EQ(&a, &nuv::cpu_cache::cache_sizes());
  EXPECT_GE(a.l1, 1u);
  EXPECT_LE(a.l1, a.l2);
  EXPECT_LE(a.l2, a.l3);
}

struct SizeCase {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and hold
  // no spaces or punctuation.
  std::string name;
  std::string text;
  std::uint64_t expected_l1;
};

class CpuCacheSize : public FakeCacheDir, public testing::WithParamInterface<SizeCase> {};

TEST_P(CpuCacheSize, ParsesOrSkips) {
  entry("index0", GetParam().text, "1", "Data");
  EXPECT_EQ(filled().l1, GetParam().expected_l1);
}

// Suffixes are powers of 1024, so 48k is 48 * 1024 = 49152. The limits sit at 64 bits: 17179869183
// is 2^34 - 1, and times 2^30 it still fits, while 17179869184G is exactly 2^64 and must be
// skipped, not wrapped to 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, CpuCacheSize,
    testing::Values(SizeCase{"UpperK", "32K", 32768}, SizeCase{"LowerK", "48k\n", 49152},
                    SizeCase{"Mega", "2M", 2097152}, SizeCase{"LowerMega", "1m", 1048576},
                    SizeCase{"Giga", "1G", 1073741824}, SizeCase{"LowerGiga", "2g", 2147483648},
                    SizeCase{"PlainBytes", "1024", 1024}, SizeCase{"LeadingPlus", "+8K", 8192},
                    SizeCase{"SurroundingWhitespace", " \t64K \n", 65536},
                    SizeCase{"MaxBytes", "18446744073709551615", UINT64_MAX},
                    SizeCase{"LargestGiga", "17179869183G", 17179869183ull << 30},
                    // Each of these keeps the preset.
                    SizeCase{"SpaceBeforeSuffix", "32 K", 32768}, SizeCase{"Empty", "", 32768},
                    SizeCase{"SuffixOnly", "K", 32768}, SizeCase{"PlusSuffix", "+K", 32768},
                    SizeCase{"LonePlus", "+", 32768}, SizeCase{"LoneMinus", "-", 32768},
                    SizeCase{"Negative", "-8K", 32768}, SizeCase{"TwoLetters", "8KB", 32768},
                    SizeCase{"UnknownSuffix", "8T", 32768}, SizeCase{"Hex", "0x10", 32768},
                    SizeCase{"DoublePlus", "++8", 32768},
                    SizeCase{"NumberPast64Bits", "18446744073709551616", 32768},
                    SizeCase{"ProductPast64Bits", "17179869184G", 32768}),
    [](const auto& info) { return info.param.name; });

struct EntryCase {
  std::string name;
  std::string entry_name;
  std::optional<std::string> level;
  std::optional<std::string> type;
  CacheSizes expected;  // after fill_from alone, from the presets
};

class CpuCacheEntry : public FakeCacheDir, public testing::WithParamInterface<EntryCase> {};

TEST_P(CpuCacheEntry, SetsOnlyItsLevel) {
  const EntryCase& c = GetParam();
  // 4M differs from all three presets, so whichever field changes shows up in the comparison.
  entry(c.entry_name, "4M", c.level, c.type);
  EXPECT_EQ(filled(), c.expected);
}

constexpr std::uint64_t k4M = 4194304;

// Only L1 looks at the type: it takes Data or Unified, matched by case after trimming, while L2 is
// set even by Instruction or with no type file. Level 257 is there because cut to 8 bits it would
// become 1 and pass for L1.
INSTANTIATE_TEST_SUITE_P(
    Entries, CpuCacheEntry,
    testing::Values(EntryCase{"L1Data", "index0", "1", "Data", {k4M, 262144, 1048576}},
                    EntryCase{"L1Unified", "index0", "1", "Unified\n", {k4M, 262144, 1048576}},
                    EntryCase{"L1Instruction", "index1", "1", "Instruction", kPresets},
                    EntryCase{"L1TypeIsExact", "index0", "1", "data", kPresets},
                    EntryCase{"L1WithoutType", "index0", "1", std::nullopt, kPresets},
                    EntryCase{"L2AnyType", "index2", "2", "Instruction", {32768, k4M, 1048576}},
                    EntryCase{"L2WithoutType", "index2", "2", std::nullopt, {32768, k4M, 1048576}},
                    EntryCase{"L3", "index3", "+3", "Unified", {32768, 262144, k4M}},
                    EntryCase{"OtherLevel", "index4", "4", "Unified", kPresets},
                    EntryCase{"LevelPast8Bits", "index0", "257", "Data", kPresets},
                    EntryCase{"LevelNotANumber", "index0", "one", "Data", kPresets},
                    EntryCase{"LevelMissing", "index0", std::nullopt, "Data", kPresets},
                    EntryCase{"BareIndexName", "index", "2", "Unified", {32768, k4M, 1048576}},
                    EntryCase{"NameWithoutIndexPrefix", "cache2", "2", "Unified", kPresets},
                    EntryCase{"NameNotUtf8", "index\xff", "2", "Unified", kPresets}),
    [](const auto& info) { return info.param.name; });

class CpuCacheProbe : public FakeCacheDir {};

TEST_F(CpuCacheProbe, ReadsAllLevels) {
  entry("index0", "48K", "1", "Data");
  // The instruction cache shares level 1 with index0, so its 32K must not replace the 48K whatever
  // order the directory is listed in.
  entry("index1", "32K", "1", "Instruction");
  entry("index2", "2M", "2", "Unified");
  entry("index3", "32M", "3", "Unified");
  EXPECT_EQ(nuv::cpu_cache::probe(dir_), (CacheSizes{49152, 2097152, 33554432}));
}

TEST_F(CpuCacheProbe, SmallL1KeepsPresetL2) {
  entry("index0", "64K", "1", "Data");
  EXPECT_EQ(nuv::cpu_cache::probe(dir_), (CacheSizes{65536, 262144, 1048576}));
}

// An L1 of 524288 exceeds the preset L2 of 262144, so L2 is raised to match; L3 at 1048576 is
// already larger and stays.
TEST_F(CpuCacheProbe, LargeL1RaisesL2) {
  entry("index0", "512K", "1", "Data");
  EXPECT_EQ(nuv::cpu_cache::probe(dir_), (CacheSizes{524288, 524288, 1048576}));
}

// Ordering only raises the larger levels: L3 goes up to the 2 MiB of L2, and L1 below it is
// untouched.
TEST_F(CpuCacheProbe, LargeL2RaisesL3) {
  entry("index2", "2M", "2", "Unified");
  EXPECT_EQ(nuv::cpu_cache::probe(dir_), (CacheSizes{32768, 2097152, 2097152}));
}

TEST_F(CpuCacheProbe, UnreadableSizeSkipsEntry) {
  entry("index0", std::nullopt, "1", "Data");
  fs::create_directories(dir_ / "index2" / "size");  // a directory cannot be read as text
  // With level 2 and no type needed, this entry would count if its size could be read, so the size
  // alone causes the skip.
  write_file(dir_ / "index2" / "level", "2");
  EXPECT_EQ(nuv::cpu_cache::probe(dir_), kPresets);
}

TEST_F(CpuCacheProbe, SizeNotUtf8SkipsEntry) {
  entry("index0", "32K\xff", "1", "Data");
  // A lenient decoder would turn these two bytes into "2" and read 2M, changing L2 and then L3.
  entry("index2", "\xc0\xb2M", "2", "Unified");  // an overlong "2"
  EXPECT_EQ(nuv::cpu_cache::probe(dir_), kPresets);
}

class ReadTrimmed : public FakeCacheDir {};

// Only the ends are trimmed, so the space inside "a b" stays. A file of nothing but whitespace
// gives an empty string, which is distinct from nullopt.
TEST_F(ReadTrimmed, TrimsUnicodeWhitespace) {
  write_file(dir_ / "a", " \t a b\n");
  write_file(dir_ / "b", "\u00a0x\u3000\u2028");
  write_file(dir_ / "c", "\n\n");
  EXPECT_EQ(nuv::cpu_cache::read_trimmed(dir_ / "a"), "a b");
  EXPECT_EQ(nuv::cpu_cache::read_trimmed(dir_ / "b"), "x");
  EXPECT_EQ(nuv::cpu_cache::read_trimmed(dir_ / "c"), "");
}

TEST_F(ReadTrimmed, KeepsNonWhitespaceUnicode) {
  write_file(dir_ / "a", "\u00e9t\u00e9 ");
  EXPECT_EQ(nuv::cpu_cache::read_trimmed(dir_ / "a"), "\u00e9t\u00e9");
}

TEST_F(ReadTrimmed, NothingForMissingDirectoryOrInvalidUtf8) {
  write_file(dir_ / "bad", "ok\xe2\x82");  // truncated sequence
  // These bytes would encode U+D800, a surrogate, which UTF-8 does not allow even though the
  // three-byte pattern is complete.
  write_file(dir_ / "surrogate", "\xed\xa0\x80");
  EXPECT_EQ(nuv::cpu_cache::read_trimmed(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(nuv::cpu_cache::read_trimmed(dir_), std::nullopt);
  EXPECT_EQ(nuv::cpu_cache::read_trimmed(dir_ / "bad"), std::nullopt);
  EXPECT_EQ(nuv::cpu_cache::read_trimmed(dir_ / "surrogate"), std::nullopt);
}

}  // namespace
