// Stage files: bytes come back as written wherever they lie, the file has no
// name from the start, and a directory that is missing or full gives an IO
// error naming it instead of a crash or a short stage.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/read/stage_file.hpp"
#include "nuv/storage/compaction.hpp"
#include "nuv/storage/compressed.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using nuv::read::StageFile;
using nuv::test::expect_error;
using namespace nuv::test;
using U64s = std::vector<std::uint64_t>;
using U32s = std::vector<std::uint32_t>;

namespace {

// $TMPDIR set for one test, restored after it.
class TmpdirScope {
 public:
  explicit TmpdirScope(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirScope() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string fresh_directory() {
  std::string name = "/tmp/nuv-stage-test-XXXXXX";
  return mkdtemp(name.data());
}

std::size_t entries(const std::string& dir) {
  std::size_t count = 0;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = readdir(d))
    count += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  closedir(d);
  return count;
}

std::vector<std::byte> bytes(std::size_t n, unsigned seed) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::byte>((i * 131 + seed) & 0xff);
  return out;
}

TEST(StageFile, ReadsBackWhatWasWrittenInAnyOrderAndLeavesNoName) {
  const std::string dir = fresh_directory();
  {
    const TmpdirScope tmpdir(dir);
    const StageFile file;
    EXPECT_EQ(file.directory(), dir);
    // Blocks written last to first, the first one past a gap.
    const std::vector<std::byte> late = bytes(3000, 1), early = bytes(5000, 2);
    file.write(9000, late);
    file.write(0, early);
    EXPECT_EQ(entries(dir), 0u);
    std::vector<std::byte> got(3000);
    file.read(9000, got);
    EXPECT_EQ(got, late);
    got.resize(5000);
    file.read(0, got);
    EXPECT_EQ(got, early);
    // Past the end is a failure, never bytes from nowhere.
    got.resize(10);
    expect_error([&] { file.read(11995, got); }, ErrorKind::Io,
                 "IO error: cannot read 10 bytes back from a temporary file in '" + dir +
                     "' that stages a re-layout: Input/output error (os error 5)");
  }
  rmdir(dir.c_str());
}

TEST(StageFile, AMissingDirectoryIsNamed) {
  const TmpdirScope tmpdir("/nonexistent/nuv-stage");
  expect_error([] { StageFile file; }, ErrorKind::Io,
               "IO error: cannot create a temporary file in '/nonexistent/nuv-stage' to stage "
               "a re-layout: No such file or directory (os error 2)");
}

TEST(StageFile, AFullFileSystemIsNamedWithTheSize) {
  // A file-size limit stands in for a full disk: the write stops part way.
  const std::string dir = fresh_directory();
  const TmpdirScope tmpdir(dir);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  {
    const StageFile file;
    expect_error([&] { file.write(0, bytes(10000, 3)); }, ErrorKind::Io,
                 "IO error: cannot write 10000 bytes to a temporary file in '" + dir +
                     "' that stages a re-layout: File too large (os error 27)");
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_signal);
  rmdir(dir.c_str());
}

// A stage read back: rows the output takes whole go from the file straight
// into it, other boxes through whole blocks; either way the bytes of the
// array it was written from.
struct RawRead {
  std::string name;
  U64s shape;
  U32s block;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> region;
};

class RawStageReads : public testing::TestWithParam<RawRead> {};

TEST_P(RawStageReads, GiveTheSourceBytes) {
  const RawRead& p = GetParam();
  const std::vector<double> values = iota_values<double>(p.shape);
  const ArrayStorageAny source = plain_from(values, p.shape);
  storage::ArrayParams params;
  params.set_block_shape(p.block);
  const storage::CompactionPlan plan = storage::plan_compaction(source, params);
  read::StageFileBuilder file(plan.nblocks, plan.block_elements, source.dtype());
  storage::ReadContext ctx;
  storage::write_compacted_blocks(source, plan, ctx, file);
  const ArrayStorageAny stage = storage::make_any<storage::Compact>(
      std::move(file).finalize(), plan.shape,
      storage::ArraySpecOwned(storage::CodecSpec{plan.block_size, plan.read_size, plan.codec},
                              storage::BlockLayout{plan.block_shape, plan.block_shape_tag}));
  RegionVec region;
  for (auto [start, end] : p.region)
    region.push_back({start, end});
  const std::vector<std::byte> whole(
      reinterpret_cast<const std::byte*>(values.data()),
      reinterpret_cast<const std::byte*>(values.data()) + values.size() * sizeof(double));
  EXPECT_EQ(read_region(stage, region.span(), ctx),
            reference_region(whole, p.shape, sizeof(double), region.span()));
}

INSTANTIATE_TEST_SUITE_P(
    Regions, RawStageReads,
    testing::Values(RawRead{"Whole", {37, 300}, {5, 80}, {{0, 37}, {0, 300}}},
                    RawRead{"FullWidthBand", {37, 300}, {5, 80}, {{3, 17}, {0, 300}}},
                    // Runs of 80, 70 and 50 items: the last too short to read alone.
                    RawRead{"OneRow", {37, 300}, {5, 80}, {{6, 7}, {10, 290}}},
                    RawRead{"PartialBox", {37, 300}, {5, 80}, {{2, 30}, {7, 250}}},
                    RawRead{"ThreeAxes", {6, 20, 70}, {4, 3, 70}, {{1, 5}, {2, 20}, {0, 70}}},
                    RawRead{"ThreeAxesOneRow", {6, 20, 70}, {4, 3, 70}, {{3, 4}, {5, 6}, {0, 70}}}),
    [](const auto& info) { return info.param.name; });

// An output written row-major in bands of leading rows, read back in boxes
// that take one run or many; an output laid out otherwise than its rows
// (transposed) is left to the caller.
struct RowsRead {
  std::string name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> region;
};

class StagedRowsReads : public testing::TestWithParam<RowsRead> {};

TEST_P(StagedRowsReads, GiveTheBytesWritten) {
  const U64s shape{6, 5, 7};
  const std::vector<double> values = iota_values<double>(shape);
  const std::vector<std::byte> whole(
      reinterpret_cast<const std::byte*>(values.data()),
      reinterpret_cast<const std::byte*>(values.data()) + values.size() * sizeof(double));
  auto file = std::make_shared<StageFile>();
  const std::uint64_t row = 5 * 7 * sizeof(double);
  file->write(4 * row, std::span(whole).subspan(4 * row));  // bands in any order
  file->write(0, std::span(whole).first(4 * row));
  const ArrayStorageAny source = plain_from(values, shape);
  const ArrayStorageAny stage =
      storage::make_any<read::StagedRows>(file, shape, source.dtype(), source.spec());
  RegionVec region;
  for (auto [start, end] : GetParam().region)
    region.push_back({start, end});
  storage::ReadContext ctx;
  const std::vector<std::byte> expected =
      reference_region(whole, shape, sizeof(double), region.span());
  EXPECT_EQ(read_region(stage, region.span(), ctx), expected);
  // Into a buffer transposed: runs do not lie whole in it.
  const DimDyn extents = storage::region_extents(region.span());
  if (extents[2] > 1 && extents[1] > 1) {
    std::vector<std::byte> out(expected.size());
    const U64s strides{extents[1] * extents[2] * sizeof(double), sizeof(double),
                       extents[1] * sizeof(double)};
    EXPECT_FALSE(stage.node()->read_data_strided(region.span(), out.data(), strides, ctx));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Regions, StagedRowsReads,
    testing::Values(RowsRead{"Whole", {{0, 6}, {0, 5}, {0, 7}}},
                    RowsRead{"AcrossBands", {{2, 6}, {0, 5}, {0, 7}}},
                    RowsRead{"RowsOfOneBand", {{4, 5}, {1, 4}, {0, 7}}},
                    RowsRead{"Columns", {{1, 5}, {0, 5}, {2, 3}}},
                    RowsRead{"Box", {{0, 6}, {1, 4}, {3, 7}}},
                    RowsRead{"OneItem", {{5, 6}, {4, 5}, {6, 7}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
