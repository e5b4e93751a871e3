// The watchdog on node calls, on Windows.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/call_watch.h"
#include "platform/win32/win32_platform.h"
#include "windows_shared/system_text.h"

namespace {

// The node-call watchdog. A call is a sequence number and the watchdog's
// tick that it read, in atomics (CallWatch): arming and disarming make no
// call into the kernel. The watchdog thread wakes at the start of every
// calendar second, and when the bound of a call it saw runs out; at each
// wake it publishes a tick and looks at the call.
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
  HANDLE expireEvent = nullptr;  // set by the watchdog: carry the expiry out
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

// The watchdog's own clock: the performance counter, which never lags
// behind the time as the tick count does by up to a tick, so that a bound
// measured on it is never short.
std::int64_t MonotonicMilliseconds() {
  LARGE_INTEGER count;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  const std::int64_t perSecond = frequency.QuadPart;
  return count.QuadPart / perSecond * 1000 + count.QuadPart % perSecond * 1000 / perSecond;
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
  SetEvent(static_cast<HANDLE>(ready));
  WaitForSingleObject(g_watchdog.expireEvent, INFINITE);
  Part();
  SetEvent(g_watchdog.doneEvents[kPart]);
  return 0;
}

DWORD WINAPI WatchNodeCalls(void *ready) {
  CallWatch &calls = g_watchdog.watch.calls;
  std::int64_t calendar = NowMillisecondsWin32();
  std::int64_t now = PublishCallTick(calls, calendar / 1000, MonotonicMilliseconds);
  SetEvent(static_cast<HANDLE>(ready));
  for (;;) {
    const WatchStep step = LookAtCalls(calls, now, PassThreadBarrier);
    if (step.takeCall) break;
    const std::int64_t wait = NextWake(step, now, calendar) - now;
    // At most a second.
    Sleep(static_cast<DWORD>(wait < 0 ? 0 : wait));
    calendar = NowMillisecondsWin32();
    now = PublishCallTick(calls, calendar / 1000, MonotonicMilliseconds);
  }
  SetEvent(g_watchdog.expireEvent);
  WaitForMultipleObjects(kExpiryParts, g_watchdog.doneEvents, TRUE, kExpiryWaitMilliseconds);
  TerminateProcess(GetCurrentProcess(), 1);
  for (;;) Sleep(INFINITE);
}

// Starts `routine` on a thread of its own and waits until it runs; false
// when it cannot.
bool StartAndWaitForThread(LPTHREAD_START_ROUTINE routine) {
  const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ready == nullptr) return false;
  const HANDLE thread = CreateThread(nullptr, 0, routine, ready, 0, nullptr);
  bool runs = false;
  if (thread != nullptr) {
    const HANDLE both[2] = {ready, thread};
    // Ready, or ended before it could say so.
    runs = WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(thread);
  }
  CloseHandle(ready);
  return runs;
}

}  // namespace

// FlushProcessWriteBuffers is documented to make every thread of the process
// pass a barrier, but under Wine it was seen not to: a call that ended just
// as the watchdog took it was both used and taken about once in 25 such
// moments. The callers fence for themselves instead: one locked instruction
// at the end of a call that costs microseconds in the node.
bool PrepareThreadBarrier() {
  return false;
}

bool PassThreadBarrier() {
  return false;
}

NodeCallWatch *StartNodeWatchdogWin32(std::int32_t seconds) {
  if (g_watchdog.running.load()) return &g_watchdog.watch;
  g_watchdog.watch.calls.bound.store(static_cast<std::int64_t>(seconds) * 1000);
  g_watchdog.watch.yield = YieldMillisecond;
  g_watchdog.watch.park = Park;
  g_watchdog.watch.calls.callerFences.store(!PrepareThreadBarrier());
  g_watchdog.errorHandle = GetStdHandle(STD_ERROR_HANDLE);
  g_watchdog.shell = CommandShell();
  // Made once, here: nothing the expiry needs is made or lost per call.
  g_watchdog.expireEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool made = g_watchdog.expireEvent != nullptr;
  for (HANDLE &done : g_watchdog.doneEvents) {
    done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    made = made && done != nullptr;
  }
  if (!made || !OpenCommandHandles(&g_watchdog.handles)) {
    if (g_watchdog.expireEvent != nullptr) CloseHandle(g_watchdog.expireEvent);
    g_watchdog.expireEvent = nullptr;
    for (HANDLE &done : g_watchdog.doneEvents) {
      if (done != nullptr) CloseHandle(done);
      done = nullptr;
    }
    return nullptr;
  }
  // Every thread runs before the first call: a thread made while a call
  // holds the loader lock (a library that loads another on its first call)
  // could not start until that call returned. Once the parts' threads run,
  // the watchdog is never without them.
  if (!StartAndWaitForThread(CarryOutExpiryPart<StartPreparedCommand, kStartCommand>) ||
      !StartAndWaitForThread(CarryOutExpiryPart<WritePreparedLine, kWriteLine>) ||
      !StartAndWaitForThread(CarryOutExpiryPart<ReportPreparedEvent, kReport>))
    return nullptr;
  if (!StartAndWaitForThread(WatchNodeCalls)) return nullptr;
  g_watchdog.running.store(true);
  return &g_watchdog.watch;
}

void PrepareNodeWatchdogWin32(const char *line, const char *command, const char *const *variables,
                              int count) {
  g_watchdog.line = line != nullptr ? line : "";
  g_watchdog.runsCommand = command != nullptr && *command != '\0' && !g_watchdog.shell.empty();
  if (!g_watchdog.runsCommand) return;
  g_watchdog.commandLine = EventCommandLine(command);
  g_watchdog.environment = CommandEnvironment(variables, count);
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
