// Archive files by path: new files published whole under their name, appends
// that recover from a killed one, and undoing a write that failed.
#include "nuv/archive/file_target.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nuv/archive/common.hpp"
#include "nuv/archive/writer_temporary.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/interrupt.hpp"

namespace nuv::archive {

namespace {

[[noreturn]] void fail_os(int error) {
  throw StreamError::from_os(error);
}

[[noreturn]] void fail_last_os() {
  fail_os(errno);
}

struct SplitPath {
  std::string directory;
  std::string name;
};

SplitPath split_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Refuses a path that exists (a dangling link included) as creating it with
// O_EXCL would, so the user hears it before the work starts.
void check_absent(const std::string& path) {
  if (path.empty()) fail_os(ENOENT);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) fail_os(EEXIST);
  if (errno != ENOENT) fail_last_os();
  // What open(O_CREAT) says of a missing path that names a directory.
  if (path.ends_with('/')) fail_os(EISDIR);
}

File open_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail_last_os();
  return File::adopt(fd);
}

std::string proc_fd_path(int fd) {
  return fmt::format("/proc/self/fd/{}", fd);
}

// An unnamed file in the directory that /proc can give a name later; -1
// where the file system (or a missing /proc) does not allow that.
int open_unnamed(const File& directory) {
  const int fd = ::openat(directory.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
    fail_last_os();
  }
  struct stat st;
  if (::stat(proc_fd_path(fd).c_str(), &st) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A descriptor to sync a directory by; -1 when it cannot be read (a
// directory that can be written but not listed).
int open_for_sync(const File& directory) {
  const int fd = ::openat(directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno != EACCES) fail_last_os();
  return fd;
}

// ---- a torn archive at the end of a file

std::size_t read_at(int fd, std::uint64_t offset, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_last_os();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Bytes of a file read through a small window that moves as asked.
class FileBytes {
 public:
  FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }
  // The byte at `at`, which must lie below size().
  std::byte at(std::uint64_t offset) {
    if (offset < start_ || offset >= start_ + filled_) {
      start_ = offset;
      filled_ = read_at(fd_, offset, window_);
      if (filled_ == 0) fail_os(EIO);  // the file shrank under us
    }
    return window_[static_cast<std::size_t>(offset - start_)];
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::array<std::byte, 4096> window_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// What starts at a position of a file of archives.
struct Found {
  enum class Kind { Archive, Torn, Other } kind;
  std::uint64_t end = 0;  // of a whole archive
};

// What every archive of this format begins with: the magic and the file
// metadata as written.
constexpr std::array<std::uint8_t, 11> kSignature{'n',  'u',  'v',  '1',  0x06, 0x08,
                                                  0x02, 0x10, 0x80, 0x80, 0x0c};

// Reads only as far as the lengths that lead to the section descriptor: a
// kill leaves an archive cut short before it or with it still zero, since
// the writer fills it in last.
Found look_at(FileBytes& bytes, std::uint64_t start) {
  std::uint64_t at = start;
  for (const std::uint8_t expected : kSignature) {
    if (at >= bytes.size()) return {Found::Kind::Torn};
    if (bytes.at(at++) != std::byte{expected}) return {Found::Kind::Other};
  }
  for (int message = 0; message < 2; ++message) {
    std::uint64_t length = 0;
    for (int shift = 0;; shift += 7) {
      if (shift > 63) return {Found::Kind::Other};
      if (at >= bytes.size()) return {Found::Kind::Torn};
      const auto byte = std::to_integer<std::uint64_t>(bytes.at(at++));
      length |= (byte & 0x7f) << shift;
      if (byte < 0x80) break;
    }
    const auto next = checked_add(at, length);
    if (!next) return {Found::Kind::Other};
    at = *next;
  }
  const std::uint64_t header_len = at - start;
  if (at > bytes.size() || bytes.size() - at < kSectionDescriptorSize) return {Found::Kind::Torn};
  std::array<std::uint64_t, 4> fields{};
  for (std::size_t i = 0; i < kSectionDescriptorSize; ++i) {
    fields[i / 8] |= std::to_integer<std::uint64_t>(bytes.at(at + i)) << (8 * (i % 8));
  }
  const auto [locations_offset, locations_len, data_offset, data_len] = fields;
  if (locations_offset == 0 && locations_len == 0 && data_offset == 0 && data_len == 0) {
    return {Found::Kind::Torn};
  }
  // The layout as written; anything else is no archive of a walk's.
  const auto locations_end = checked_add(locations_offset, locations_len);
  const auto end = checked_add(data_offset, data_len);
  if (locations_offset < header_len + kSectionDescriptorSize || locations_end != data_offset ||
      !end || *end > bytes.size() - start) {
    return {Found::Kind::Other};
  }
  return {Found::Kind::Archive, start + *end};
}

bool holds_magic(int fd, std::uint64_t from, std::uint64_t size) {
  std::vector<std::byte> chunk(std::size_t{1} << 20);
  const std::string_view magic(reinterpret_cast<const char*>(kMagic.data()), kMagic.size());
  while (from < size) {
    const std::size_t n = read_at(fd, from, chunk);
    if (n == 0) return false;
    const std::string_view text(reinterpret_cast<const char*>(chunk.data()), n);
    if (text.find(magic) != std::string_view::npos) return true;
    if (n < magic.size()) return false;
    // Overlap by what could start a magic cut at the chunk's end.
    from += n - (magic.size() - 1);
    if (n < chunk.size()) return false;
  }
  return false;
}

// Where a torn archive begins at the end of a file that holds archives from
// its first byte: the place to cut it back to. Nothing when the file ends
// cleanly, or holds anything else; nor when another archive may follow the
// torn one (written after it by other means), which cutting would destroy.
std::optional<std::uint64_t> torn_archive_start(int fd, std::uint64_t size) {
  FileBytes bytes(fd, size);
  std::uint64_t at = 0;
  while (at < size) {
    const Found found = look_at(bytes, at);
    if (found.kind == Found::Kind::Other) return std::nullopt;
    if (found.kind == Found::Kind::Torn) {
      if (holds_magic(fd, at + 1, size)) return std::nullopt;
      return at;
    }
    at = found.end;
  }
  return std::nullopt;
}

// Waits for other appends to the file to end, polling for an interrupt. A
// file system without locks gives no lock, and then no cut either.
bool lock_for_append(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    check_interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

FileTarget::FileTarget(std::string path, File file, File directory, std::string temporary,
                       bool unnamed, std::uint64_t old_len)
    : path_(std::move(path)),
      file_(std::move(file)),
      directory_(std::move(directory)),
      name_(split_path(path_).name),
      temporary_(std::move(temporary)),
      unnamed_(unnamed),
      new_file_(unnamed || !temporary_.empty()),
      old_len_(old_len) {}

FileTarget::FileTarget(FileTarget&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      directory_(std::move(other.directory_)),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, {})),
      unnamed_(other.unnamed_),
      new_file_(other.new_file_),
      published_(other.published_),
      old_len_(other.old_len_) {}

FileTarget::~FileTarget() {
  // A target dropped without keep() or discard() leaves no temporary.
  if (!temporary_.empty() && !published_) ::unlinkat(directory_.fd(), temporary_.c_str(), 0);
}

FileTarget FileTarget::create_new(const std::string& path) {
  check_absent(path);
  File directory = open_directory(split_path(path).directory);
  const int fd = open_unnamed(directory);
  if (fd < 0) return create_hidden(path);
  return FileTarget(path, File::adopt(fd), std::move(directory), {}, true, 0);
}

FileTarget FileTarget::create_hidden(const std::string& path) {
  check_absent(path);
  const SplitPath split = split_path(path);
  File directory = open_directory(split.directory);
  std::string temporary;
  File file = create_writer_temporary(directory, split.name, temporary);
  return FileTarget(path, std::move(file), std::move(directory), std::move(temporary), false, 0);
}

FileTarget FileTarget::open_append(const std::string& path) {
  // A path that is missing and yet exists twice in a row (a dangling link)
  // is refused, not followed.
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Appending needs no reading: only the look for a torn archive does.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      File file = File::adopt(fd);
      struct stat st;
      if (::fstat(fd, &st) != 0) fail_last_os();
      const bool readable = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
      if (S_ISREG(st.st_mode) && lock_for_append(fd) && readable) {
        if (const auto torn = torn_archive_start(fd, file.size())) file.truncate(*torn);
      }
      const std::uint64_t end = file.seek(0, Whence::End);
      return FileTarget(path, std::move(file), File::adopt(-1), {}, false, end);
    }
    if (errno != ENOENT) fail_last_os();
    try {
      return create_new(path);
    } catch (const StreamError& e) {
      // Created by someone else in between: append to theirs.
      if (e.os_error() != EEXIST || attempt == 1) throw;
    }
  }
}

void FileTarget::keep() {
  file_.sync();
  if (!creates()) return;
  publish();
  const int fd = open_for_sync(directory_);
  if (fd >= 0) File::adopt(fd).sync();
}

namespace {

// The system call rather than glibc's wrapper, which only glibc 2.28 has: the
// wheels load on glibc 2.27 too. ENOSYS where the kernel lacks it.
int rename_no_replace(int dir, const char* from, const char* to) {
#ifdef SYS_renameat2
  return static_cast<int>(::syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

void FileTarget::publish() {
  const int dir = directory_.fd();
  if (unnamed_) {
    const std::string source = proc_fd_path(file_.fd());
    if (::linkat(AT_FDCWD, source.c_str(), dir, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      fail_last_os();
    }
  } else if (rename_no_replace(dir, temporary_.c_str(), name_.c_str()) != 0) {
    // File systems without the flag still refuse an existing name to link().
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail_last_os();
    if (::linkat(dir, temporary_.c_str(), dir, name_.c_str(), 0) != 0) fail_last_os();
    published_ = true;
    if (::unlinkat(dir, temporary_.c_str(), 0) != 0) fail_last_os();
  }
  published_ = true;
  temporary_.clear();
}

std::string FileTarget::discard() noexcept {
  try {
    int rc = 0;
    std::string what;
    if (published_) {
      // Named, then a later step failed: the name goes, unless someone
      // replaced the file meanwhile.
      what = fmt::format("could not remove the written file '{}'", path_);
      if (file_.fd() < 0 || same_file(file_.fd(), directory_.fd(), name_)) {
        rc = ::unlinkat(directory_.fd(), name_.c_str(), 0);
      }
      if (rc == 0 && !temporary_.empty()) rc = ::unlinkat(directory_.fd(), temporary_.c_str(), 0);
    } else if (!temporary_.empty()) {
      what = fmt::format("could not remove the temporary file '{}/{}'", split_path(path_).directory,
                         temporary_);
      rc = ::unlinkat(directory_.fd(), temporary_.c_str(), 0);
    } else if (!unnamed_) {
      what = fmt::format("could not cut '{}' back to its old length of {} bytes", path_, old_len_);
      // keep() may have closed the file before failing.
      rc = file_.fd() >= 0 ? ::ftruncate(file_.fd(), static_cast<off_t>(old_len_))
                           : ::truncate(path_.c_str(), static_cast<off_t>(old_len_));
    }
    const int error = errno;
    temporary_.clear();
    close_quietly();
    if (rc == 0) return {};
    return fmt::format("{}: {}", what, StreamError::from_os(error).detail());
  } catch (...) {
    return fmt::format("could not undo the failed write to '{}'", path_);
  }
}

void FileTarget::close_quietly() noexcept {
  try {
    file_.close();
  } catch (const Error&) {
    // The descriptor is released all the same; what it held is being undone.
  }
}

FileTarget write_archive_file(const std::string& path, bool append,
                              const std::function<void(BufferedSink&)>& write,
                              std::string& cleanup_failure) {
  auto own = [](auto&& operation) -> decltype(auto) {
    try {
      return operation();
    } catch (const FileTargetError&) {
      throw;
    } catch (const StreamError& e) {
      throw FileTargetError(e);
    }
  };
  // What killed writers of this name left goes first; live writers' files stay.
  const SplitPath split = split_path(path);
  remove_stale_temporaries(split.directory, split.name);
  for (int attempt = 0;; ++attempt) {
    FileTarget target =
        own([&] { return append ? FileTarget::open_append(path) : FileTarget::create_new(path); });
    const bool creates = target.creates();
    try {
      BufferedSink stream(target.file());
      write(stream);
      own([&] {
        stream.flush();
        target.keep();
      });
      return target;
    } catch (const FileTargetError& e) {
      cleanup_failure = target.discard();
      // An append to a missing file that someone else created meanwhile
      // goes to the end of theirs.
      const bool retry = append && creates && e.os_error() == EEXIST && attempt == 0;
      if (!retry || !cleanup_failure.empty()) throw;
    } catch (...) {
      cleanup_failure = target.discard();
      throw;
    }
  }
}

void close_kept(FileTarget& target, std::string& cleanup_failure) {
  try {
    target.file().close();
  } catch (const StreamError& e) {
    cleanup_failure = target.discard();
    throw FileTargetError(e);
  }
}

}  // namespace nuv::archive
