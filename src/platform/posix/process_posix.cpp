// This process on POSIX: its ids, its standard descriptors, its environment
// and its end.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/posix/posix_platform.h"

namespace {

// Whether standard output goes to a pipe, or to a socket that carries a
// stream: those whose far end can go while TETHRA still writes.
bool OutputIsPipeOrStream() {
  struct stat info;
  if (fstat(STDOUT_FILENO, &info) != 0) return false;
  if (S_ISFIFO(info.st_mode)) return true;
  if (!S_ISSOCK(info.st_mode)) return false;
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
         (type == SOCK_STREAM || type == SOCK_SEQPACKET);
}

}  // namespace

void EndIfOutputGonePosix() {
  // A pipe whose reader has gone reports an error to poll without a byte
  // being written, and a stream socket whose peer has closed reports a
  // hang-up: a monitor with nothing to say still ends within a check. A peer
  // that only shut down its own sending (as the systemd journal does) is
  // still there to read.
  if (!OutputIsPipeOrStream()) return;
  struct pollfd output = {STDOUT_FILENO, POLLOUT, 0};
  if (poll(&output, 1, 0) != 1 || (output.revents & (POLLERR | POLLHUP)) == 0) return;
  // Ends as the next write on it would.
  signal(SIGPIPE, SIG_DFL);
  raise(SIGPIPE);
}

void SetUpSignalsPosix() {
  // A process that runs for months trusts no mask or action that it
  // inherited for the signals it relies on: a SIGPIPE blocked or ignored by
  // a careless parent would leave it writing for ever to an output nobody
  // reads, a blocked or ignored SIGTERM would make it deaf to a stop.
  sigset_t relied;
  sigemptyset(&relied);
  for (int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&relied, number);
  // Ignoring a signal drops it where it is pending: a SIGPIPE raised in the
  // parent must not end this process the moment it is unblocked.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGPIPE, SIG_DFL);
  // Its own children are waited for: ignored, SIGCHLD would reap them
  // behind its back.
  signal(SIGCHLD, SIG_DFL);
  // A stop is always heard, whatever the parent ignored for itself. SIGHUP
  // and SIGINT ignored stay ignored: nohup, and a script's background job,
  // ask for that.
  signal(SIGTERM, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &relied, nullptr);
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

void RemoveEnvironmentVariable(const char *name) {
  unsetenv(name);
}

std::string ReadEnvironmentText(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}
