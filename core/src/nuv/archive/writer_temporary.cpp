// Writers' hidden temporaries: made locked, and removed once their writer is
// gone.
#include "nuv/archive/writer_temporary.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "nuv/archive/common.hpp"

namespace nuv::archive {

namespace {

// ".<name>.nuv-writing-<slot>", with at most the first 200 bytes of the name,
// so that any name fits the usual limit of 255. A few fixed slots per name
// rather than random names: the next write of the name finds a killed
// writer's file with one look per slot, however large the directory. Only one
// of several writers of a new name can give it its name anyway. Earlier
// writers named theirs ".<name>.nuv-<hex>" and locked nothing: a live one of
// those is not told from a dead one, so those are left alone.
constexpr std::size_t kNameBytes = 200;
constexpr int kSlots = 8;

std::string slot_name(std::string_view name, int slot) {
  return fmt::format(".{}.nuv-writing-{}", name.substr(0, kNameBytes), slot);
}

// 0, or why the file could not be locked: EWOULDBLOCK while someone else
// holds it, another error where the file system has no locks.
int try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Empty, or the start of an archive: what a writer has put there at any
// moment before it is killed.
bool holds_an_archive_start(int fd) {
  std::array<std::byte, kMagic.size()> start{};
  ssize_t n;
  do {
    n = ::pread(fd, start.data(), start.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && std::equal(start.begin(), start.begin() + n, kMagic.begin());
}

// Removes `name` if it is a killed writer's temporary. The lock is taken on
// the file that was checked, and the name is checked to be that file again
// once it is had: a writer locks its new file and then checks its name, so a
// file locked here is no live writer's.
void remove_if_stale(int directory_fd, const std::string& name) {
  struct stat listed;
  if (::fstatat(directory_fd, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(listed.st_mode) || listed.st_uid != ::geteuid()) {
    return;
  }
  const int fd = ::openat(directory_fd, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  const File file = File::adopt(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || opened.st_dev != listed.st_dev ||
      opened.st_ino != listed.st_ino || try_lock(fd) != 0) {
    return;
  }
  if (holds_an_archive_start(fd) && same_file(fd, directory_fd, name))
    ::unlinkat(directory_fd, name.c_str(), 0);
}

}  // namespace

bool same_file(int fd, int directory_fd, const std::string& name) {
  struct stat ours, theirs;
  return ::fstat(fd, &ours) == 0 &&
         ::fstatat(directory_fd, name.c_str(), &theirs, AT_SYMLINK_NOFOLLOW) == 0 &&
         ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

File create_writer_temporary(const File& directory, std::string_view name, std::string& temporary) {
  const auto create = [&] {
    return ::openat(directory.fd(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  };
  for (int slot = 0; slot < kSlots; ++slot) {
    temporary = slot_name(name, slot);
    int fd = create();
    if (fd < 0 && errno == EEXIST) {
      remove_if_stale(directory.fd(), temporary);
      fd = create();
    }
    if (fd < 0) {
      if (errno != EEXIST) throw StreamError::last_os();
      continue;
    }
    File file = File::adopt(fd);
    // Until locked the new file looks like a dead writer's: a sweep that
    // locked it first removes it (the lock is refused here, or the name is
    // gone once the lock is had), and the next slot is tried.
    const int locked = try_lock(fd);
    if (locked == 0 ? same_file(fd, directory.fd(), temporary) : locked != EWOULDBLOCK) return file;
  }
  throw StreamError::from_os(EEXIST);
}

void remove_stale_temporaries(const std::string& directory, std::string_view name) {
  const int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const File held = File::adopt(fd);
  for (int slot = 0; slot < kSlots; ++slot)
    remove_if_stale(fd, slot_name(name, slot));
}

}  // namespace nuv::archive
