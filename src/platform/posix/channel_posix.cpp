// The restart channel and the restarter at its far end, on POSIX.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/posix_platform.h"

extern char **environ;

int g_channelReadEnd = -1;

namespace {

pid_t g_restarterPid = -1;
bool g_restarterEnded = false;

}  // namespace

bool OpenChannelPosix(int *readEnd, int *writeEnd) {
  int fds[2];
  // Both ends close on exec; the read end is opened up for the restarter
  // below, so the restarter never holds a write end and sees the end of the
  // channel once the monitor has gone.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  if (fcntl(fds[0], F_SETFD, 0) != 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
#ifdef F_SETPIPE_SZ
  // As small as the system allows (one page on Linux, where 64 KiB is the
  // default): a restarter held up in the node then lets the monitor queue a
  // few hundred requests, not thousands. Where it cannot be changed, the
  // default stays.
  (void)fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE)));
#endif
  *readEnd = fds[0];
  *writeEnd = fds[1];
  g_channelReadEnd = fds[0];
  return true;
}

long WriteChannelPosix(int writeEnd, const void *bytes, std::size_t count) {
  // SIGPIPE keeps its default action, so that a standard output whose reader
  // has gone ends TETHRA as it ends any console program. A write on a
  // channel whose restarter has gone must fail instead: the signal is held
  // off for the write, and the one it raised is taken back before it is let
  // through. One already pending before the write is left as it was.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written;
  do {
    written = write(writeEnd, bytes, count);
  } while (written < 0 && errno == EINTR);
  const int saved = errno;
  if (written < 0 && errno == EPIPE && !wasPending) {
    const struct timespec noWait = {0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return static_cast<long>(written);
}

long ReadChannelPosix(int readEnd, void *bytes, std::size_t count) {
  for (;;) {
    const ssize_t got = read(readEnd, bytes, count);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

void CloseChannelPosix(int end) {
  if (end == g_channelReadEnd) g_channelReadEnd = -1;
  close(end);
}

bool IsOpenDescriptorPosix(int descriptor) {
  return fcntl(descriptor, F_GETFD) != -1;
}

bool OpenReportsPosix(int *readEnd, int *writeEnd) {
  int fds[2];
  // Neither end waits: the monitor reads what is there at each check, and a
  // restarter whose reports nobody reads drops them rather than stop.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  *readEnd = fds[0];
  *writeEnd = fds[1];
  return true;
}

long ReadReportsPosix(int readEnd, void *bytes, std::size_t count) {
  for (;;) {
    const ssize_t got = read(readEnd, bytes, count);
    if (got > 0) return static_cast<long>(got);
    if (got == 0) return -1;  // no writer left
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return -1;
  }
}

bool StartRestarterPosix(const char *argv0, const char *marker, int readEnd, int reportEnd) {
  const std::string number = std::to_string(readEnd);
  char *argv[] = {const_cast<char *>(argv0), const_cast<char *>(marker),
                  const_cast<char *>(number.c_str()), nullptr};
  // This environment, with the report end's number in place of whatever
  // the variable held here.
  const std::string variable = std::string(kRestarterReportsVariable) + "=";
  std::vector<char *> environment;
  for (char **entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, variable.c_str(), variable.size()) != 0) environment.push_back(*entry);
  std::string report;
  if (reportEnd >= 0) {
    report = variable + std::to_string(reportEnd);
    environment.push_back(report.data());
    // Inherited by the restarter alone: the caller closes it once it runs.
    fcntl(reportEnd, F_SETFD, 0);
  }
  environment.push_back(nullptr);
  // The program's own executable, not whatever argument 0 names: argument 0
  // is often a bare name that was found through PATH. "/proc/self/exe" still
  // starts it after an upgrade has replaced the installed file; without /proc
  // (a chroot, some containers) the file is found the way the shell found it.
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environment.data()) != 0) {
    const std::string own = FindOwnExecutable(argv0);
    if (own.empty() ||
        posix_spawn(&pid, own.c_str(), nullptr, nullptr, argv, environment.data()) != 0)
      return false;
  }
  g_restarterPid = pid;
  g_restarterEnded = false;
  return true;
}

bool RestarterHasEndedPosix() {
  if (g_restarterPid < 0 || g_restarterEnded) return true;
  int status;
  const pid_t reaped = waitpid(g_restarterPid, &status, WNOHANG);
  if (reaped == g_restarterPid || (reaped < 0 && errno == ECHILD)) g_restarterEnded = true;
  return g_restarterEnded;
}

void HoldChannelReadEndPosix(int readEnd) {
  g_channelReadEnd = readEnd;
}

void KeepFromCommandsPosix(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFD);
  if (flags >= 0) fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}
