// The file one archive write by path goes to. A new file gets its name only
// once it is complete and on disk, and an append makes its archive readable
// only with its last write, so that a failed or killed write never leaves a
// partial archive where a reader or a retry would find it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "nuv/archive/stream.hpp"

namespace nuv::archive {

// A failure of the target's own file operations (opening, syncing, naming,
// closing), as opposed to one of the archive writer's writes into it.
class FileTargetError : public StreamError {
 public:
  explicit FileTargetError(const StreamError& error) : StreamError(error) {}
};

class FileTarget {
 public:
  // A new file for `path`, written unnamed in its directory where the file
  // system allows that, else under a hidden temporary name there. Fails
  // (EEXIST) when the path exists now, before any work is done.
  static FileTarget create_new(const std::string& path);
  // create_new under a hidden temporary name, whatever the file system: a
  // writer's temporary (writer_temporary.hpp), locked until closed.
  static FileTarget create_hidden(const std::string& path);
  // The end of an existing file, locked against other appends; a torn
  // archive that a killed append left at the end is cut off first. A missing
  // path gives create_new.
  static FileTarget open_append(const std::string& path);

  FileTarget(FileTarget&&) noexcept;
  FileTarget& operator=(FileTarget&&) = delete;
  ~FileTarget();

  File& file() { return file_; }
  // Whether keep() gives a new file its name.
  bool creates() const { return new_file_; }
  // Syncs the file to disk. A new file then gets its name, which fails
  // (EEXIST) when the path appeared meanwhile, and its directory is synced.
  // A failure throws; the write then counts as failed. The file stays open,
  // so that discard() can still undo the write until it is closed.
  void keep();
  // Undoes this call's effect on the file system: a new file is removed
  // (named or not), an existing one is cut back to its old length. Returns
  // what could not be undone (empty when everything was); never throws, so
  // the caller's own error is the one reported.
  std::string discard() noexcept;

 private:
  FileTarget(std::string path, File file, File directory, std::string temporary, bool unnamed,
             std::uint64_t old_len);
  void publish();
  void close_quietly() noexcept;

  std::string path_;
  File file_;
  // The destination's directory (new files only), so that every step names
  // the same directory even if the path is renamed meanwhile.
  File directory_;
  std::string name_;
  std::string temporary_;  // the hidden name, when there is one
  bool unnamed_;
  bool new_file_;
  bool published_ = false;
  std::uint64_t old_len_;
};

// Writes one archive into the file at `path` through `write`, which gets a
// stream standing where the archive begins: a new file (a refused existing
// path), or with `append` the end of the file, created if missing (and
// appended to after all if someone else creates it meanwhile). The target's
// own failures are FileTargetErrors; the writer's pass unchanged. After any
// failure the write is undone, and what could not be undone is put in
// `cleanup_failure`. The temporaries that killed writers of the same path
// left are removed first. Returns the target kept but still open: the
// caller's last chance to undo the write (discard) ends with close_kept.
FileTarget write_archive_file(const std::string& path, bool append,
                              const std::function<void(BufferedSink&)>& write,
                              std::string& cleanup_failure);

// Closes a kept target. A failed close (a write the system deferred) undoes
// the write, puts what could not be undone in `cleanup_failure` and throws a
// FileTargetError.
void close_kept(FileTarget& target, std::string& cleanup_failure);

}  // namespace nuv::archive
