// This process on POSIX: its ids, its standard descriptors, its environment
// and its end.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/posix/posix_platform.h"

void EndIfOutputGonePosix() {
  // A pipe whose reader has gone reports an error to poll without a byte
  // being written: a monitor with nothing to say still ends within a check.
  struct stat info;
  if (fstat(STDOUT_FILENO, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  struct pollfd output = {STDOUT_FILENO, POLLOUT, 0};
  if (poll(&output, 1, 0) != 1 || (output.revents & POLLERR) == 0) return;
  // Ends as the next write on it would.
  signal(SIGPIPE, SIG_DFL);
  raise(SIGPIPE);
}

long ProcessIdPosix() {
  return static_cast<long>(getpid());
}

void ExitPosix(int status) {
  std::exit(status);
}

void OpenMissingStandardDescriptorsPosix() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are open by now, so the lowest free one is this.
    int opened = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
    // Without a null device the number is still taken: every read and write
    // on a directory fails, and none raises a signal.
    if (opened < 0) opened = open("/", O_RDONLY | O_DIRECTORY);
    if (opened >= 0 && opened != descriptor) {
      dup2(opened, descriptor);
      close(opened);
    }
  }
}

long ParentProcessIdPosix() {
  return static_cast<long>(getppid());
}

std::string ReadEnvironmentText(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}
