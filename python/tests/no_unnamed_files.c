/* Preloaded (LD_PRELOAD) into a process to make every directory look like one
   on a file system without unnamed files: openat with O_TMPFILE fails as it
   does there, so archive writes by path take their hidden-name path. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

int openat(int directory, const char *path, int flags, ...) {
  static int (*real)(int, const char *, int, ...);
  mode_t mode = 0;
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (real == 0) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
  return real(directory, path, flags, mode);
}
