// Byte streams under the archive reader and writer: the source and sink
// interfaces, their 8192-byte buffers, files by descriptor and memory maps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "nuv/error.hpp"

namespace nuv::archive {

// A failure of the stream itself: kind Io, "IO error: <detail>". `os_error`
// is the errno of a failed system call (0 for other failures), so a caller
// that opened the file itself can report it as the system's own error.
class StreamError : public Error {
 public:
  explicit StreamError(std::string detail, int os_error = 0);
  static StreamError from_os(int os_error);
  // The last errno as a StreamError.
  static StreamError last_os();
  const std::string& detail() const { return detail_; }
  int os_error() const { return os_error_; }

 private:
  std::string detail_;
  int os_error_;
};

inline constexpr std::size_t kStreamBufferSize = 8192;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to out.size() bytes; 0 only at the end.
  virtual std::size_t read(std::span<std::byte> out) = 0;
  virtual void seek_relative(std::int64_t delta) = 0;
  // Bytes known to remain from the current position, when the source can
  // tell cheaply (a file can; a Python object is never asked).
  virtual std::optional<std::uint64_t> available() { return std::nullopt; }
};

enum class Whence : int { Start = 0, Current = 1, End = 2 };

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes some of `bytes` and returns how many; 0 means it took none.
  virtual std::size_t write(std::span<const std::byte> bytes) = 0;
  virtual void flush() = 0;
  // Returns the new absolute position.
  virtual std::uint64_t seek(std::int64_t offset, Whence whence) = 0;
};

// A read buffer over a source. Reads that find the buffer empty and are at
// least as large as it go straight to the source.
class BufferedSource {
 public:
  explicit BufferedSource(ByteSource& source) : source_(source) {}
  std::size_t read(std::span<std::byte> out);
  // Moves inside the buffer when the target lies in it; otherwise seeks the
  // source and empties the buffer.
  void seek_relative(std::int64_t delta);
  std::optional<std::uint64_t> available();
  // Bytes read ahead of the position, held in the buffer.
  std::size_t buffered() const { return filled_ - pos_; }

 private:
  ByteSource& source_;
  std::array<std::byte, kStreamBufferSize> buffer_;
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

// A write buffer over a sink. Every seek and position query empties the
// buffer first; flush() also flushes the sink.
class BufferedSink {
 public:
  explicit BufferedSink(ByteSink& sink) : sink_(sink) {}
  void write_all(std::span<const std::byte> bytes);
  void flush_buffer();
  void flush();
  std::uint64_t seek(std::uint64_t position);
  std::uint64_t position();

 private:
  ByteSink& sink_;
  std::array<std::byte, kStreamBufferSize> buffer_;
  std::size_t len_ = 0;
};

// An open file descriptor, closed on destruction. Failures throw
// StreamError with the errno.
class File final : public ByteSource, public ByteSink {
 public:
  static File open_read(const std::string& path);
  // Takes ownership of an open descriptor.
  static File adopt(int fd) { return File(fd); }
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&&) = delete;
  ~File() override;

  std::uint64_t size() const;
  void truncate(std::uint64_t length);
  // Waits until what was written is on disk. A file that cannot be synced
  // (a device such as /dev/null) has nothing to wait for.
  void sync();
  int fd() const { return fd_; }
  // Closes now, reporting a failure (a write the system deferred); the
  // destructor closes silently.
  void close();

  std::size_t read(std::span<std::byte> out) override;
  void seek_relative(std::int64_t delta) override;
  std::optional<std::uint64_t> available() override;
  std::size_t write(std::span<const std::byte> bytes) override;
  void flush() override {}
  std::uint64_t seek(std::int64_t offset, Whence whence) override;

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_;
};

// Size of the file at `path`, following symbolic links.
std::uint64_t file_size(const std::string& path);

// A whole file mapped read-only and shared, unmapped on destruction.
class MappedFile {
 public:
  static std::shared_ptr<const MappedFile> map(const File& file);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  // The file's bytes (the mapping itself is at least one byte long).
  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::byte* data, std::size_t size, std::size_t mapped)
      : data_(data), size_(size), mapped_(mapped) {}
  const std::byte* data_;
  std::size_t size_;
  std::size_t mapped_;
};

}  // namespace nuv::archive
