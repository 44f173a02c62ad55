// The file one archive write by path goes to, and undoing that write when it
// fails: a failed write leaves the file system as it found it.
#pragma once

#include <cstdint>
#include <string>

#include "nuv/archive/stream.hpp"

namespace nuv::archive {

class FileTarget {
 public:
  // A new file; fails (EEXIST) when the path exists.
  static FileTarget create_new(const std::string& path);
  // The end of an existing file, or a new file when the path is missing.
  static FileTarget open_append(const std::string& path);

  File& file() { return file_; }
  // Closes the file and keeps what was written. A failure to close throws;
  // the write then counts as failed.
  void keep();
  // Undoes this call's effect on the file system: a file it created is
  // removed, an existing one is cut back to its old length. Returns what
  // could not be undone (empty when everything was); never throws, so the
  // caller's own error is the one reported.
  std::string discard() noexcept;

 private:
  FileTarget(std::string path, File file, bool created, std::uint64_t old_len)
      : path_(std::move(path)), file_(std::move(file)), created_(created), old_len_(old_len) {}
  void close_quietly() noexcept;
  std::string path_;
  File file_;
  bool created_;
  std::uint64_t old_len_;
};

}  // namespace nuv::archive
