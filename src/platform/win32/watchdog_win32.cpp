// The watchdog on node calls, on Windows.
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/win32/win32_platform.h"

namespace {

// The node-call watchdog: a thread that waits on a waitable timer, set when
// a call is armed and cancelled when it returns. When a call outlives its
// bound, the thread writes the prepared line and ends the process with
// TerminateProcess, which runs no library's detach code that the stuck call
// could hold up. CreateProcessW, which starts the event command, takes
// memory from the process heap and may take the loader lock, both of which
// the stuck call might hold: so a second thread, made ready beforehand,
// starts the command, and the watchdog waits for it at most
// kEventStartWaitMilliseconds before it ends the process all the same.
constexpr DWORD kEventStartWaitMilliseconds = 5000;
constexpr LONG kWatchIdle = 0;
constexpr LONG kWatchArmed = 1;
constexpr LONG kWatchExpired = 2;

struct NodeWatchdog {
  bool started = false;
  HANDLE timer = nullptr;
  volatile LONG state = kWatchIdle;
  volatile ULONGLONG deadline = 0;  // GetTickCount64 milliseconds
  // What the expiry does, made ready by PrepareNodeWatchdog.
  std::string line;
  HANDLE errorHandle = nullptr;
  bool runsCommand = false;
  HANDLE starterThread = nullptr;
  HANDLE startEvent = nullptr;    // set by the watchdog: start the command now
  HANDLE startedEvent = nullptr;  // set by the starter once CreateProcessW has returned
  std::wstring shell;
  std::wstring commandLine;
  std::wstring environment;
  HANDLE standardHandles[3] = {nullptr, nullptr, nullptr};
};
NodeWatchdog g_watchdog;

DWORD WINAPI StartExitingCommand(void *) {
  WaitForSingleObject(g_watchdog.startEvent, INFINITE);
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = g_watchdog.standardHandles[0];
  startup.hStdOutput = g_watchdog.standardHandles[1];
  startup.hStdError = g_watchdog.standardHandles[2];
  PROCESS_INFORMATION started;
  CreateProcessW(g_watchdog.shell.c_str(), g_watchdog.commandLine.data(), nullptr, nullptr, TRUE,
                 CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                 g_watchdog.environment.data(), nullptr, &startup, &started);
  SetEvent(g_watchdog.startedEvent);
  return 0;
}

[[noreturn]] void ExpireNodeCall() {
  if (g_watchdog.errorHandle != nullptr && g_watchdog.errorHandle != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(g_watchdog.errorHandle, g_watchdog.line.data(),
              static_cast<DWORD>(g_watchdog.line.size()), &written, nullptr);
  }
  if (g_watchdog.runsCommand && g_watchdog.starterThread != nullptr) {
    SetEvent(g_watchdog.startEvent);
    WaitForSingleObject(g_watchdog.startedEvent, kEventStartWaitMilliseconds);
  }
  TerminateProcess(GetCurrentProcess(), 1);
  for (;;) Sleep(INFINITE);
}

DWORD WINAPI WatchNodeCalls(void *) {
  for (;;) {
    WaitForSingleObject(g_watchdog.timer, INFINITE);
    // The timer may have gone off for a call that has returned since, and
    // the next call been armed: only a deadline that has passed counts.
    if (InterlockedCompareExchange(&g_watchdog.state, kWatchArmed, kWatchArmed) != kWatchArmed ||
        GetTickCount64() < g_watchdog.deadline)
      continue;
    if (InterlockedCompareExchange(&g_watchdog.state, kWatchExpired, kWatchArmed) == kWatchArmed)
      break;
  }
  ExpireNodeCall();
}

}  // namespace

void PrepareNodeWatchdogWin32(const char *line, const char *command, const char *const *variables,
                              int count) {
  g_watchdog.line = line != nullptr ? line : "";
  g_watchdog.errorHandle = GetStdHandle(STD_ERROR_HANDLE);
  g_watchdog.runsCommand = command != nullptr && *command != '\0';
  if (!g_watchdog.runsCommand) return;
  if (g_watchdog.starterThread == nullptr) {
    g_watchdog.shell = CommandShell();
    if (g_watchdog.shell.empty()) return;
    g_watchdog.standardHandles[0] = OpenInheritableNull();
    g_watchdog.standardHandles[1] = InheritableCopy(STD_OUTPUT_HANDLE);
    g_watchdog.standardHandles[2] = InheritableCopy(STD_ERROR_HANDLE);
    g_watchdog.startEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_watchdog.startedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_watchdog.startEvent == nullptr || g_watchdog.startedEvent == nullptr) return;
    g_watchdog.starterThread = CreateThread(nullptr, 0, StartExitingCommand, nullptr, 0, nullptr);
  }
  g_watchdog.commandLine = EventCommandLine(command);
  g_watchdog.environment = CommandEnvironment(variables, count);
}

bool ArmNodeWatchdogWin32(std::int32_t seconds) {
  if (!g_watchdog.started) {
    g_watchdog.timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (g_watchdog.timer == nullptr) return false;
    const HANDLE thread = CreateThread(nullptr, 0, WatchNodeCalls, nullptr, 0, nullptr);
    if (thread == nullptr) {
      CloseHandle(g_watchdog.timer);
      g_watchdog.timer = nullptr;
      return false;
    }
    CloseHandle(thread);
    g_watchdog.started = true;
  }
  g_watchdog.deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000u;
  InterlockedExchange(&g_watchdog.state, kWatchArmed);
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(seconds) * 10000000LL;  // relative, 100 ns units
  SetWaitableTimer(g_watchdog.timer, &due, 0, nullptr, nullptr, FALSE);
  return true;
}

void DisarmNodeWatchdogWin32() {
  if (!g_watchdog.started) return;
  if (InterlockedCompareExchange(&g_watchdog.state, kWatchIdle, kWatchArmed) == kWatchExpired) {
    // Too late: the watchdog is ending the process, and nothing of this
    // call may be acted on.
    for (;;) Sleep(INFINITE);
  }
  CancelWaitableTimer(g_watchdog.timer);
}
