// Archive files by path: a new file appears under its name only once it is
// complete (unnamed or under a hidden temporary name until then), a name that
// appears meanwhile is refused without a trace, an append to a missing file
// that someone else creates goes to theirs, and a write killed at any moment,
// a staged re-layout included, leaves no file or a whole archive.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/archive/array.hpp"
#include "nuv/archive/file_target.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/read/job.hpp"
#include "nuv/storage/compressed.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
namespace fs = std::filesystem;
using U64s = std::vector<std::uint64_t>;
using U32s = std::vector<std::uint32_t>;
using storage::ReadContext;

namespace {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "nuv-file-target-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Every name in the directory, hidden ones included.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(path_))
      out.insert(entry.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void write_text(archive::BufferedSink& stream, const std::string& text) {
  stream.write_all(std::as_bytes(std::span(text)));
}

using Create = archive::FileTarget (*)(const std::string&);

struct Method {
  const char* name;
  Create create;
};

class NewFile : public testing::TestWithParam<Method> {
 protected:
  ScratchDir dir;
  std::string path = dir / "new.nuv";
};

TEST_P(NewFile, AppearsOnlyWhenKeptWithTheUmasksMode) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    const mode_t old_mask = ::umask(mask);
    archive::FileTarget target = GetParam().create(path);
    ::umask(old_mask);
    {
      archive::BufferedSink stream(target.file());
      write_text(stream, "archive bytes");
      stream.flush();
    }
    // Until kept, nothing has the name; the fallback's file is hidden.
    for (const auto& name : dir.names())
      EXPECT_TRUE(name.starts_with(".new.nuv.nuv-")) << name;
    EXPECT_FALSE(fs::exists(path));
    target.keep();
    EXPECT_EQ(dir.names(), std::set<std::string>{"new.nuv"});
    EXPECT_EQ(contents(path), "archive bytes");
    EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0666 & ~mask));
    fs::remove(path);
  }
}

TEST_P(NewFile, ANameThatAppearsMeanwhileIsRefusedAndTheTemporaryGoes) {
  archive::FileTarget target = GetParam().create(path);
  {
    archive::BufferedSink stream(target.file());
    write_text(stream, "ours");
    stream.flush();
  }
  put(path, "theirs");
  try {
    target.keep();
    FAIL() << "kept over an existing file";
  } catch (const archive::StreamError& e) {
    EXPECT_EQ(e.os_error(), EEXIST);
  }
  EXPECT_EQ(target.discard(), "");
  EXPECT_EQ(dir.names(), std::set<std::string>{"new.nuv"});
  EXPECT_EQ(contents(path), "theirs");
}

TEST_P(NewFile, ADiscardedFileLeavesNothing) {
  archive::FileTarget target = GetParam().create(path);
  {
    archive::BufferedSink stream(target.file());
    write_text(stream, "half an archive");
  }
  EXPECT_EQ(target.discard(), "");
  EXPECT_TRUE(dir.names().empty());
}

TEST_P(NewFile, AnExistingPathIsRefusedBeforeAnythingIsMade) {
  put(path, "theirs");
  fs::create_symlink(dir / "missing", dir / "dangling");
  for (const std::string& existing : {path, dir / "dangling", dir.path().string()}) {
    try {
      GetParam().create(existing);
      FAIL() << existing;
    } catch (const archive::StreamError& e) {
      EXPECT_EQ(e.os_error(), EEXIST) << existing;
    }
  }
  EXPECT_EQ(dir.names(), (std::set<std::string>{"dangling", "new.nuv"}));
}

INSTANTIATE_TEST_SUITE_P(Methods, NewFile,
                         testing::Values(Method{"Unnamed", &archive::FileTarget::create_new},
                                         Method{"HiddenName", &archive::FileTarget::create_hidden}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteArchiveFile, AnAppendToAFileCreatedMeanwhileGoesToItsEnd) {
  ScratchDir dir;
  const std::string path = dir / "log.nuv";
  int calls = 0;
  std::string cleanup;
  archive::write_archive_file(
      path, true,
      [&](archive::BufferedSink& stream) {
        // The first try writes a new file; someone else makes theirs first.
        if (++calls == 1) put(path, "theirs.");
        write_text(stream, "ours");
      },
      cleanup);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cleanup, "");
  EXPECT_EQ(contents(path), "theirs.ours");
  EXPECT_EQ(dir.names(), std::set<std::string>{"log.nuv"});
}

TEST(WriteArchiveFile, ANewFileThatAppearsMeanwhileIsAnEexistOfTheTarget) {
  ScratchDir dir;
  const std::string path = dir / "new.nuv";
  std::string cleanup;
  try {
    archive::write_archive_file(
        path, false,
        [&](archive::BufferedSink& stream) {
          write_text(stream, "ours");
          put(path, "theirs");
        },
        cleanup);
    FAIL() << "wrote over an existing file";
  } catch (const archive::FileTargetError& e) {
    EXPECT_EQ(e.os_error(), EEXIST);
  }
  EXPECT_EQ(cleanup, "");
  EXPECT_EQ(contents(path), "theirs");
  EXPECT_EQ(dir.names(), std::set<std::string>{"new.nuv"});
}

// Writers that die with their hidden temporary in place (children that exit
// without unwinding) leave it to the next writer of the name, which removes
// it; a live writer's temporary, locked, stays through that write.
void die_writing(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    archive::FileTarget dying = archive::FileTarget::create_hidden(path);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(WriteArchiveFile, RemovesTemporariesOfDeadWritersOfTheNameOnly) {
  ScratchDir dir;
  const std::string path = dir / "same.nuv";
  die_writing(path);
  die_writing(dir / "other.nuv");
  const std::set<std::string> dead = dir.names();
  EXPECT_EQ(dead, (std::set<std::string>{".other.nuv.nuv-writing-0", ".same.nuv.nuv-writing-0"}));
  // The first slot's dead file gives way to a live writer...
  archive::FileTarget live = archive::FileTarget::create_hidden(path);
  EXPECT_EQ(dir.names(), dead);
  // ...whose file another dead writer has to pass.
  die_writing(path);
  EXPECT_TRUE(dir.names().contains(".same.nuv.nuv-writing-1"));
  std::string cleanup;
  archive::write_archive_file(
      path, false, [](archive::BufferedSink& stream) { write_text(stream, "next"); }, cleanup);
  EXPECT_EQ(dir.names(), (std::set<std::string>{".other.nuv.nuv-writing-0",
                                                ".same.nuv.nuv-writing-0", "same.nuv"}));
  EXPECT_EQ(contents(path), "next");
  // The live writer lost the race for the name, and cleans up after itself.
  EXPECT_THROW(live.keep(), archive::StreamError);
  EXPECT_EQ(live.discard(), "");
  EXPECT_EQ(dir.names(), (std::set<std::string>{".other.nuv.nuv-writing-0", "same.nuv"}));
}

// ---- killed writes

// A transposed compressed array with full-width row blocks: with a small
// memory budget its write goes through a staged re-layout.
ArrayStorageAny transposed_rows(std::uint64_t rows, std::uint64_t cols) {
  storage::ArrayParams params;
  params.set_block_shape(U32s{7, static_cast<std::uint32_t>(cols)});
  params.read_size = 4096;
  ReadContext ctx;
  const ArrayStorageAny source =
      Array(plain_from(iota_values<double>(U64s{rows, cols}), U64s{rows, cols}))
          .compact_with(params, ctx)
          .storage();
  return storage::make_any<ops::shape_ops::PermuteAxes>(source, U64s{1, 0});
}

constexpr int kStagedExit = 0;
constexpr int kNotStagedExit = 3;
constexpr int kFailedExit = 4;

// Forks a child that writes `array` to `path` with a small budget and
// exits with whether it staged; the parent kills it after `delay` (never
// when negative) and returns how it ended.
int write_in_child(const ArrayStorageAny& array, const std::string& path,
                   std::chrono::microseconds delay) {
  const pid_t child = ::fork();
  if (child == 0) {
    int status = kFailedExit;
    try {
      ReadContext ctx;
      ctx.block_cache() = codec::DecodedBlockCache(1, 4096);
      read::Job job(ctx);
      job.set_memory_budget(24 << 10);
      storage::ArrayParams params;
      params.set_block_shape(U32s{3, static_cast<std::uint32_t>(array.shape()[1])});
      params.read_size = 256;
      const storage::CompactionPlan plan = archive::plan_write(Array(array), params);
      std::string cleanup;
      archive::write_archive_file(
          path, false,
          [&](archive::BufferedSink& stream) {
            archive::write_planned(Array(array), plan, stream, ctx);
          },
          cleanup);
      status = ctx.counts().written_stages > 0 ? kStagedExit : kNotStagedExit;
    } catch (...) {
    }
    ::_exit(status);
  }
  if (delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(KilledWrites, AStagedWriteLeavesNoFileOrAWholeArchive) {
  ScratchDir dir;
  const ArrayStorageAny array = transposed_rows(3000, 90);
  // Calibrate: how long a whole write takes, and that it stages.
  const auto start = std::chrono::steady_clock::now();
  const int calibration = write_in_child(array, dir / "whole.nuv", std::chrono::microseconds(-1));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(WIFEXITED(calibration));
  ASSERT_EQ(WEXITSTATUS(calibration), kStagedExit);
  const std::string whole = contents(dir / "whole.nuv");
  fs::remove(dir / "whole.nuv");

  std::mt19937_64 random(23);
  std::uniform_int_distribution<std::int64_t> moment(0, took.count() * 11 / 10);
  int killed = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string path = dir / "killed.nuv";
    const int status = write_in_child(array, path, std::chrono::microseconds(moment(random)));
    killed += WIFSIGNALED(status) ? 1 : 0;
    // The name holds the whole archive or nothing; no temporary stays.
    const auto names = dir.names();
    if (names.empty()) continue;
    EXPECT_EQ(names, std::set<std::string>{"killed.nuv"});
    EXPECT_EQ(contents(path), whole);
    fs::remove(path);
  }
  EXPECT_GT(killed, 0);
}

}  // namespace
