// POSIX implementation of the platform layer.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/entry_call.h"
#include "platform/platform.h"

extern char **environ;

namespace {

pid_t g_restarterPid = -1;
bool g_restarterEnded = false;
// The restart channel's read end while this process holds it, so that no
// command started here inherits it; -1 otherwise.
int g_channelReadEnd = -1;

// The commands started by StartCommand that have not been reaped yet; 0 marks
// a free slot. Changed by the SIGCHLD handler, and elsewhere only while
// SIGCHLD is blocked.
constexpr int kCommandSlots = 16;
volatile pid_t g_commandPids[kCommandSlots];
bool g_reaperInstalled = false;

// Reaps each started command that has ended; only their own process ids are
// waited for, so the restarter's end stays for RestarterHasEnded to see.
// Safe in a signal handler.
void ReapCommands() {
  for (int i = 0; i < kCommandSlots; ++i) {
    const pid_t pid = g_commandPids[i];
    if (pid <= 0) continue;
    int status;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno == ECHILD)) g_commandPids[i] = 0;
  }
}

void OnChildEnded(int) {
  const int saved = errno;
  ReapCommands();
  errno = saved;
}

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

bool StartRestarterPosix(const char *argv0, const char *marker, int readEnd) {
  const std::string number = std::to_string(readEnd);
  char *argv[] = {const_cast<char *>(argv0), const_cast<char *>(marker),
                  const_cast<char *>(number.c_str()), nullptr};
  // The program's own executable, not whatever argument 0 names: argument 0
  // is often a bare name that was found through PATH. "/proc/self/exe" still
  // starts it after an upgrade has replaced the installed file; without /proc
  // (a chroot, some containers) the file is found the way the shell found it.
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
    const std::string own = FindOwnExecutable(argv0);
    if (own.empty() || posix_spawn(&pid, own.c_str(), nullptr, nullptr, argv, environ) != 0)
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

bool SetUpCommandSpawn(posix_spawn_file_actions_t *actions, posix_spawnattr_t *attributes) {
  if (posix_spawn_file_actions_init(actions) != 0) return false;
  if (posix_spawnattr_init(attributes) != 0) {
    posix_spawn_file_actions_destroy(actions);
    return false;
  }
  // The command starts with no signal blocked and with the default action for
  // the signals that this process blocks or ignores.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  // A session of its own: no job-control signal that the terminal sends for
  // the command (SIGTTIN, SIGTTOU, SIGTSTP) reaches TETHRA's process group,
  // and a Ctrl+C typed for TETHRA does not cut an alert short. Standard input
  // is the null device, so that no command waits on the terminal or takes
  // the operator's keystrokes; standard output and error stay TETHRA's.
  bool ready = posix_spawnattr_setsigmask(attributes, &none) == 0 &&
               posix_spawnattr_setsigdefault(attributes, &defaults) == 0 &&
               posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETSID) == 0 &&
               posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) == 0;
  if (ready && g_channelReadEnd >= 0)
    ready = posix_spawn_file_actions_addclose(actions, g_channelReadEnd) == 0;
  if (!ready) {
    posix_spawn_file_actions_destroy(actions);
    posix_spawnattr_destroy(attributes);
  }
  return ready;
}

// This process's environment without the variables that `variables` sets,
// then `variables`.
std::vector<char *> CommandEnvironment(const char *const *variables, int count) {
  std::vector<char *> environment;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    bool replaced = false;
    for (int k = 0; k < count && !replaced; ++k) {
      const char *equals = std::strchr(variables[k], '=');
      const std::size_t length = equals != nullptr
                                     ? static_cast<std::size_t>(equals - variables[k]) + 1
                                     : std::strlen(variables[k]);
      replaced = std::strncmp(*entry, variables[k], length) == 0;
    }
    if (!replaced) environment.push_back(*entry);
  }
  for (int k = 0; k < count; ++k) environment.push_back(const_cast<char *>(variables[k]));
  environment.push_back(nullptr);
  return environment;
}

CommandStart StartCommandPosix(const char *command, const char *const *variables, int count,
                               int limit) {
  sigset_t childEnded;
  sigemptyset(&childEnded);
  sigaddset(&childEnded, SIGCHLD);
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &childEnded, &saved);
  if (!g_reaperInstalled) {
    // Commands are reaped as they end, whatever the monitor is doing.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnChildEnded;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    g_reaperInstalled = sigaction(SIGCHLD, &action, nullptr) == 0;
  }
  ReapCommands();
  int running = 0;
  int freeSlot = -1;
  for (int i = 0; i < kCommandSlots; ++i) {
    if (g_commandPids[i] > 0)
      ++running;
    else if (freeSlot < 0)
      freeSlot = i;
  }
  CommandStart result = kCommandBusy;
  if (running < limit && freeSlot >= 0) {
    result = kCommandFailed;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (SetUpCommandSpawn(&actions, &attributes)) {
      std::vector<char *> environment = CommandEnvironment(variables, count);
      char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                      const_cast<char *>(command), nullptr};
      pid_t pid;
      if (posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environment.data()) == 0) {
        g_commandPids[freeSlot] = pid;
        result = kCommandStarted;
      }
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
    }
  }
  // A command that has already ended is reaped as SIGCHLD comes in here.
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return result;
}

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

std::int64_t NowPosix() {
  return static_cast<std::int64_t>(time(nullptr));
}

bool ToLocalTimePosix(std::int64_t seconds, LocalTime *local) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm parts;
  if (localtime_r(&when, &parts) == nullptr) return false;
  *local = LocalTimeFromParts(parts);
  local->utcOffsetMinutes = static_cast<int>(parts.tm_gmtoff / 60);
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
  // bell has no pitch, and standard output never gets the byte. A background
  // job that writes on a terminal with tostop set is stopped by SIGTTOU, and
  // would watch nothing from then on: the bell rings only from the
  // terminal's foreground process group, with SIGTTOU held off in case the
  // terminal changes hands in between, and never waits for the terminal.
  const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty >= 0) {
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &previous);
    if (tcgetpgrp(tty) == getpgrp()) {
      const char bell = '\a';
      (void)!write(tty, &bell, 1);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    close(tty);
  }
  SleepMillisecondsPosix(milliseconds);
}

// There is no node software on POSIX: the default node library is the
// simulated node's, beside the program in a build folder, or in the
// program's own library folder of an installed tree (bin/../lib/tethra).
constexpr char kSimulatedNodeLibrary[] = "libvantrel-node.so";
constexpr char kInstalledLibraryFolder[] = "/../lib/tethra/";

bool IsRegularFile(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The default node library's path; "" when the running executable, and so
// the library's folder, cannot be found.
std::string DefaultNodeLibrary(const char *argv0) {
  const std::string own = FindOwnExecutable(argv0);
  const std::size_t slash = own.rfind('/');
  if (slash == std::string::npos) return std::string();
  const std::string folder = own.substr(0, slash);
  const std::string beside = folder + "/" + kSimulatedNodeLibrary;
  if (IsRegularFile(beside)) return beside;
  return folder + kInstalledLibraryFolder + kSimulatedNodeLibrary;
}

bool LoadNodeLibraryPosix(const char *argv0, NodeCall *entry, NodeLibraryFailure *failure) {
  const char *named = getenv("TETHRA_NODE_LIBRARY");
  failure->library = named != nullptr && *named != '\0' ? named : DefaultNodeLibrary(argv0);
  if (failure->library.empty()) {
    // Never a library of that name from wherever TETHRA was started.
    failure->library = kSimulatedNodeLibrary;
    failure->reason = "the folder of the running program cannot be found";
    return false;
  }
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
  // The library stays loaded for the life of the process. A 32-bit library
  // may have been built with either calling convention: the shared thunk
  // calls it with the stack kept right.
  g_loadedEntryPoint = reinterpret_cast<EntryAddress>(symbol);
  *entry = CallLoadedEntryPoint;
  return true;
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

bool IsExecutableFile(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// `name` in `directory`, which is taken relative to `currentDirectory`.
std::string PathIn(const char *currentDirectory, const std::string &directory, const char *name) {
  std::string path;
  if (directory.empty() || directory[0] != '/') {
    path = currentDirectory != nullptr ? currentDirectory : "";
    if (!path.empty() && path.back() != '/') path += '/';
  }
  path += directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

std::string ReadSymbolicLink(const char *link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = readlink(link, target.data(), target.size());
    if (length < 0) return std::string();
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The path with every symbolic link resolved, so that the folder is the real
// program's and not a link's; the path as it is when it cannot be resolved.
std::string ResolveLinks(const std::string &path) {
  char *resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string real(resolved);
  std::free(resolved);
  return real;
}

std::string CurrentDirectory() {
  std::string directory(256, '\0');
  for (;;) {
    if (getcwd(directory.data(), directory.size()) != nullptr) {
      directory.resize(std::strlen(directory.c_str()));
      return directory;
    }
    if (errno != ERANGE) return std::string();
    directory.resize(directory.size() * 2);
  }
}

long ParentProcessIdPosix() {
  return static_cast<long>(getppid());
}

void HoldChannelReadEndPosix(int readEnd) {
  g_channelReadEnd = readEnd;
}

// The node-call watchdog. The thread waits for an armed deadline on the
// monotonic clock; when a call outlives it, the thread writes the prepared
// line, starts the prepared command and ends the process. That path touches
// only what PrepareNodeWatchdog made ready: no allocation (posix_spawn takes
// its child's stack from mmap, not from the heap), no lock that the stuck
// call could hold, and _exit, which runs no exit handler.
struct NodeWatchdog {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed;
  bool started = false;
  bool armed = false;
  bool expired = false;
  timespec deadline = {0, 0};
  // What the expiry does, made ready by PrepareNodeWatchdog.
  std::string line;
  bool runsCommand = false;
  std::string command;
  std::vector<std::string> variables;
  std::vector<char *> environment;
  char *argv[4] = {nullptr, nullptr, nullptr, nullptr};
  bool spawnReady = false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};
NodeWatchdog g_watchdog;

bool IsPast(const timespec &deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

[[noreturn]] void ExpireNodeCall() {
  const char *at = g_watchdog.line.data();
  std::size_t left = g_watchdog.line.size();
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  if (g_watchdog.runsCommand && g_watchdog.spawnReady) {
    pid_t pid;
    (void)posix_spawn(&pid, "/bin/sh", &g_watchdog.actions, &g_watchdog.attributes, g_watchdog.argv,
                      g_watchdog.environment.data());
  }
  _exit(1);
}

void *WatchNodeCalls(void *) {
  pthread_mutex_lock(&g_watchdog.mutex);
  for (;;) {
    while (!g_watchdog.armed) pthread_cond_wait(&g_watchdog.changed, &g_watchdog.mutex);
    // The deadline read afresh at every turn: the call may have returned
    // and the next one been armed while this thread slept.
    pthread_cond_timedwait(&g_watchdog.changed, &g_watchdog.mutex, &g_watchdog.deadline);
    if (g_watchdog.armed && IsPast(g_watchdog.deadline)) break;
  }
  g_watchdog.expired = true;
  pthread_mutex_unlock(&g_watchdog.mutex);
  ExpireNodeCall();
}

bool StartNodeWatchdog() {
  pthread_condattr_t conditionAttributes;
  if (pthread_condattr_init(&conditionAttributes) != 0) return false;
  // A clock set back or forward moves no deadline.
  const bool ready = pthread_condattr_setclock(&conditionAttributes, CLOCK_MONOTONIC) == 0 &&
                     pthread_cond_init(&g_watchdog.changed, &conditionAttributes) == 0;
  pthread_condattr_destroy(&conditionAttributes);
  if (!ready) return false;
  // Signals stay with the main thread: the watchdog blocks them all.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, WatchNodeCalls, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (!started) {
    pthread_cond_destroy(&g_watchdog.changed);
    return false;
  }
  pthread_detach(thread);
  return true;
}

void PrepareNodeWatchdogPosix(const char *line, const char *command, const char *const *variables,
                              int count) {
  g_watchdog.line = line != nullptr ? line : "";
  g_watchdog.runsCommand = command != nullptr && *command != '\0';
  if (!g_watchdog.runsCommand) return;
  g_watchdog.command = command;
  g_watchdog.variables.assign(variables, variables + count);
  std::vector<const char *> texts;
  for (const std::string &text : g_watchdog.variables) texts.push_back(text.c_str());
  g_watchdog.environment = CommandEnvironment(texts.data(), count);
  g_watchdog.argv[0] = const_cast<char *>("sh");
  g_watchdog.argv[1] = const_cast<char *>("-c");
  g_watchdog.argv[2] = g_watchdog.command.data();
  if (!g_watchdog.spawnReady) {
    // As for every event command: no end of the channel, signals at their
    // defaults, standard input from the null device and a session of its own.
    g_watchdog.spawnReady = SetUpCommandSpawn(&g_watchdog.actions, &g_watchdog.attributes);
  }
}

bool ArmNodeWatchdogPosix(std::int32_t seconds) {
  if (!g_watchdog.started) {
    g_watchdog.started = StartNodeWatchdog();
    if (!g_watchdog.started) return false;
  }
  pthread_mutex_lock(&g_watchdog.mutex);
  clock_gettime(CLOCK_MONOTONIC, &g_watchdog.deadline);
  // Where time_t has 32 bits, the largest bound would wrap into the past.
  constexpr time_t kLatest = std::numeric_limits<time_t>::max();
  if (g_watchdog.deadline.tv_sec > kLatest - seconds)
    g_watchdog.deadline.tv_sec = kLatest;
  else
    g_watchdog.deadline.tv_sec += seconds;
  g_watchdog.armed = true;
  pthread_cond_signal(&g_watchdog.changed);
  pthread_mutex_unlock(&g_watchdog.mutex);
  return true;
}

void DisarmNodeWatchdogPosix() {
  if (!g_watchdog.started) return;
  pthread_mutex_lock(&g_watchdog.mutex);
  const bool expired = g_watchdog.expired;
  g_watchdog.armed = false;
  pthread_mutex_unlock(&g_watchdog.mutex);
  // Too late: the watchdog is ending the process, and nothing of this call
  // may be acted on.
  while (expired) pause();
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
  p.StartCommand = StartCommandPosix;
  p.EndIfOutputGone = EndIfOutputGonePosix;
  p.ProcessId = ProcessIdPosix;
  p.Now = NowPosix;
  p.ToLocalTime = ToLocalTimePosix;
  p.SleepMilliseconds = SleepMillisecondsPosix;
  p.Beep = BeepPosix;
  p.LoadNodeLibrary = LoadNodeLibraryPosix;
  p.Exit = ExitPosix;
  p.OpenMissingStandardDescriptors = OpenMissingStandardDescriptorsPosix;
  p.ParentProcessId = ParentProcessIdPosix;
  p.HoldChannelReadEnd = HoldChannelReadEndPosix;
  p.PrepareNodeWatchdog = PrepareNodeWatchdogPosix;
  p.ArmNodeWatchdog = ArmNodeWatchdogPosix;
  p.DisarmNodeWatchdog = DisarmNodeWatchdogPosix;
  return p;
}

std::string FindOwnExecutable(const char *argv0, const char *pathValue,
                              const char *currentDirectory, const char *selfLink) {
  if (selfLink != nullptr) {
    const std::string target = ReadSymbolicLink(selfLink);
    if (!target.empty()) return target;
  }
  if (argv0 == nullptr || *argv0 == '\0') return std::string();
  if (std::strchr(argv0, '/') != nullptr) {
    const std::string path =
        argv0[0] == '/' ? std::string(argv0) : PathIn(currentDirectory, "", argv0);
    return IsExecutableFile(path) ? ResolveLinks(path) : std::string();
  }
  if (pathValue == nullptr) return std::string();
  // An empty entry is the current directory, as for the shell.
  const char *entry = pathValue;
  for (;;) {
    const char *end = std::strchr(entry, ':');
    const std::string directory =
        end != nullptr ? std::string(entry, static_cast<std::size_t>(end - entry)) : entry;
    const std::string path = PathIn(currentDirectory, directory, argv0);
    if (IsExecutableFile(path)) return ResolveLinks(path);
    if (end == nullptr) return std::string();
    entry = end + 1;
  }
}

std::string FindOwnExecutable(const char *argv0) {
  const std::string directory = CurrentDirectory();
  return FindOwnExecutable(argv0, std::getenv("PATH"),
                           directory.empty() ? nullptr : directory.c_str(), "/proc/self/exe");
}

std::string ReadEnvironmentText(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}
