// The hidden temporaries of writes to a new path where the file system has no
// unnamed files: names that mark a file as a writer's, a lock the writer holds
// while it writes, and the removal of those that killed writers left.
#pragma once

#include <string>
#include <string_view>

#include "nuv/archive/stream.hpp"

namespace nuv::archive {

// Creates (O_EXCL) and locks a new hidden temporary for a file to be called
// `name` in `directory`, and sets `temporary` to its name. On a file system
// without locks the file stays unlocked, and then no sweep ever removes it.
// Fails with EEXIST when every name a temporary of `name` may have is taken.
File create_writer_temporary(const File& directory, std::string_view name, std::string& temporary);

// Removes the temporaries of writes of `name` in `directory` that no writer
// holds: those of killed writers. Only regular files of this user that hold
// the start of an archive (or nothing) and can be locked go; anything it
// cannot open or lock stays, silently.
void remove_stale_temporaries(const std::string& directory, std::string_view name);

// Whether `name` in the directory `directory_fd` is the file open as `fd`.
bool same_file(int fd, int directory_fd, const std::string& name);

}  // namespace nuv::archive
