// What the node file needs from POSIX: environment, flock, rename.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "node_file.h"

namespace vantrel {

bool ReadEnvironmentPath(const char *name, std::filesystem::path *value) {
  const char *text = getenv(name);
  if (text == nullptr || text[0] == '\0') return false;
  *value = std::filesystem::path(text);
  return true;
}

bool FindStateFolder(std::filesystem::path *folder, std::string *error) {
  std::filesystem::path base;
  // A relative XDG_STATE_HOME is to be ignored, as for every XDG variable.
  if (ReadEnvironmentPath("XDG_STATE_HOME", &base) && base.is_absolute()) {
    *folder = base;
    return true;
  }
  if (ReadEnvironmentPath("HOME", &base)) {
    *folder = base / ".local" / "state";
    return true;
  }
  *error = "cannot find the node file: set VANTREL_SIM_NODE, or HOME";
  return false;
}

bool LockNodeFile(const std::filesystem::path &path, NodeLock *lock, std::string *error) {
  std::filesystem::path lockPath = path;
  lockPath += ".lock";
  // Close-on-exec, so that a program started while the lock is held (the
  // monitor starting its restarter) does not keep the lock file open.
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = "cannot open the lock file " + DescribePath(lockPath) + ": " + strerror(errno);
    return false;
  }
  // flock rather than fcntl: its lock belongs to this open file, so two
  // threads of one process exclude each other too.
  int result;
  do {
    result = flock(fd, LOCK_EX);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    *error = "cannot lock " + DescribePath(lockPath) + ": " + strerror(errno);
    close(fd);
    return false;
  }
  lock->handle = fd;
  return true;
}

void UnlockNodeFile(NodeLock *lock) {
  // Closing the descriptor releases the lock.
  if (lock->handle >= 0) close(static_cast<int>(lock->handle));
  lock->handle = -1;
}

bool ReplaceNodeFile(const std::filesystem::path &from, const std::filesystem::path &to,
                     std::string *error) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    *error = "cannot replace " + DescribePath(to) + ": " + strerror(errno);
    return false;
  }
  return true;
}

unsigned long GetProcessNumber() {
  return static_cast<unsigned long>(getpid());
}

}  // namespace vantrel
