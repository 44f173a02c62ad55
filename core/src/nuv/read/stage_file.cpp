// Temporary stage files: made safely, written and read with positioned I/O.
#include "nuv/read/stage_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nuv/error.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::read {

namespace {

std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// "IO error: cannot {what}: <description> (os error N)".
[[noreturn]] void fail(int os_error, std::string_view what) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(os_error, buffer, sizeof buffer);
  throw Error::io(fmt::format("cannot {}: {} (os error {})", what, text, os_error));
}

// O_TMPFILE where the file system has it; else a named file unlinked at once.
int open_unlinked(const std::string& dir) {
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Only a file system without O_TMPFILE is worth a second try.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
  std::string path = dir + "/nuv-stage-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int named = ::mkostemp(name.data(), O_CLOEXEC);  // 0600
  if (named < 0) return -1;
  if (::unlink(name.data()) != 0) {
    const int error = errno;
    ::close(named);
    errno = error;
    return -1;
  }
  return named;
}

}  // namespace

StageFile::StageFile() : directory_(temporary_directory()) {
  fd_ = open_unlinked(directory_);
  if (fd_ < 0) {
    fail(errno, fmt::format("create a temporary file in '{}' to stage a re-layout", directory_));
  }
}

StageFile::~StageFile() {
  ::close(fd_);
}

namespace {

// Calls `io(pointer, length, offset)` (pread or pwrite) until all of `bytes`
// went through; `at_end` is the error a call that moves nothing stands for.
template <class Byte, class Io, class What>
void positioned(std::span<Byte> bytes, std::uint64_t offset, Io io, int at_end, What what) {
  while (!bytes.empty()) {
    const ssize_t n = io(bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : at_end, what());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

void StageFile::write(std::uint64_t offset, std::span<const std::byte> bytes) const {
  const auto io = [&](const std::byte* p, std::size_t n, off_t at) {
    return ::pwrite(fd_, p, n, at);
  };
  positioned(bytes, offset, io, ENOSPC, [&] {
    return fmt::format("write {} bytes to a temporary file in '{}' that stages a re-layout",
                       bytes.size(), directory_);
  });
}

void StageFile::read(std::uint64_t offset, std::span<std::byte> out) const {
  const auto io = [&](std::byte* p, std::size_t n, off_t at) { return ::pread(fd_, p, n, at); };
  positioned(out, offset, io, EIO, [&] {
    return fmt::format("read {} bytes back from a temporary file in '{}' that stages a re-layout",
                       out.size(), directory_);
  });
}

StageFileBuilder::StageFileBuilder(std::uint64_t nblocks, std::uint32_t block_size, Dtype dtype)
    : file_(std::make_shared<StageFile>()),
      dtype_(std::move(dtype)),
      nblocks_(nblocks),
      block_size_(block_size) {}

void StageFileBuilder::write_block(std::uint64_t index, std::span<const std::byte> block) {
  if (index >= nblocks_) contract_violation("block number beyond the stage");
  file_->write(index * block.size(), block);
}

storage::BlockTable StageFileBuilder::finalize() && {
  return storage::BlockTable(std::move(file_), nblocks_, block_size_, std::move(dtype_));
}

}  // namespace nuv::read
