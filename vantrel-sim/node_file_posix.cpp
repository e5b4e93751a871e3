// What the node file needs from POSIX: environment, flock, stat, mmap, rename.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "node_file.h"
#include "node_journal.h"

namespace vantrel {

namespace {

int ReserveFileSpace(int descriptor, std::uint64_t size) {
  return posix_fallocate(descriptor, 0, static_cast<off_t>(size));
}

}  // namespace

int (*g_reserveFileSpace)(int descriptor, std::uint64_t size) = ReserveFileSpace;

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

namespace {

// Tells why an open file may not serve as the lock file or journal, or
// returns null: in a shared folder another user may have put anything at
// those names, a link to a file of theirs or of the administrator among them.
const char *RefuseSharedFile(int fd, struct stat *info) {
  if (fstat(fd, info) != 0) return "its kind and owner cannot be read";
  if (!S_ISREG(info->st_mode)) return "not a regular file";
  if (info->st_uid != geteuid()) return "owned by another user";
  if (info->st_nlink != 1) return "it has other names (hard links)";
  return nullptr;
}

// Opens a file that lies beside the node file, never through a symbolic link.
int OpenBesideNode(const std::filesystem::path &path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool ResolveNodePath(const std::filesystem::path &path, std::filesystem::path *real,
                     std::string *error) {
  // As many links as the system itself follows in one path.
  constexpr int kLinkLimit = 40;
  std::filesystem::path current = path;
  for (int links = 0; links <= kLinkLimit; ++links) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      *real = current;
      return true;
    }
    if (info.st_uid != geteuid() && info.st_uid != 0) {
      *error = "the node file " + DescribePath(current) +
               " is a symbolic link of another user; it is not followed";
      return false;
    }
    std::error_code code;
    const std::filesystem::path target = std::filesystem::read_symlink(current, code);
    if (code) {
      *error = "cannot read the link " + DescribePath(current) + ": " + code.message();
      return false;
    }
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  *error = "cannot find the node file " + DescribePath(path) + ": too many symbolic links";
  return false;
}

bool OpenLockFile(const std::filesystem::path &path, NodeLock *lock, std::string *error) {
  std::filesystem::path lockPath = path;
  lockPath += ".lock";
  // Close-on-exec, so that a program started while the lock file is open (the
  // monitor starting its restarter) does not keep it open.
  const int fd = OpenBesideNode(lockPath, O_RDWR | O_CREAT);
  if (fd < 0) {
    *error = "cannot open the lock file " + DescribePath(lockPath) + ": " +
             (errno == ELOOP ? "it is a symbolic link" : strerror(errno));
    return false;
  }
  struct stat info;
  if (const char *reason = RefuseSharedFile(fd, &info)) {
    close(fd);
    *error = "the lock file " + DescribePath(lockPath) + " is refused: " + reason;
    return false;
  }
  lock->handle = fd;
  lock->held = false;
  return true;
}

bool TakeNodeLock(NodeLock *lock, std::string *error) {
  // flock rather than fcntl: its lock belongs to the open file, not to the
  // process, so a process that closes some other descriptor of the lock file
  // keeps its lock. Asked for without blocking, again and again until the
  // wait is over: a blocking flock could wait for ever on a stopped process,
  // and a timer signal to end it is no business of a library.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lockWaitMilliseconds);
  long pause = 1000000;  // nanoseconds; doubles up to 50 ms
  for (;;) {
    if (flock(static_cast<int>(lock->handle), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *error = std::string("cannot lock the lock file: ") + strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = DescribeLockWait();
      return false;
    }
    const timespec wait = {0, pause};
    nanosleep(&wait, nullptr);
    pause = std::min(pause * 2, 50000000L);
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
                             JournalMap *journal, std::string *error) {
  *journal = JournalMap{};
  const int fd = OpenBesideNode(journalPath, O_RDWR | (create ? O_CREAT : 0));
  if (fd < 0) {
    if (errno == ENOENT && !create) return JournalStatus::kMissing;
    if (errno == ELOOP) {
      *error = "it is a symbolic link";
      return JournalStatus::kDamaged;
    }
    *error = "cannot open the journal " + DescribePath(journalPath) + ": " + strerror(errno);
    return JournalStatus::kFailed;
  }
  struct stat info;
  JournalStatus status = JournalStatus::kMapped;
  if (const char *refused = RefuseSharedFile(fd, &info)) {
    *error = refused;
    status = JournalStatus::kDamaged;
  } else if (info.st_size == 0 && !create) {
    status = JournalStatus::kMissing;
  } else if (info.st_size == 0) {
    // The space is reserved, not merely promised: on a full file system a
    // file extended with ftruncate maps fine and then faults (SIGBUS) at the
    // first store into a page that the disk cannot hold.
    // Interrupted by a signal (a SIGCHLD from an event command of the
    // monitor that loaded us), it is simply tried again.
    int failure;
    do {
      failure = g_reserveFileSpace(fd, kJournalSize);
    } while (failure == EINTR);
    if (failure != 0) {
      // Left empty, as a journal not yet made.
      static_cast<void>(ftruncate(fd, 0));
      *error = "cannot make the journal " + DescribePath(journalPath) + ": " + strerror(failure);
      status = JournalStatus::kFailed;
    }
  } else if (static_cast<std::uint64_t>(info.st_size) != kJournalSize) {
    *error = "it is not " + std::to_string(kJournalSize) + " bytes long";
    status = JournalStatus::kDamaged;
  }
  if (status == JournalStatus::kMapped) {
    void *mapped = mmap(nullptr, kJournalSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      *error = "cannot map the journal " + DescribePath(journalPath) + ": " + strerror(errno);
      status = JournalStatus::kFailed;
    } else {
      journal->bytes = static_cast<unsigned char *>(mapped);
      journal->handle = fd;
    }
  }
  if (journal->bytes == nullptr) close(fd);
  return status;
}

bool IsJournalWhole(const JournalMap &journal) {
  struct stat info;
  return journal.bytes != nullptr && fstat(static_cast<int>(journal.handle), &info) == 0 &&
         static_cast<std::uint64_t>(info.st_size) == kJournalSize;
}

void UnmapJournalFile(JournalMap *journal) {
  if (journal->bytes != nullptr) munmap(journal->bytes, kJournalSize);
  if (journal->handle >= 0) close(static_cast<int>(journal->handle));
  *journal = JournalMap{};
}

void WhenForked(void (*handler)()) {
  pthread_atfork(nullptr, nullptr, handler);
}

bool WriteNewFile(const std::filesystem::path &path, const std::string &text, bool *exists,
                  std::string *error) {
  *exists = false;
  // O_EXCL makes a new file or fails, also when a link is at that name.
  const int fd = OpenBesideNode(path, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) {
    *exists = errno == EEXIST;
    *error = "cannot write " + DescribePath(path) + ": " + strerror(errno);
    return false;
  }
  std::size_t written = 0;
  int failure = 0;
  while (written < text.size() && failure == 0) {
    const ssize_t done = write(fd, text.data() + written, text.size() - written);
    if (done > 0) {
      written += static_cast<std::size_t>(done);
    } else if (done == 0 || errno != EINTR) {
      failure = done == 0 ? EIO : errno;
    }
  }
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    *error = "cannot write " + DescribePath(path) + ": " + strerror(failure);
    unlink(path.c_str());
    return false;
  }
  return true;
}

bool ReplaceNodeFile(const std::filesystem::path &from, const std::filesystem::path &to,
                     std::string *error) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    *error = "cannot replace " + DescribePath(to) + ": " + strerror(errno);
    return false;
  }
  return true;
}

void PauseSeconds(std::uint32_t seconds) {
  timespec left = {static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

unsigned long GetProcessNumber() {
  return static_cast<unsigned long>(getpid());
}

}  // namespace vantrel
