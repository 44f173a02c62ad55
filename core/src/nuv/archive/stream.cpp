// Buffered streams, files by descriptor and read-only memory maps.
#include "nuv/archive/stream.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv::archive {

// Puts buffers in front of a byte source and a byte sink, wraps a file descriptor for reading,
// writing and seeking, and maps files into memory. BufferedSource hands out the bytes between pos_
// and filled_ and refills once they are used up. BufferedSink collects len_ bytes that the sink
// has not seen yet, so it empties the buffer before it seeks or reports a position. File repeats
// reads, writes and syncs that a signal interrupted and turns other system errors into a
// StreamError built from errno.
StreamError::StreamError(std::string detail, int os_error)
    : Error(ErrorKind::Io, "IO error: " + detail),
      detail_(std::move(detail)),
      os_error_(os_error) {}

StreamError StreamError::from_os(int os_error) {
  // Error::io words the system's description; only the part after the prefix is the detail.
  const std::string message = Error::io(os_error).message();
  constexpr std::string_view kPrefix = "IO error: ";
  // The constructor puts "IO error: " in front again, so without the cut the message would carry
  // the prefix twice.
  return StreamError(message.substr(kPrefix.size()), os_error);
}

// Has to run directly after the failed call, before another call can change errno.
StreamError StreamError::last_os() {
  return from_os(errno);
}

// ---- buffered source

std::size_t BufferedSource::read(std::span<std::byte> out) {
  if (out.empty()) return 0;
  if (pos_ == filled_ && out.size() >= buffer_.size()) return source_.read(out);
  if (pos_ == filled_) {
    filled_ = source_.read(buffer_);
    pos_ = 0;
    // Checked before the copy below, which would otherwise run past the end of buffer_.
    if (filled_ > buffer_.size()) contract_violation("source read past the buffer");
  }
  // Returns what is buffered instead of refilling to complete a request: asking for 100 with 30
  // left gives 30. A refill that got nothing gives 0, the end.
  const std::size_t n = std::min(out.size(), filled_ - pos_);
  std::memcpy(out.data(), buffer_.data() + pos_, n);
  pos_ += n;
  return n;
}

void BufferedSource::seek_relative(std::int64_t delta) {
  const auto pos = static_cast<std::int64_t>(pos_);
  if (delta >= -pos && delta <= static_cast<std::int64_t>(filled_) - pos) {
    pos_ = static_cast<std::size_t>(pos + delta);
    return;
  }
  // The source is ahead of the caller by the unread bytes, so its move is shorter by that much:
  // with 30 unread, a delta of 100 moves it by 70.
  const auto unread = static_cast<std::int64_t>(filled_ - pos_);
  // Near the smallest 64-bit value, delta - unread would overflow, so the move is made in two
  // steps.
  if (delta >= std::numeric_limits<std::int64_t>::min() + unread) {
    source_.seek_relative(delta - unread);
  } else {
    source_.seek_relative(-unread);
    source_.seek_relative(delta);
  }
  pos_ = filled_ = 0;
}

std::optional<std::uint64_t> BufferedSource::available() {
  const auto behind = source_.available();
  if (!behind) return std::nullopt;
  // Buffered bytes have already left the source's own count but are still to come for the caller.
  return *behind + (filled_ - pos_);
}

// ---- buffered sink

void BufferedSink::write_all(std::span<const std::byte> bytes) {
  if (bytes.size() > buffer_.size() - len_) {
    flush_buffer();
    // The older bytes are out by now, so order is kept. With an 8-byte buffer holding 5, a write
    // of 4 is buffered after the flush, while a write of 8 goes directly to the sink.
    if (bytes.size() >= buffer_.size()) {
      while (!bytes.empty()) {
        const std::size_t n = sink_.write(bytes);
        // A sink that takes nothing would otherwise keep this loop running forever.
        if (n == 0) throw StreamError("failed to write whole buffer");
        if (n > bytes.size()) throw StreamError("write() reported more bytes than it was given");
        bytes = bytes.subspan(n);
      }
      return;
    }
  }
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (bytes.empty()) return;
  std::memcpy(buffer_.data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

void BufferedSink::flush_buffer() {
  std::size_t done = 0;
  while (done < len_) {
    // A short write continues with the rest: of 10 bytes, a sink may take 4 and then 6.
    const std::size_t n = sink_.write(std::span(buffer_).subspan(done, len_ - done));
    if (n == 0 || n > len_ - done) {
      // What was taken is gone from the buffer; the rest stays for a retry.
      std::memmove(buffer_.data(), buffer_.data() + done, len_ - done);
      len_ -= done;
      if (n == 0) throw StreamError("failed to write the buffered data");
      throw StreamError("write() reported more bytes than it was given");
    }
    done += n;
  }
  len_ = 0;
}

void BufferedSink::flush() {
  // First the buffer, then the sink, whose own flush can only cover bytes it was given.
  flush_buffer();
  sink_.flush();
}

std::uint64_t BufferedSink::seek(std::uint64_t position) {
  // Pending bytes belong at the old position and have to be written before the sink moves.
  flush_buffer();
  if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw StreamError("seek position does not fit a signed 64-bit offset");
  }
  return sink_.seek(static_cast<std::int64_t>(position), Whence::Start);
}

std::uint64_t BufferedSink::position() {
  // Makes the sink's position count the buffered bytes; asking for the position can therefore
  // write, and fail.
  flush_buffer();
  return sink_.seek(0, Whence::Current);
}

// ---- files

File::~File() {
  // An error from this close is lost; a caller that needs to know calls close() first.
  if (fd_ >= 0) ::close(fd_);
}

void File::close() {
  // Given up before closing, so that the destructor cannot close the same number again after it
  // was reused.
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error: no retry.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw StreamError::last_os();
}

File File::open_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw StreamError::last_os();
  return File(fd);
}

std::uint64_t File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw StreamError::last_os();
  return static_cast<std::uint64_t>(st.st_size);
}

void File::truncate(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    throw StreamError::last_os();
  }
}

void File::sync() {
  while (::fsync(fd_) != 0) {
    // The descriptor is of a kind that does not support syncing, such as a pipe; this is not
    // treated as a failure.
    if (errno == EINVAL) return;
    if (errno != EINTR) throw StreamError::last_os();
  }
}

std::size_t File::read(std::span<std::byte> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw StreamError::last_os();
  }
}

void File::seek_relative(std::int64_t delta) {
  seek(delta, Whence::Current);
}

std::optional<std::uint64_t> File::available() {
  const std::uint64_t end = size();
  const std::uint64_t position = seek(0, Whence::Current);
  // The position can lie beyond the end, where the unsigned subtraction would wrap.
  return end > position ? end - position : 0;
}

std::size_t File::write(std::span<const std::byte> bytes) {
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw StreamError::last_os();
  }
}

std::uint64_t File::seek(std::int64_t offset, Whence whence) {
  const int how = whence == Whence::Start     ? SEEK_SET
                  : whence == Whence::Current ? SEEK_CUR
                                              : SEEK_END;
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (pos < 0) throw StreamError::last_os();
  return static_cast<std::uint64_t>(pos);
}

std::uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw StreamError::last_os();
  return static_cast<std::uint64_t>(st.st_size);
}

// ---- memory maps

std::shared_ptr<const MappedFile> MappedFile::map(const File& file) {
  const std::uint64_t size = file.size();
  // No system call has failed here, so the error code is given directly instead of taken from
  // errno.
  if (size > std::numeric_limits<std::size_t>::max()) throw StreamError::from_os(EFBIG);
  // mmap refuses a length of 0, so an empty file is mapped with length 1. The real size is passed
  // on separately, and that one byte must not be read.
  const std::size_t length = std::max<std::size_t>(static_cast<std::size_t>(size), 1);
  // The mapping stays valid after the descriptor is closed, so `file` need not outlive it.
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.fd(), 0);
  if (data == MAP_FAILED) throw StreamError::last_os();
  return std::shared_ptr<const MappedFile>(
      new MappedFile(static_cast<const std::byte*>(data), static_cast<std::size_t>(size), length));
}

// Runs when the last shared_ptr goes; pointers into the data are invalid from then on.
MappedFile::~MappedFile() {
  ::munmap(const_cast<std::byte*>(data_), mapped_);
}

}  // namespace nuv::archive
