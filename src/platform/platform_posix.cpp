// POSIX implementation of the platform layer.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

extern char **environ;

namespace {

pid_t g_restarterPid = -1;
bool g_restarterEnded = false;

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
  *readEnd = fds[0];
  *writeEnd = fds[1];
  return true;
}

long WriteChannelPosix(int writeEnd, const void *bytes, std::size_t count) {
  for (;;) {
    const ssize_t written = write(writeEnd, bytes, count);
    if (written >= 0 || errno != EINTR) return static_cast<long>(written);
  }
}

long ReadChannelPosix(int readEnd, void *bytes, std::size_t count) {
  for (;;) {
    const ssize_t got = read(readEnd, bytes, count);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

void CloseChannelPosix(int end) {
  close(end);
}

bool IsOpenDescriptorPosix(int descriptor) {
  return fcntl(descriptor, F_GETFD) != -1;
}

bool StartRestarterPosix(const char *argv0, const char *marker, int readEnd) {
  const std::string number = std::to_string(readEnd);
  char *argv[] = {const_cast<char *>(argv0), const_cast<char *>(marker),
                  const_cast<char *>(number.c_str()), nullptr};
  // The program's own executable, not whatever argument 0 names: argument 0
  // is often a bare name that was found through PATH.
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return false;
  g_restarterPid = pid;
  g_restarterEnded = false;
  // A write on a channel whose reader has gone must fail, not end the
  // monitor. Set after the start, so the restarter keeps the default.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

bool RestarterHasEndedPosix() {
  if (g_restarterPid < 0 || g_restarterEnded) return true;
  int status;
  const pid_t reaped = waitpid(g_restarterPid, &status, WNOHANG);
  if (reaped == g_restarterPid || (reaped < 0 && errno == ECHILD)) g_restarterEnded = true;
  return g_restarterEnded;
}

std::int64_t NowPosix() {
  return static_cast<std::int64_t>(time(nullptr));
}

bool ToLocalTimePosix(std::int64_t seconds, LocalTime *local) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm parts;
  if (localtime_r(&when, &parts) == nullptr) return false;
  *local = LocalTimeFromParts(parts);
  return true;
}

void SleepMillisecondsPosix(std::uint32_t milliseconds) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(milliseconds / 1000u);
  left.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void BeepPosix(unsigned /*frequency*/, unsigned milliseconds) {
  // The terminal bell on the controlling terminal, when there is one; the
  // bell has no pitch, and standard output never gets the byte.
  const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    const char bell = '\a';
    (void)!write(tty, &bell, 1);
    close(tty);
  }
  SleepMillisecondsPosix(milliseconds);
}

// There is no node software on POSIX: the default node library is the
// simulated node's, beside the program in a build folder, or in the
// program's own library folder of an installed tree (bin/../lib/tethra).
constexpr char kSimulatedNodeLibrary[] = "libvantrel-node.so";
constexpr char kInstalledLibraryFolder[] = "/../lib/tethra/";

// The folder of the running executable, or "" when it cannot be told.
std::string OwnExecutableFolder() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::string();
  path.resize(static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsRegularFile(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string DefaultNodeLibrary() {
  const std::string folder = OwnExecutableFolder();
  const std::string beside = folder + "/" + kSimulatedNodeLibrary;
  if (IsRegularFile(beside)) return beside;
  return folder + kInstalledLibraryFolder + kSimulatedNodeLibrary;
}

bool LoadNodeLibraryPosix(NodeCall *entry, NodeLibraryFailure *failure) {
  const char *named = getenv("TETHRA_NODE_LIBRARY");
  failure->library = named != nullptr && *named != '\0' ? named : DefaultNodeLibrary();
  // Everything resolved now, so that a library with a missing symbol is
  // refused here and not at its first verb.
  void *library = dlopen(failure->library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char *reason = dlerror();
    failure->reason = reason != nullptr ? reason : "unknown error";
    return false;
  }
  dlerror();
  void *symbol = dlsym(library, "WinVTL");
  if (symbol == nullptr) {
    const char *reason = dlerror();
    failure->reason = reason != nullptr ? reason : "WinVTL is null";
    failure->entryMissing = true;
    dlclose(library);
    return false;
  }
  // The library stays loaded for the life of the process.
  *entry = reinterpret_cast<NodeCall>(symbol);
  return true;
}

void ExitPosix(int status) {
  std::exit(status);
}

}  // namespace

Platform RealPlatform() {
  Platform p;
  p.OpenChannel = OpenChannelPosix;
  p.WriteChannel = WriteChannelPosix;
  p.ReadChannel = ReadChannelPosix;
  p.CloseChannel = CloseChannelPosix;
  p.IsOpenDescriptor = IsOpenDescriptorPosix;
  p.StartRestarter = StartRestarterPosix;
  p.RestarterHasEnded = RestarterHasEndedPosix;
  p.Now = NowPosix;
  p.ToLocalTime = ToLocalTimePosix;
  p.SleepMilliseconds = SleepMillisecondsPosix;
  p.Beep = BeepPosix;
  p.LoadNodeLibrary = LoadNodeLibraryPosix;
  p.Exit = ExitPosix;
  return p;
}
