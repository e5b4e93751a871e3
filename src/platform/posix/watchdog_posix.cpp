// The watchdog on node calls, on POSIX.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/call_watch.h"
#include "platform/event_time.h"
#include "platform/posix/posix_platform.h"

namespace {

// How long after a call's expiry the process is killed whatever the expiry
// is doing, seconds: the command's start and the line cannot hold it longer
// (an exec from a file system that has stalled, a line to a regular file on
// one).
constexpr time_t kLastResortSeconds = 5;

// How the expiry's line goes out without waiting for room.
enum class LineWay {
  kDescriptor,  // write on lineDescriptor, opened non-blocking
  kSend,        // standard error is a socket: a send that does not wait
  kPlainWrite,  // a regular file or the like: a write, which waits for no reader
  kPoll,        // a pipe or terminal that could not be opened again: a look, then a write
};

// The node-call watchdog. A call is a sequence number and the watchdog's
// tick that it read, in atomics (CallWatch): arming and disarming make no
// system call, and wake the thread only when it has parked. The thread wakes
// once a second while calls go out, and when the bound of a call it saw
// runs out; it parks on the call state's futex once a second has passed
// without a call. At each wake it publishes a tick and looks at the call;
// when a call has outlived its bound, it arms the last resort, fills in the
// second it acts in, starts the prepared command, writes the prepared line
// if there is room for it, and ends the process. That path touches only what
// StartNodeWatchdog and PrepareNodeWatchdog made ready: no allocation
// (posix_spawn takes its child's stack from mmap, not from the heap), no lock
// that the stuck call could hold, nothing that waits without a bound, and
// _exit, which runs no exit handler. Without its last resort (a timer the
// system would not make), it does only what cannot wait: no command, and the
// line only where a write cannot wait.
struct NodeWatchdog {
  std::atomic<bool> running{false};
  NodeCallWatch watch;
  // What the expiry does, made ready by PrepareNodeWatchdog.
  std::string line;
  bool runsCommand = false;
  std::string command;
  std::vector<std::string> variables;
  std::vector<char *> environment;
  // Which of `variables` is TETHRA_TIME, whose time is filled in at expiry;
  // variables.size(): none.
  std::size_t timeVariable = 0;
  char *argv[4] = {nullptr, nullptr, nullptr, nullptr};
  bool spawnReady = false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Made ready by StartNodeWatchdog.
  LineWay lineWay = LineWay::kPoll;
  int lineDescriptor = -1;
  bool lastResortReady = false;
  timer_t lastResort;
};
NodeWatchdog g_watchdog;

std::int64_t NanosecondsOf(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The watchdog's own clock, the precise one in whole nanoseconds, which
// never lags behind the time: a bound measured on it is never short.
std::int64_t MonotonicNanoseconds() {
  return NanosecondsOf(CLOCK_MONOTONIC);
}

std::int64_t CalendarSeconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

timespec TimespecOf(std::int64_t nanoseconds) {
  timespec at;
  at.tv_sec = SecondsWithoutWrapping<time_t>(nanoseconds);
  at.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  return at;
}

void YieldMillisecond() {
  const timespec millisecond = {0, 1000000};
  nanosleep(&millisecond, nullptr);
}

void Park() {
  for (;;) pause();
}

void Settle(std::int64_t nanoseconds) {
  timespec length = TimespecOf(nanoseconds);
  while (nanosleep(&length, &length) == -1 && errno == EINTR) {
  }
}

void SleepUntilNanoseconds(std::int64_t nanoseconds) {
  const timespec until = TimespecOf(nanoseconds);
  // A clock set back or forward moves no deadline.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// The futex word that the watchdog parks on: the call's state.
std::uint32_t *ParkWord() {
  return reinterpret_cast<std::uint32_t *>(&g_watchdog.watch.calls.state);
}

// Sleeps while the call's state is `state`, without a timeout, until a call
// wakes it; where the system has no futex, a tick.
void ParkWhile(std::uint32_t state) {
#ifdef __linux__
  syscall(SYS_futex, ParkWord(), FUTEX_WAIT_PRIVATE, state, nullptr, nullptr, 0);
#else
  (void)state;
  SleepUntilNanoseconds(MonotonicNanoseconds() + kTickNanoseconds);
#endif
}

// Wakes the parked watchdog: the first call after it parked calls it.
void WakeWatchdog() {
#ifdef __linux__
  syscall(SYS_futex, ParkWord(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#endif
}

// Chooses how the line goes out. Standard error is shared with the
// restarter and the event commands, so its own description is never made
// non-blocking: a pipe or terminal is opened a second time, non-blocking,
// for this process alone.
void PrepareLineWay() {
  struct stat error;
  if (fstat(STDERR_FILENO, &error) != 0) {
    g_watchdog.lineWay = LineWay::kPoll;
  } else if (S_ISSOCK(error.st_mode)) {
    g_watchdog.lineWay = LineWay::kSend;
  } else if (S_ISFIFO(error.st_mode) || S_ISCHR(error.st_mode)) {
    g_watchdog.lineDescriptor =
        open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    g_watchdog.lineWay = g_watchdog.lineDescriptor >= 0 ? LineWay::kDescriptor : LineWay::kPoll;
  } else {
    g_watchdog.lineWay = LineWay::kPlainWrite;
  }
}

// Writes the prepared line on standard error in one piece if there is room
// for it now, else not at all: a pipe with room takes a line this short
// whole, since it is far below PIPE_BUF. Without `mayWait`, only where the
// write cannot wait at all.
void WriteLineIfThereIsRoom(bool mayWait) {
  const char *text = g_watchdog.line.data();
  const std::size_t size = g_watchdog.line.size();
  if (size == 0) return;
  if (!mayWait && g_watchdog.lineWay != LineWay::kDescriptor &&
      g_watchdog.lineWay != LineWay::kSend)
    return;
  switch (g_watchdog.lineWay) {
    case LineWay::kDescriptor:
      (void)!write(g_watchdog.lineDescriptor, text, size);
      return;
    case LineWay::kSend:
      (void)!send(STDERR_FILENO, text, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      return;
    case LineWay::kPlainWrite:
      (void)!write(STDERR_FILENO, text, size);
      return;
    case LineWay::kPoll: {
      // Another writer may fill the pipe between the look and the write:
      // then the last resort ends the process.
      struct pollfd error = {STDERR_FILENO, POLLOUT, 0};
      if (poll(&error, 1, 0) == 1 && (error.revents & POLLOUT) != 0)
        (void)!write(STDERR_FILENO, text, size);
      return;
    }
  }
}

// A timer that kills the process, made once: armed at expiry, it ends the
// process whatever the rest of the expiry waits for. A system that will not
// make one (a limit on pending signals of 0) is told once: the expiry then
// does only what cannot wait.
void PrepareLastResort() {
  if (g_watchdog.lastResortReady) return;
  struct sigevent killing = {};
  killing.sigev_notify = SIGEV_SIGNAL;
  killing.sigev_signo = SIGKILL;
  g_watchdog.lastResortReady = timer_create(CLOCK_MONOTONIC, &killing, &g_watchdog.lastResort) == 0;
  if (!g_watchdog.lastResortReady)
    std::fprintf(stderr,
                 "TETHRA could not make the timer that ends it should its end stall (%s): a node "
                 "call past its bound ends TETHRA at once, without the exiting event's command\n",
                 std::strerror(errno));
}

[[noreturn]] void ExpireNodeCall() {
  if (!g_watchdog.lastResortReady) {
    WriteLineIfThereIsRoom(false);
    _exit(1);
  }
  const struct itimerspec after = {{0, 0}, {kLastResortSeconds, 0}};
  timer_settime(g_watchdog.lastResort, 0, &after, nullptr);
  // The alert first: a slow standard error must not hold it up. Its time is
  // the second the watchdog acts in.
  if (g_watchdog.runsCommand && g_watchdog.spawnReady) {
    if (g_watchdog.timeVariable < g_watchdog.variables.size()) {
      std::string &time = g_watchdog.variables[g_watchdog.timeVariable];
      const std::size_t name = std::strlen("TETHRA_TIME=");
      RewriteEventTime(time.data() + name, time.size() - name, CalendarSeconds());
    }
    pid_t pid;
    (void)posix_spawn(&pid, "/bin/sh", &g_watchdog.actions, &g_watchdog.attributes, g_watchdog.argv,
                      g_watchdog.environment.data());
  }
  WriteLineIfThereIsRoom(true);
  _exit(1);
}

void *WatchNodeCalls(void *) {
  // Named, so that `ps -L` and /proc tell it from the main thread, and from
  // threads of an emulator's own (qemu-user adds one to every process).
  prctl(PR_SET_NAME, "tethra watchdog", 0, 0, 0);
  CallWatch &calls = g_watchdog.watch.calls;
  PublishCallTick(calls, CalendarSeconds());
  g_watchdog.running.store(true);
  for (;;) {
    const WatchStep step = LookAtCalls(calls, MonotonicNanoseconds, PassThreadBarrier, Settle);
    if (step.takeCall) ExpireNodeCall();
    if (step.wakeAt == kNoWake) {
      ParkWhile(step.parkedOn);
      calls.attention.fetch_and(~kWatchdogParked, std::memory_order_relaxed);
    } else {
      SleepUntilNanoseconds(step.wakeAt);
    }
    PublishCallTick(calls, CalendarSeconds());
  }
}

}  // namespace

bool PrepareThreadBarrier() {
#ifdef __linux__
  // Private and expedited: only this process's threads, each interrupted
  // where it runs, none that sleeps woken.
  const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
  return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
         syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
#else
  return false;
#endif
}

bool PassThreadBarrier() {
#ifdef __linux__
  return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0;
#else
  return false;
#endif
}

NodeCallWatch *StartNodeWatchdogPosix(std::int32_t seconds) {
  if (g_watchdog.running.load()) return &g_watchdog.watch;
  g_watchdog.watch.calls.bound.store(static_cast<std::int64_t>(seconds) * 1'000'000'000);
  g_watchdog.watch.wake = WakeWatchdog;
  g_watchdog.watch.yield = YieldMillisecond;
  g_watchdog.watch.park = Park;
  g_watchdog.watch.calls.attention.store(PrepareThreadBarrier() ? 0 : kCallerFences);
  PrepareLineWay();
  PrepareLastResort();
  // Signals stay with the main thread: the watchdog blocks them all.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  pthread_t thread;
  const bool started = pthread_create(&thread, nullptr, WatchNodeCalls, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (!started) return nullptr;
  pthread_detach(thread);
  // Running, with its first tick out, before the first call: a thread made
  // while a call holds the loader's lock (a library that loads another on
  // its first call) could not start until that call returned.
  while (!g_watchdog.running.load()) sched_yield();
  return &g_watchdog.watch;
}

void PrepareNodeWatchdogPosix(const char *line, const char *command, const char *const *variables,
                              int count) {
  g_watchdog.line = line != nullptr ? line : "";
  g_watchdog.runsCommand = command != nullptr && *command != '\0';
  if (!g_watchdog.runsCommand) return;
  g_watchdog.command = command;
  g_watchdog.variables.assign(variables, variables + count);
  g_watchdog.timeVariable = g_watchdog.variables.size();
  for (std::size_t k = 0; k < g_watchdog.variables.size(); ++k)
    if (g_watchdog.variables[k].rfind("TETHRA_TIME=", 0) == 0) g_watchdog.timeVariable = k;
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
