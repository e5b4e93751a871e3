// The watchdog on node calls, on POSIX.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/membarrier.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <string>
#include <vector>

#include "platform/call_watch.h"
#include "platform/posix/posix_platform.h"

namespace {

// How long the expiry waits for room on standard error, milliseconds: a
// reader that has stalled must not keep the process from ending.
constexpr int kLineWaitMilliseconds = 2000;

// The node-call watchdog. A call is a sequence number and a deadline in
// atomics (CallWatch): arming and disarming make no system call and wake
// nothing. The thread sleeps until the deadline of the call it saw last, or
// one bound when none was under way, and looks again; when a call has
// outlived its bound, it writes the prepared line, starts the prepared
// command and ends the process. That path touches only what
// PrepareNodeWatchdog made ready: no allocation (posix_spawn takes its
// child's stack from mmap, not from the heap), no lock that the stuck call
// could hold, and _exit, which runs no exit handler.
struct NodeWatchdog {
  std::atomic<bool> running{false};
  NodeCallWatch watch;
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

std::int64_t MillisecondsOf(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The watchdog's own clock, the precise one: the coarse clock of a call's
// start, with its lag added, is never ahead of it.
std::int64_t MonotonicMilliseconds() {
  return MillisecondsOf(CLOCK_MONOTONIC);
}

void YieldMillisecond() {
  const timespec millisecond = {0, 1000000};
  nanosleep(&millisecond, nullptr);
}

void Park() {
  for (;;) pause();
}

// The barrier that every thread of the process passes (membarrier, private
// and expedited, registered at start); a plain fence where the system has
// none, and then the caller fences too.
void SerializeThreads() {
#ifdef __linux__
  if (!g_watchdog.watch.calls.callerFences) {
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0);
    return;
  }
#endif
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// True when SerializeThreads can make every thread pass a barrier.
bool CanSerializeThreads() {
#ifdef __linux__
  const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
  return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
         syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
#else
  return false;
#endif
}

void SleepUntil(std::int64_t milliseconds) {
  timespec until;
  until.tv_sec = SecondsWithoutWrapping<time_t>(milliseconds);
  until.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // A clock set back or forward moves no deadline.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Writes the prepared line on standard error, waiting for room at most
// kLineWaitMilliseconds in all.
void WriteLineWithinBound() {
  const char *at = g_watchdog.line.data();
  std::size_t left = g_watchdog.line.size();
  const std::int64_t giveUp = MonotonicMilliseconds() + kLineWaitMilliseconds;
  while (left > 0) {
    const std::int64_t wait = giveUp - MonotonicMilliseconds();
    struct pollfd error = {STDERR_FILENO, POLLOUT, 0};
    if (wait <= 0 || poll(&error, 1, static_cast<int>(wait)) != 1) return;
    if ((error.revents & POLLOUT) == 0) return;
    // A pipe with room takes a line this short whole: it is far below
    // PIPE_BUF.
    const ssize_t written = write(STDERR_FILENO, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    at += written;
    left -= static_cast<std::size_t>(written);
  }
}

[[noreturn]] void ExpireNodeCall() {
  WriteLineWithinBound();
  if (g_watchdog.runsCommand && g_watchdog.spawnReady) {
    pid_t pid;
    (void)posix_spawn(&pid, "/bin/sh", &g_watchdog.actions, &g_watchdog.attributes, g_watchdog.argv,
                      g_watchdog.environment.data());
  }
  _exit(1);
}

void *WatchNodeCalls(void *) {
  // Named, so that `ps -L` and /proc tell it from the main thread, and from
  // threads of an emulator's own (qemu-user adds one to every process).
  prctl(PR_SET_NAME, "tethra watchdog", 0, 0, 0);
  g_watchdog.running.store(true);
  for (;;) {
    const WatchStep step =
        LookAtCalls(g_watchdog.watch.calls, MonotonicMilliseconds(), SerializeThreads);
    if (step.takeCall) ExpireNodeCall();
    SleepUntil(step.wakeAt);
  }
}

}  // namespace

NodeCallWatch *StartNodeWatchdogPosix(std::int32_t seconds) {
  if (g_watchdog.running.load()) return &g_watchdog.watch;
  g_watchdog.watch.calls.bound.store(static_cast<std::int64_t>(seconds) * 1000);
  // Calls read kCallClock themselves, with what it may lag behind the time
  // added, so that no call is taken before its bound has run out.
  g_watchdog.watch.clock = nullptr;
  g_watchdog.watch.yield = YieldMillisecond;
  g_watchdog.watch.park = Park;
  g_watchdog.watch.calls.callerFences = !CanSerializeThreads();
  timespec resolution;
  if (clock_getres(kCallClock, &resolution) == 0)
    g_watchdog.watch.lag = static_cast<std::int64_t>(resolution.tv_sec) * 1000 +
                           (resolution.tv_nsec + 999999) / 1000000;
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
  // Running before the first call: a thread made while a call holds the
  // loader's lock (a library that loads another on its first call) could
  // not start until that call returned.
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
