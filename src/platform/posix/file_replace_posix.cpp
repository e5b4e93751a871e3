// A file put in place in one step on POSIX: written beside its place, then
// renamed over it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"

namespace {

bool WriteAll(int file, const unsigned char *bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = write(file, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool ReplaceFilePosix(const char *path, const char *temporaryPath, const void *bytes,
                      std::size_t count, std::string *reason) {
  // A file or link left at the temporary name (a run that was killed between
  // the steps) is removed, and the new file is made afresh, so that nothing
  // found there is followed or written through.
  if (unlink(temporaryPath) != 0 && errno != ENOENT) {
    *reason = strerror(errno);
    return false;
  }
  const int file = open(temporaryPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (file < 0) {
    *reason = strerror(errno);
    return false;
  }
  bool written = WriteAll(file, static_cast<const unsigned char *>(bytes), count);
  int error = errno;
  if (close(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && rename(temporaryPath, path) == 0) return true;
  if (written) error = errno;
  unlink(temporaryPath);
  *reason = strerror(error);
  return false;
}
