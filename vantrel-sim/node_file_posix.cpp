// What the node file needs from POSIX: environment, flock, stat, mmap, rename.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "node_file.h"
#include "node_journal.h"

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

bool OpenLockFile(const std::filesystem::path &path, NodeLock *lock, std::string *error) {
  std::filesystem::path lockPath = path;
  lockPath += ".lock";
  // Close-on-exec, so that a program started while the lock file is open (the
  // monitor starting its restarter) does not keep it open.
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = "cannot open the lock file " + DescribePath(lockPath) + ": " + strerror(errno);
    return false;
  }
  lock->handle = fd;
  lock->held = false;
  return true;
}

bool TakeNodeLock(NodeLock *lock, std::string *error) {
  // flock rather than fcntl: its lock belongs to the open file, not to the
  // process, so a process that closes some other descriptor of the lock file
  // keeps its lock.
  int result;
  do {
    result = flock(static_cast<int>(lock->handle), LOCK_EX);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    *error = std::string("cannot lock the lock file: ") + strerror(errno);
    return false;
  }
  lock->held = true;
  return true;
}

void ReleaseNodeLock(NodeLock *lock) {
  if (lock->held) flock(static_cast<int>(lock->handle), LOCK_UN);
  lock->held = false;
}

void CloseLockFile(NodeLock *lock) {
  // Closing the descriptor releases the lock.
  if (lock->handle >= 0) close(static_cast<int>(lock->handle));
  lock->handle = -1;
  lock->held = false;
}

bool ReadNodeFileStamp(const std::filesystem::path &path, NodeFileStamp *stamp) {
  struct stat info;
  *stamp = NodeFileStamp{};
  if (stat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR;
  stamp->exists = true;
  stamp->device = static_cast<std::uint64_t>(info.st_dev);
  stamp->inode = static_cast<std::uint64_t>(info.st_ino);
  stamp->size = static_cast<std::uint64_t>(info.st_size);
  stamp->modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                    static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  return true;
}

JournalStatus MapJournalFile(const std::filesystem::path &journalPath, bool create,
                             unsigned char **bytes, std::string *error) {
  *bytes = nullptr;
  const int fd = open(journalPath.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
  if (fd < 0) {
    if (errno == ENOENT && !create) return JournalStatus::kMissing;
    *error = "cannot open the journal " + DescribePath(journalPath) + ": " + strerror(errno);
    return JournalStatus::kFailed;
  }
  struct stat info;
  JournalStatus status = JournalStatus::kMapped;
  if (fstat(fd, &info) != 0) {
    *error = "cannot read the journal " + DescribePath(journalPath) + ": " + strerror(errno);
    status = JournalStatus::kFailed;
  } else if (!S_ISREG(info.st_mode)) {
    *error = "not a regular file";
    status = JournalStatus::kDamaged;
  } else if (info.st_size == 0 && !create) {
    status = JournalStatus::kMissing;
  } else if (info.st_size == 0 && ftruncate(fd, static_cast<off_t>(kJournalSize)) != 0) {
    *error = "cannot make the journal " + DescribePath(journalPath) + ": " + strerror(errno);
    status = JournalStatus::kFailed;
  } else if (info.st_size != 0 && static_cast<std::uint64_t>(info.st_size) != kJournalSize) {
    *error = "it is not " + std::to_string(kJournalSize) + " bytes long";
    status = JournalStatus::kDamaged;
  }
  if (status == JournalStatus::kMapped) {
    void *mapped = mmap(nullptr, kJournalSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      *error = "cannot map the journal " + DescribePath(journalPath) + ": " + strerror(errno);
      status = JournalStatus::kFailed;
    } else {
      *bytes = static_cast<unsigned char *>(mapped);
    }
  }
  // The mapping keeps the file; the descriptor is no longer needed.
  close(fd);
  return status;
}

void UnmapJournalFile(unsigned char *bytes) {
  if (bytes != nullptr) munmap(bytes, kJournalSize);
}

void WhenForked(void (*handler)()) {
  pthread_atfork(nullptr, nullptr, handler);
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
