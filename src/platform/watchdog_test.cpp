// Tests of the real watchdog on node calls, each in a child process of its
// own, since an expiry ends the process: a call that returned within the
// bound is never acted on later, however long the next call is in coming; a
// call past its bound ends the process with its line, or without it when
// standard error has no room.
#include <gtest/gtest.h>

#include "platform/call_watch.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "node/node_call.h"
#include "node/node_entry.h"
#include "node/verb_records.h"
#include "platform/posix/posix_platform.h"

namespace {

constexpr char kExpiryLine[] = "the call has not returned\n";

void SleepForMilliseconds(long milliseconds) {
  struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void WriteText(int descriptor, const char *text) {
  (void)!write(descriptor, text, std::char_traits<char>::length(text));
}

struct ChildEnd {
  int status = 0;
  bool endedWhileHeld = false;  // ended before its standard error was read
  std::string error;            // what it wrote on standard error
  std::string output;           // what it wrote on standard output
};

// Runs `calls` in a child process with the real platform, its standard
// output and error each a pipe of their own; the watchdog is prepared with
// kExpiryLine and no command. When `holdErrorMilliseconds` is above 0, the
// error pipe is filled first and read only that long after the start, so
// that an expiry finds no room for its line until then.
template <typename Calls>
ChildEnd RunCalls(Calls calls, long holdErrorMilliseconds = 0) {
  int output[2];
  int error[2];
  if (pipe(output) != 0 || pipe(error) != 0) return ChildEnd{-1, false, "", ""};
  const pid_t child = fork();
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    dup2(error[1], STDERR_FILENO);
    for (int end : {output[0], output[1], error[0], error[1]}) close(end);
    g_platform = RealPlatform();
    g_platform.SetUpSignals();
    if (holdErrorMilliseconds > 0) {
      // Full: the next write on standard error waits for the reader.
      const int flags = fcntl(STDERR_FILENO, F_GETFL);
      fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
      const char filler[512] = {};
      while (write(STDERR_FILENO, filler, sizeof filler) > 0) {
      }
      fcntl(STDERR_FILENO, F_SETFL, flags);
    }
    NodeCallWatch *watch = g_platform.StartNodeWatchdog(1);
    if (watch == nullptr) _exit(4);
    g_platform.PrepareNodeWatchdog(kExpiryLine, nullptr, nullptr, 0);
    calls(*watch);
    _exit(0);
  }
  close(output[1]);
  close(error[1]);
  ChildEnd end;
  bool reaped = false;
  if (holdErrorMilliseconds > 0) {
    SleepForMilliseconds(holdErrorMilliseconds);
    reaped = waitpid(child, &end.status, WNOHANG) == child;
    end.endedWhileHeld = reaped;
    // What filled the pipe is not the child's to show.
    char byte;
    std::string drained;
    const int flags = fcntl(error[0], F_GETFL);
    fcntl(error[0], F_SETFL, flags | O_NONBLOCK);
    while (read(error[0], &byte, 1) == 1) {
      if (byte != '\0') drained.push_back(byte);
    }
    fcntl(error[0], F_SETFL, flags);
    end.error = drained;
  }
  char buffer[256];
  for (;;) {
    const ssize_t got = read(error[0], buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t k = 0; k < got; ++k)
      if (buffer[k] != '\0') end.error.push_back(buffer[k]);
  }
  for (;;) {
    const ssize_t got = read(output[0], buffer, sizeof buffer);
    if (got <= 0) break;
    end.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(output[0]);
  close(error[0]);
  while (!reaped && waitpid(child, &end.status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

bool ExitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

TEST(RealWatchdog, CallsThatReturnedWithinTheBoundAreNeverActedOnLater) {
  // A bound of 1 s; each call returns at once, and the next comes long after
  // the bound, as with a check interval or a restarter's idle time longer
  // than the bound; last, the largest bound there is, which must not wrap
  // into the past.
  const ChildEnd end = RunCalls([](NodeCallWatch &watch) {
    for (int call = 0; call < 2; ++call) {
      BeginNodeCall(watch);
      SleepForMilliseconds(100);
      EndNodeCall(watch);
      SleepForMilliseconds(2500);
    }
    watch.calls.bound.store(2147483647LL * 1'000'000'000);
    BeginNodeCall(watch);
    SleepForMilliseconds(2500);
    EndNodeCall(watch);
    WriteText(STDOUT_FILENO, "done\n");
  });
  EXPECT_TRUE(ExitedWith(end.status, 0)) << end.status;
  EXPECT_EQ(end.output, "done\n");
  EXPECT_EQ(end.error, "");
}

TEST(RealWatchdog, ACallThatOutlivesTheBoundEndsTheProcessWithItsLine) {
  const ChildEnd end = RunCalls([](NodeCallWatch &watch) {
    BeginNodeCall(watch);
    SleepForMilliseconds(5000);
    WriteText(STDOUT_FILENO, "returned\n");
  });
  EXPECT_TRUE(ExitedWith(end.status, 1)) << end.status;
  EXPECT_EQ(end.output, "");
  EXPECT_EQ(end.error, kExpiryLine);
}

TEST(RealWatchdog, AFullStandardErrorCostsTheLineNotTheEnd) {
  // Nobody reads standard error for 4 s, and it has no room: the expiry
  // (at most 2 s on: the bound of 1 s counts from the watchdog's first look
  // at the call, within a second of its going out) waits for none, ends the
  // process with status 1 within the hold and leaves the line out; nothing
  // after the call runs.
  const ChildEnd end = RunCalls(
      [](NodeCallWatch &watch) {
        BeginNodeCall(watch);
        SleepForMilliseconds(20000);
        EndNodeCall(watch);
        WriteText(STDOUT_FILENO, "acted on the late call\n");
      },
      4000);
  EXPECT_TRUE(end.endedWhileHeld);
  EXPECT_TRUE(ExitedWith(end.status, 1)) << end.status;
  EXPECT_EQ(end.output, "");
  EXPECT_EQ(end.error, "");
}

// The watchdog thread of this process, by its name; 0 where /proc cannot
// tell.
long WatchdogThread() {
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  long thread = 0;
  while (const dirent *task = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "tethra watchdog") thread = std::atol(task->d_name);
  }
  closedir(tasks);
  return thread;
}

// What the thread has done so far: its switches, voluntary (each sleep) and
// not (a processor taken from it), and its processor time in clock ticks.
struct ThreadWork {
  long voluntary = -1;
  long involuntary = -1;
  long ticks = -1;
};

ThreadWork WorkOf(long thread) {
  ThreadWork work;
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      work.voluntary = std::atol(line.c_str() + 24);
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      work.involuntary = std::atol(line.c_str() + 27);
  }
  // utime and stime: the 14th and 15th fields, after the name in brackets.
  std::ifstream stat(task + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t end = text.rfind(')');
  if (end != std::string::npos) {
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long user = 0, system = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
      if (k == 14) user = std::atol(field.c_str());
      if (k == 15) system = std::atol(field.c_str());
    }
    work.ticks = user + system;
  }
  return work;
}

TEST(RealWatchdog, AnIdleWatchdogParksAndOnlyTheFirstCallAfterWakesIt) {
  if (access("/proc/self/task", R_OK) != 0) GTEST_SKIP() << "no /proc to see threads in";
  // Idle for 3 s: not one wake, no processor time, nothing taken from it
  // (a watchdog that woke early and spun would show in the last two). Then
  // a check's worth of calls: woken by the first, it looks at a tick or two
  // and parks again.
  const ChildEnd end = RunCalls([](NodeCallWatch &watch) {
    watch.calls.bound.store(120LL * 1'000'000'000);
    const long thread = WatchdogThread();
    if (thread == 0) _exit(20);
    SleepForMilliseconds(500);
    const ThreadWork before = WorkOf(thread);
    SleepForMilliseconds(3000);
    const ThreadWork idle = WorkOf(thread);
    if (before.voluntary < 0 || before.ticks < 0) _exit(21);
    if (idle.voluntary != before.voluntary) _exit(22);
    if (idle.involuntary - before.involuntary > 1) _exit(23);
    if (idle.ticks - before.ticks > 1) _exit(24);
    for (int call = 0; call < 1000; ++call) {
      BeginNodeCall(watch);
      EndNodeCall(watch);
    }
    SleepForMilliseconds(4000);
    const ThreadWork woken = WorkOf(thread);
    const long wakes = woken.voluntary - idle.voluntary;
    if (wakes < 1) _exit(25);
    if (wakes > 4) _exit(26);
    SleepForMilliseconds(2000);
    if (WorkOf(thread).voluntary != woken.voluntary) _exit(27);
    _exit(0);
  });
  EXPECT_TRUE(ExitedWith(end.status, 0)) << end.status;
}

// True when a thread of this process has named itself "tethra watchdog":
// the watchdog thread has run. False too where /proc cannot tell.
bool WatchdogThreadHasRun() {
  return WatchdogThread() != 0;
}

bool g_sawWatchdogRun = false;

void NodeThatLooksForTheWatchdog(unsigned char *record, std::uint32_t) {
  g_sawWatchdogRun = WatchdogThreadHasRun();
  record[kOffsetPrimaryRc] = 0;
  record[kOffsetPrimaryRc + 1] = 0;
}

TEST(RealWatchdog, ItsThreadHasRunBeforeTheFirstNodeCallGoesOut) {
  if (access("/proc/self/task", R_OK) != 0) GTEST_SKIP() << "no /proc to see threads in";
  // On one processor, and where allowed as a real-time thread that no
  // thread of its priority takes the processor from, the new thread runs
  // only once the caller lets it: the first call must find it has run all
  // the same (a thread made while a call holds the loader's lock could not
  // start until that call returned).
  const pid_t child = fork();
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    const sched_param first = {1};
    sched_setscheduler(0, SCHED_FIFO, &first);  // inherited by the watchdog
    g_platform = RealPlatform();
    SetNodeTimeout(30);  // the watchdog is started by the first call
    g_nodeEntry = NodeThatLooksForTheWatchdog;
    unsigned char record[kQueryRecordLength] = {};
    CallNode(record, kQueryRecordLength);
    _exit(g_sawWatchdogRun ? 0 : 3);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(ExitedWith(status, 0)) << status;
}

std::atomic<long> g_handledOn{0};

void NoteHandlingThread(int) {
  g_handledOn.store(syscall(SYS_gettid));
}

TEST(RealWatchdog, ItsThreadHandlesNoSignal) {
  // A signal for the process while the main thread blocks it waits for the
  // main thread: the watchdog blocks every signal (ended event commands,
  // SIGINT, SIGTERM are never handled on it).
  const ChildEnd end = RunCalls([](NodeCallWatch &) {
    struct sigaction action = {};
    action.sa_handler = NoteHandlingThread;
    for (int number : {SIGCHLD, SIGTERM, SIGINT, SIGUSR1}) {
      sigaction(number, &action, nullptr);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, number);
      sigprocmask(SIG_BLOCK, &one, nullptr);
      g_handledOn.store(0);
      kill(getpid(), number);
      SleepForMilliseconds(100);
      if (g_handledOn.load() != 0) _exit(10 + number);
      sigprocmask(SIG_UNBLOCK, &one, nullptr);
      if (g_handledOn.load() != syscall(SYS_gettid)) _exit(50 + number);
    }
    _exit(0);
  });
  EXPECT_TRUE(ExitedWith(end.status, 0)) << end.status;
}

}  // namespace
#else
#include "platform/win32/win32_platform.h"

namespace {

TEST(RealWatchdog, AStartThatFailsPartOfTheWayLeavesNoThreadAndTheNextOneRuns) {
  // The start makes four threads: the expiry's three parts, then the
  // watchdog. Whichever cannot be made, the start fails and those made
  // before it have ended when it returns; then a start that can make them
  // all runs.
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(failing);
    FailWatchdogThreadForTests(failing);
    EXPECT_EQ(StartNodeWatchdogWin32(120), nullptr);
    EXPECT_EQ(WatchdogThreadsForTests(), 0);
  }
  FailWatchdogThreadForTests(0);
  NodeCallWatch *watch = StartNodeWatchdogWin32(120);
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(WatchdogThreadsForTests(), 4);
  BeginNodeCall(*watch);
  EndNodeCall(*watch);
}

}  // namespace
#endif
