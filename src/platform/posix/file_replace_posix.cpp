// A file put in place in one step on POSIX: written beside its place, then
// renamed over it; and the lock that says which process writes it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string_view>
#include <string>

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
  // Readable by all whatever the umask took away: the reader is another
  // user's program (an exporter).
  bool written =
      fchmod(file, 0644) == 0 && WriteAll(file, static_cast<const unsigned char *>(bytes), count);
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

int HoldFileLockPosix(const char *lockPath, std::string *reason) {
  // Opened once for each path and kept open: the lock lasts as long as the
  // open file, and no command inherits it.
  static std::map<std::string, int, std::less<>> held;
  // Looked up as it is, so that a write allocates nothing.
  if (held.find(std::string_view(lockPath)) != held.end()) return kLockHeld;
  const int file = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (file < 0) {
    *reason = strerror(errno);
    return kLockFailed;
  }
  if (flock(file, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(file);
    if (error == EWOULDBLOCK) return kLockTaken;
    *reason = strerror(error);
    return kLockFailed;
  }
  held.emplace(lockPath, file);
  return kLockHeld;
}
