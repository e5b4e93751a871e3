// The watchdog on node calls, on POSIX.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/posix/posix_platform.h"

namespace {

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

}  // namespace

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
