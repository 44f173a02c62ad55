// Archive files by path: opening for a new or appended archive, and undoing
// a write that failed.
#include "nuv/archive/file_target.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <unistd.h>

namespace nuv::archive {

FileTarget FileTarget::create_new(const std::string& path) {
  return FileTarget(path, File::create_new(path), true, 0);
}

FileTarget FileTarget::open_append(const std::string& path) {
  // Opening without O_CREAT first tells whether this call creates the file,
  // and so whether undoing it means removing it. A path that is missing and
  // yet exists twice in a row (a dangling link) is refused, not followed.
  for (int attempt = 0;; ++attempt) {
    try {
      File file = File::open_existing(path);
      const std::uint64_t end = file.seek(0, Whence::End);
      return FileTarget(path, std::move(file), false, end);
    } catch (const StreamError& e) {
      if (e.os_error() != ENOENT) throw;
    }
    try {
      return create_new(path);
    } catch (const StreamError& e) {
      // Created by someone else in between: append to theirs.
      if (e.os_error() != EEXIST || attempt == 1) throw;
    }
  }
}

void FileTarget::keep() {
  file_.close();
}

std::string FileTarget::discard() noexcept {
  try {
    int rc;
    if (created_) {
      close_quietly();
      rc = ::unlink(path_.c_str());
    } else {
      // keep() may have closed the file before failing.
      rc = file_.fd() >= 0 ? ::ftruncate(file_.fd(), static_cast<off_t>(old_len_))
                           : ::truncate(path_.c_str(), static_cast<off_t>(old_len_));
    }
    const int error = errno;
    close_quietly();
    if (rc == 0) return {};
    const std::string reason = StreamError::from_os(error).detail();
    return created_
               ? fmt::format("could not remove the partly written file '{}': {}", path_, reason)
               : fmt::format("could not cut '{}' back to its old length of {} bytes: {}", path_,
                             old_len_, reason);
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

}  // namespace nuv::archive
