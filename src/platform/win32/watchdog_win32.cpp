// The watchdog on node calls, on Windows.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/call_watch.h"
#include "platform/event_time.h"
#include "platform/win32/win32_platform.h"
#include "windows_shared/system_text.h"

namespace {

// The node-call watchdog. A call is a sequence number and the watchdog's
// tick that it read, in atomics (CallWatch): arming and disarming make no
// call into the kernel, but for the first call after the watchdog parked,
// which sets its wake event. The watchdog thread wakes once a second while
// calls go out, and when the bound of a call it saw runs out, on the
// performance counter; it parks on its wake event once a second has passed
// without a call. At each wake it publishes a tick and looks at the call.
// When a call has outlived its bound, the process ends with
// TerminateProcess, which runs no library's detach code that the stuck call
// could hold up. What might wait on something the stuck call holds (the
// process heap and the loader lock in CreateProcessW, a full pipe in
// WriteFile, the Event Log's service in ReportEventW) is done by threads
// started with the watchdog, one for each of the three, so that none waits
// behind another; the watchdog waits for them at most
// kExpiryWaitMilliseconds, and ends the process all the same.
constexpr DWORD kExpiryWaitMilliseconds = 5000;

// What the expiry does, each on a thread of its own.
enum ExpiryPart { kStartCommand, kWriteLine, kReport, kExpiryParts };

struct NodeWatchdog {
  std::atomic<bool> running{false};
  NodeCallWatch watch;
  HANDLE wakeEvent = nullptr;    // set by the first call after the watchdog parked
  HANDLE expireEvent = nullptr;  // set by the watchdog: carry the expiry out
  // Set, with expireEvent, when the start failed: the parts' threads end
  // without doing their part.
  std::atomic<bool> abandoned{false};
  // The watchdog's threads that run: the parts' and its own.
  std::atomic<int> threads{0};
  // Set by each part's thread once its part is done.
  HANDLE doneEvents[kExpiryParts] = {nullptr, nullptr, nullptr};
  HANDLE errorHandle = nullptr;
  CommandHandles handles;  // the command's standard handles, made once
  std::wstring shell;
  // What the expiry does, made ready by PrepareNodeWatchdog.
  std::string line;
  bool runsCommand = false;
  std::wstring commandLine;
  std::wstring environment;
  // Where TETHRA_TIME's value stands in `environment`, filled in at expiry,
  // and its length; a length of 0: none.
  std::size_t timeAt = 0;
  std::size_t timeLength = 0;
  // The report to the Event Log, made ready by PrepareNodeWatchdogReport;
  // no source: none.
  HANDLE reportSource = nullptr;
  WORD reportType = 0;
  DWORD reportId = 0;
  std::wstring reportStrings[2];
  const wchar_t *reportList[2] = {nullptr, nullptr};
  WORD reportCount = 0;
};
NodeWatchdog g_watchdog;

// The watchdog's own clock: the performance counter in whole nanoseconds,
// rounded down, which never lags behind the time as the tick count does by
// up to a tick, so that a bound measured on it is never short. The
// remainder is scaled by the counter's rate and a billion less what they
// share, so that nothing overflows.
std::int64_t MonotonicNanoseconds() {
  LARGE_INTEGER count;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  std::int64_t perSecond = frequency.QuadPart;
  std::int64_t billion = 1'000'000'000;
  const std::int64_t whole = count.QuadPart / perSecond * billion;
  const std::int64_t remainder = count.QuadPart % perSecond;
  for (std::int64_t factor : {2, 5}) {
    while (perSecond % factor == 0 && billion % factor == 0) {
      perSecond /= factor;
      billion /= factor;
    }
  }
  return whole + remainder * billion / perSecond;
}

std::int64_t CalendarSeconds() {
  return NowMillisecondsWin32() / 1000;
}

// Sleep, which may end up to a tick early: SleepUntil sleeps again.
void SleepMilliseconds(std::int64_t milliseconds) {
  Sleep(static_cast<DWORD>(milliseconds < 0x7FFFFFFF ? milliseconds : 0x7FFFFFFF));
}

void Settle(std::int64_t nanoseconds) {
  SleepUntil(MonotonicNanoseconds() + nanoseconds, MonotonicNanoseconds, SleepMilliseconds);
}

// Wakes the parked watchdog: the first call after it parked calls it.
void WakeWatchdog() {
  SetEvent(g_watchdog.wakeEvent);
}

void YieldMillisecond() {
  Sleep(1);
}

void Park() {
  for (;;) Sleep(INFINITE);
}

void StartPreparedCommand() {
  if (!g_watchdog.runsCommand) return;
  const HANDLE process = StartCommandIn(g_watchdog.shell, &g_watchdog.commandLine,
                                        &g_watchdog.environment, g_watchdog.handles);
  if (process != nullptr) CloseHandle(process);
}

void WritePreparedLine() {
  if (g_watchdog.errorHandle == nullptr || g_watchdog.errorHandle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(g_watchdog.errorHandle, g_watchdog.line.data(),
            static_cast<DWORD>(g_watchdog.line.size()), &written, nullptr);
}

void ReportPreparedEvent() {
  if (g_watchdog.reportSource == nullptr) return;
  ReportEventW(g_watchdog.reportSource, g_watchdog.reportType, 0, g_watchdog.reportId, nullptr,
               g_watchdog.reportCount, 0, g_watchdog.reportList, nullptr);
}

// One part of the expiry, on a thread of its own: waits for the expiry,
// carries its part out and says so.
template <void (*Part)(), ExpiryPart kPart>
DWORD WINAPI CarryOutExpiryPart(void *ready) {
  g_watchdog.threads.fetch_add(1);
  SetEvent(static_cast<HANDLE>(ready));
  WaitForSingleObject(g_watchdog.expireEvent, INFINITE);
  if (g_watchdog.abandoned.load()) {
    g_watchdog.threads.fetch_sub(1);
    return 0;
  }
  Part();
  SetEvent(g_watchdog.doneEvents[kPart]);
  return 0;
}

DWORD WINAPI WatchNodeCalls(void *ready) {
  g_watchdog.threads.fetch_add(1);
  CallWatch &calls = g_watchdog.watch.calls;
  PublishCallTick(calls, CalendarSeconds());
  SetEvent(static_cast<HANDLE>(ready));
  for (;;) {
    const WatchStep step = LookAtCalls(calls, MonotonicNanoseconds, PassThreadBarrier, Settle);
    if (step.takeCall) break;
    if (step.wakeAt == kNoWake) {
      // A call that went out after the last look has set the event, or will.
      WaitForSingleObject(g_watchdog.wakeEvent, INFINITE);
      calls.attention.fetch_and(~kWatchdogParked, std::memory_order_relaxed);
    } else {
      SleepUntil(step.wakeAt, MonotonicNanoseconds, SleepMilliseconds);
    }
    PublishCallTick(calls, CalendarSeconds());
  }
  // The second the watchdog acts in, for the command's TETHRA_TIME; the
  // command's thread reads it once the expiry event is set.
  if (g_watchdog.timeLength != 0)
    RewriteEventTime(&g_watchdog.environment[g_watchdog.timeAt], g_watchdog.timeLength,
                     CalendarSeconds());
  SetEvent(g_watchdog.expireEvent);
  WaitForMultipleObjects(kExpiryParts, g_watchdog.doneEvents, TRUE, kExpiryWaitMilliseconds);
  TerminateProcess(GetCurrentProcess(), 1);
  for (;;) Sleep(INFINITE);
}

// Which of the threads that the watchdog's start makes from now on cannot be
// made, counted from 1 (FailWatchdogThreadForTests); 0: none.
int g_failingThread = 0;

// Starts `routine` on a thread of its own and waits until it runs; the
// thread's handle, or null when it cannot (no thread is left then).
HANDLE StartAndWaitForThread(LPTHREAD_START_ROUTINE routine) {
  if (g_failingThread > 0 && --g_failingThread == 0) return nullptr;
  const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ready == nullptr) return nullptr;
  HANDLE thread = CreateThread(nullptr, 0, routine, ready, 0, nullptr);
  if (thread != nullptr) {
    const HANDLE both[2] = {ready, thread};
    // Ready, or ended before it could say so.
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CloseHandle(thread);
      thread = nullptr;
    }
  }
  CloseHandle(ready);
  return thread;
}

void CloseIfOpen(HANDLE *handle) {
  if (*handle != nullptr) CloseHandle(*handle);
  *handle = nullptr;
}

// Undoes a start that failed part of the way: the parts' threads that run
// are let go to end without doing their part and waited for, and every
// event is closed, so that a later start begins from nothing.
void AbandonStart(HANDLE (&threads)[kExpiryParts], bool handlesOpen) {
  g_watchdog.abandoned.store(true);
  if (g_watchdog.expireEvent != nullptr) SetEvent(g_watchdog.expireEvent);
  for (HANDLE &thread : threads) {
    if (thread != nullptr) WaitForSingleObject(thread, INFINITE);
    CloseIfOpen(&thread);
  }
  if (handlesOpen) CloseCommandHandles(&g_watchdog.handles);
  CloseIfOpen(&g_watchdog.wakeEvent);
  CloseIfOpen(&g_watchdog.expireEvent);
  for (HANDLE &done : g_watchdog.doneEvents) CloseIfOpen(&done);
  g_watchdog.abandoned.store(false);
}

}  // namespace

// FlushProcessWriteBuffers is documented to make every thread of the process
// pass a barrier, but under Wine it was seen not to: a call that ended just
// as the watchdog took it was both used and taken about once in 25 such
// moments. The callers fence for themselves instead: a locked instruction at
// each end of a call that costs microseconds in the node.
bool PrepareThreadBarrier() {
  return false;
}

bool PassThreadBarrier() {
  return false;
}

NodeCallWatch *StartNodeWatchdogWin32(std::int32_t seconds) {
  if (g_watchdog.running.load()) return &g_watchdog.watch;
  g_watchdog.watch.calls.bound.store(static_cast<std::int64_t>(seconds) * 1'000'000'000);
  g_watchdog.watch.wake = WakeWatchdog;
  g_watchdog.watch.yield = YieldMillisecond;
  g_watchdog.watch.park = Park;
  g_watchdog.watch.calls.attention.store(PrepareThreadBarrier() ? 0 : kCallerFences);
  g_watchdog.errorHandle = GetStdHandle(STD_ERROR_HANDLE);
  g_watchdog.shell = CommandShell();
  // Made once, here: nothing the expiry needs is made or lost per call. All
  // or nothing: a start that fails part of the way leaves nothing behind.
  HANDLE threads[kExpiryParts] = {nullptr, nullptr, nullptr};
  g_watchdog.wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g_watchdog.expireEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool made = g_watchdog.wakeEvent != nullptr && g_watchdog.expireEvent != nullptr;
  for (HANDLE &done : g_watchdog.doneEvents) {
    done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    made = made && done != nullptr;
  }
  if (!made || !OpenCommandHandles(&g_watchdog.handles)) {
    AbandonStart(threads, false);
    return nullptr;
  }
  // Every thread runs before the first call: a thread made while a call
  // holds the loader lock (a library that loads another on its first call)
  // could not start until that call returned. Once the parts' threads run,
  // the watchdog is never without them.
  threads[kStartCommand] =
      StartAndWaitForThread(CarryOutExpiryPart<StartPreparedCommand, kStartCommand>);
  threads[kWriteLine] = StartAndWaitForThread(CarryOutExpiryPart<WritePreparedLine, kWriteLine>);
  threads[kReport] = StartAndWaitForThread(CarryOutExpiryPart<ReportPreparedEvent, kReport>);
  const HANDLE watchdog = threads[kStartCommand] != nullptr && threads[kWriteLine] != nullptr &&
                                  threads[kReport] != nullptr
                              ? StartAndWaitForThread(WatchNodeCalls)
                              : nullptr;
  if (watchdog == nullptr) {
    AbandonStart(threads, true);
    return nullptr;
  }
  CloseHandle(watchdog);
  for (HANDLE thread : threads) CloseHandle(thread);
  g_watchdog.running.store(true);
  return &g_watchdog.watch;
}

void FailWatchdogThreadForTests(int failing) {
  g_failingThread = failing;
}

int WatchdogThreadsForTests() {
  return g_watchdog.threads.load();
}

void PrepareNodeWatchdogWin32(const char *line, const char *command, const char *const *variables,
                              int count) {
  g_watchdog.line = line != nullptr ? line : "";
  g_watchdog.runsCommand = command != nullptr && *command != '\0' && !g_watchdog.shell.empty();
  if (!g_watchdog.runsCommand) return;
  g_watchdog.commandLine = EventCommandLine(command);
  g_watchdog.environment = CommandEnvironment(variables, count);
  // The block's entries, each ended by a NUL, the block by another.
  g_watchdog.timeLength = 0;
  const std::wstring &block = g_watchdog.environment;
  const std::wstring name = L"TETHRA_TIME=";
  for (std::size_t entry = 0; entry < block.size() && block[entry] != L'\0';) {
    const std::size_t end = block.find(L'\0', entry);
    if (end == std::wstring::npos) break;
    if (block.compare(entry, name.size(), name) == 0) {
      g_watchdog.timeAt = entry + name.size();
      g_watchdog.timeLength = end - g_watchdog.timeAt;
    }
    entry = end + 1;
  }
}

void PrepareNodeWatchdogReportWin32(const char *source, std::uint16_t id, int type,
                                    const char *const *strings, int count) {
  g_watchdog.reportSource = nullptr;
  if (source == nullptr) return;
  std::string reason;
  const HANDLE handle = EventSourceHandle(source, &reason);
  if (handle == nullptr) return;  // told at the first report that fails
  g_watchdog.reportType = EventLogEntryType(type);
  g_watchdog.reportId = id;
  g_watchdog.reportCount = static_cast<WORD>(count < 2 ? count : 2);
  for (WORD k = 0; k < g_watchdog.reportCount; ++k) {
    g_watchdog.reportStrings[k] = WideFromAnsi(strings[k]);
    g_watchdog.reportList[k] = g_watchdog.reportStrings[k].c_str();
  }
  g_watchdog.reportSource = handle;
}
