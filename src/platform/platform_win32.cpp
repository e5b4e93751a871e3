// Win32 implementation of the platform layer.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <time.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/entry_call.h"
#include "platform/platform.h"

// The MinGW runtime would expand wildcards in the command line, turning the
// help argument "?" into any one-letter file name; arguments arrive as typed.
extern "C" {
int _dowildcard = 0;
}

namespace {

// The channel holds 256 bytes, as the node's own tools expect of it.
constexpr unsigned kChannelBytes = 256;

HANDLE g_restarterProcess = nullptr;
// The restart channel's read end while this process holds it, so that no
// command started here inherits it; -1 otherwise.
int g_channelReadEnd = -1;

// The commands started by StartCommand that have not been reaped yet.
constexpr int kCommandSlots = 16;
HANDLE g_commandProcesses[kCommandSlots];

bool OpenChannelWin32(int *readEnd, int *writeEnd) {
  int fds[2];
  // Neither end is inherited as created. The read end is then duplicated into
  // a descriptor that is, so the restarter never holds a write end and sees
  // the end of the channel once the monitor has gone.
  if (_pipe(fds, kChannelBytes, _O_BINARY | _O_NOINHERIT) != 0) return false;
  const int inheritable = _dup(fds[0]);
  _close(fds[0]);
  if (inheritable < 0) {
    _close(fds[1]);
    return false;
  }
  *readEnd = inheritable;
  *writeEnd = fds[1];
  g_channelReadEnd = inheritable;
  return true;
}

long WriteChannelWin32(int writeEnd, const void *bytes, std::size_t count) {
  return _write(writeEnd, bytes, static_cast<unsigned>(count));
}

long ReadChannelWin32(int readEnd, void *bytes, std::size_t count) {
  return _read(readEnd, bytes, static_cast<unsigned>(count));
}

void CloseChannelWin32(int end) {
  if (end == g_channelReadEnd) g_channelReadEnd = -1;
  _close(end);
}

bool IsOpenDescriptorWin32(int descriptor) {
  return _get_osfhandle(descriptor) != -1;
}

std::wstring Widen(const char *text, UINT codePage = CP_ACP) {
  const int length = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(codePage, 0, text, -1, wide.data(), length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

// A variable's value as the system holds it, in UTF-16; empty when unset.
std::wstring ReadEnvironmentWide(const wchar_t *name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed <= 1) return std::wstring();
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
  if (length == 0 || length >= needed) return std::wstring();
  value.resize(length);
  return value;
}

// The spawn functions join their arguments with blanks as they are; quote an
// argument the way the C runtime will split it again, so that a program path
// with blanks arrives as argument 0 unchanged.
std::wstring QuoteArgument(const std::wstring &argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// The full path of this program's executable file; empty when unknown.
std::vector<wchar_t> OwnModulePath() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::vector<wchar_t>();
    if (length < path.size()) return path;
    path.resize(path.size() * 2);
  }
}

bool StartRestarterWin32(const char *argv0, const char *marker, int readEnd) {
  // The program's own executable, not whatever argument 0 names: argument 0
  // is often a bare name that was found through PATH.
  const std::vector<wchar_t> path = OwnModulePath();
  if (path.empty()) return false;
  const std::wstring arguments[3] = {QuoteArgument(Widen(argv0)), QuoteArgument(Widen(marker)),
                                     std::to_wstring(readEnd)};
  const wchar_t *argv[4] = {arguments[0].c_str(), arguments[1].c_str(), arguments[2].c_str(),
                            nullptr};
  // The C runtime hands the inheritable descriptors to the child under the
  // same numbers; the child shares this console.
  const intptr_t process = _wspawnv(_P_NOWAIT, path.data(), argv);
  if (process == -1) return false;
  g_restarterProcess = reinterpret_cast<HANDLE>(process);
  return true;
}

bool RestarterHasEndedWin32() {
  if (g_restarterProcess == nullptr) return true;
  return WaitForSingleObject(g_restarterProcess, 0) == WAIT_OBJECT_0;
}

// Closes the handles of the started commands that have ended.
void ReapCommands() {
  for (HANDLE &process : g_commandProcesses) {
    if (process != nullptr && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      CloseHandle(process);
      process = nullptr;
    }
  }
}

// The name part of "NAME=value", upper case, as Windows compares names.
std::wstring VariableName(const std::wstring &entry) {
  // A leading '=' belongs to the name (the per-drive directories "=C:=...").
  const std::size_t equals = entry.find(L'=', 1);
  std::wstring name = entry.substr(0, equals);
  for (wchar_t &c : name) c = static_cast<wchar_t>(towupper(c));
  return name;
}

// This process's environment without the variables that `variables` sets,
// then `variables`, as a block for CreateProcessW.
std::vector<wchar_t> CommandEnvironment(const char *const *variables, int count) {
  std::vector<std::wstring> added;
  std::vector<std::wstring> addedNames;
  for (int k = 0; k < count; ++k) {
    added.push_back(Widen(variables[k]));
    addedNames.push_back(VariableName(added.back()));
  }
  std::vector<wchar_t> block;
  wchar_t *strings = GetEnvironmentStringsW();
  if (strings != nullptr) {
    for (const wchar_t *entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text(entry);
      bool replaced = false;
      for (const std::wstring &name : addedNames) replaced = replaced || VariableName(text) == name;
      if (!replaced) block.insert(block.end(), text.c_str(), text.c_str() + text.size() + 1);
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const std::wstring &text : added)
    block.insert(block.end(), text.c_str(), text.c_str() + text.size() + 1);
  block.push_back(L'\0');
  return block;
}

// The null device, opened for reading as an inheritable handle; null when it
// cannot be opened.
HANDLE OpenInheritableNull() {
  SECURITY_ATTRIBUTES inherit;
  ZeroMemory(&inherit, sizeof inherit);
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  const HANDLE handle = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle != INVALID_HANDLE_VALUE ? handle : nullptr;
}

// The command line that runs an event command (UTF-8 text) through cmd.exe.
// The operator's text goes inside one pair of quotes, as typed: with /s,
// cmd.exe removes exactly that pair and runs what is left, so quoted programs
// and arguments work as they do at a prompt. /d: the registry's AutoRun
// commands never run before an event command.
std::wstring EventCommandLine(const char *command) {
  return L"cmd.exe /d /s /c \"" + Widen(command, CP_UTF8) + L"\"";
}

// An inheritable copy of a standard handle, or null.
HANDLE InheritableCopy(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

CommandStart StartCommandWin32(const char *command, const char *const *variables, int count,
                               int limit) {
  ReapCommands();
  int running = 0;
  int freeSlot = -1;
  for (int i = 0; i < kCommandSlots; ++i) {
    if (g_commandProcesses[i] != nullptr)
      ++running;
    else if (freeSlot < 0)
      freeSlot = i;
  }
  if (running >= limit || freeSlot < 0) return kCommandBusy;

  std::vector<wchar_t> shell(MAX_PATH + 16);
  const UINT length = GetSystemDirectoryW(shell.data(), MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return kCommandFailed;
  wcscpy(shell.data() + length, L"\\cmd.exe");
  const std::wstring commandLine = EventCommandLine(command);
  std::vector<wchar_t> commandText(commandLine.c_str(),
                                   commandLine.c_str() + commandLine.size() + 1);
  std::vector<wchar_t> environment = CommandEnvironment(variables, count);

  // The command shares standard output and error through inheritable
  // copies; its standard input is the null device, never the console's input,
  // so no command waits on the keyboard or takes the operator's keys. The
  // channel's read end, the one inheritable handle of ours, is kept from it
  // for the time of the start.
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = OpenInheritableNull();
  startup.hStdOutput = InheritableCopy(STD_OUTPUT_HANDLE);
  startup.hStdError = InheritableCopy(STD_ERROR_HANDLE);
  HANDLE channel = nullptr;
  if (g_channelReadEnd >= 0) {
    channel = reinterpret_cast<HANDLE>(_get_osfhandle(g_channelReadEnd));
    if (channel == INVALID_HANDLE_VALUE || !SetHandleInformation(channel, HANDLE_FLAG_INHERIT, 0))
      channel = nullptr;
  }
  // A process group of its own: a Ctrl+C typed for TETHRA does not end an
  // alert half-way (the group starts with Ctrl+C ignored).
  PROCESS_INFORMATION started;
  const BOOL ok = CreateProcessW(shell.data(), commandText.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                                 environment.data(), nullptr, &startup, &started);
  if (channel != nullptr) SetHandleInformation(channel, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  for (HANDLE copy : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
    if (copy != nullptr) CloseHandle(copy);
  if (!ok) return kCommandFailed;
  CloseHandle(started.hThread);
  g_commandProcesses[freeSlot] = started.hProcess;
  return kCommandStarted;
}

void EndIfOutputGoneWin32() {
  // A Windows console program goes on when the reader of its output has
  // gone; so does this one: its writes fail and nothing is lost but them.
}

long ProcessIdWin32() {
  return static_cast<long>(GetCurrentProcessId());
}

std::int64_t NowWin32() {
  return static_cast<std::int64_t>(_time64(nullptr));
}

// Days from 1970-01-01 to a civil date (month 1 to 12), proleptic Gregorian.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool ToLocalTimeWin32(std::int64_t seconds, LocalTime *local) {
  const __time64_t when = static_cast<__time64_t>(seconds);
  struct tm parts;
  if (_localtime64_s(&parts, &when) != 0) return false;
  *local = LocalTimeFromParts(parts);
  // The local fields read as universal time, less the calendar time itself;
  // by hand, since the C runtime's _mkgmtime64 refuses times before 1970,
  // which local time west of Greenwich reaches at the calendar's start.
  const std::int64_t asUniversal =
      DaysFromCivil(local->year, local->month + 1, local->dayOfMonth) * 86400 + local->hour * 3600 +
      local->minute * 60 + local->second;
  local->utcOffsetMinutes = static_cast<int>((asUniversal - seconds) / 60);
  return true;
}

void SleepMillisecondsWin32(std::uint32_t milliseconds) {
  Sleep(milliseconds);
}

void BeepWin32(unsigned frequency, unsigned milliseconds) {
  Beep(frequency, milliseconds);
}

// The node software's management library; the node software keeps it where
// the system's library search finds it.
constexpr wchar_t kNodeLibrary[] = L"WINVTL32.dll";
// The entry point's names: plain, then as a 32-bit __stdcall export may be
// decorated by the Microsoft tools and by the GNU tools.
constexpr const char *kEntryNames[] = {"WinVTL", "_WinVTL@8", "WinVTL@8"};

std::string Narrow(const std::wstring &wide) {
  const int length = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, narrow.data(), length, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(length - 1));
  return narrow;
}

// The system's text for an error code, on one line, with the code itself.
std::string SystemMessage(DWORD error) {
  wchar_t *text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::wstring message = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
  LocalFree(text);
  for (wchar_t &c : message)
    if (c == L'\r' || c == L'\n') c = L' ';
  while (!message.empty() && message.back() == L' ') message.pop_back();
  if (message.empty()) message = L"unknown error";
  return Narrow(message) + " (error " + std::to_string(error) + ")";
}

bool LoadNodeLibraryWin32(const char * /*argv0*/, NodeCall *entry, NodeLibraryFailure *failure) {
  std::wstring library = ReadEnvironmentWide(L"TETHRA_NODE_LIBRARY");
  if (library.empty()) library = kNodeLibrary;
  failure->library = Narrow(library);
  // The standard search, less the current folder: a library of that name
  // left in whatever folder TETHRA was started from is never loaded.
  SetDllDirectoryW(L"");
  const HMODULE module = LoadLibraryW(library.c_str());
  if (module == nullptr) {
    failure->reason = SystemMessage(GetLastError());
    return false;
  }
  FARPROC found = nullptr;
  DWORD error = ERROR_PROC_NOT_FOUND;
  for (const char *name : kEntryNames) {
    found = GetProcAddress(module, name);
    if (found != nullptr) break;
    error = GetLastError();
  }
  if (found == nullptr) {
    failure->reason = SystemMessage(error);
    failure->entryMissing = true;
    FreeLibrary(module);
    return false;
  }
  // The library stays loaded for the life of the process.
  // Whether the library was built __stdcall (the platform's API convention
  // on 32-bit x86, and what the node software's own library has) or
  // __cdecl, the shared thunk calls it with the stack kept right.
  g_loadedEntryPoint = reinterpret_cast<EntryAddress>(found);
  *entry = CallLoadedEntryPoint;
  return true;
}

void ExitWin32(int status) {
  std::exit(status);
}

void OpenMissingStandardDescriptorsWin32() {
  const DWORD kStandardHandles[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    // A process started without a standard handle has none behind the
    // descriptor: -1, or -2 where the C runtime keeps the number reserved.
    const intptr_t handle = _get_osfhandle(descriptor);
    if (handle != -1 && handle != -2) continue;
    const int opened = _open("NUL", descriptor == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened < 0) continue;
    if (opened != descriptor) {
      _dup2(opened, descriptor);
      _close(opened);
    }
    SetStdHandle(kStandardHandles[descriptor],
                 reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)));
  }
}

long ParentProcessIdWin32() {
  const DWORD own = GetCurrentProcessId();
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  long parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == own) {
      parent = static_cast<long>(entry.th32ParentProcessID);
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

void HoldChannelReadEndWin32(int readEnd) {
  g_channelReadEnd = readEnd;
}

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
  std::vector<wchar_t> shell;
  std::vector<wchar_t> commandLine;
  std::vector<wchar_t> environment;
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
  CreateProcessW(g_watchdog.shell.data(), g_watchdog.commandLine.data(), nullptr, nullptr, TRUE,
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

void PrepareNodeWatchdogWin32(const char *line, const char *command, const char *const *variables,
                              int count) {
  g_watchdog.line = line != nullptr ? line : "";
  g_watchdog.errorHandle = GetStdHandle(STD_ERROR_HANDLE);
  g_watchdog.runsCommand = command != nullptr && *command != '\0';
  if (!g_watchdog.runsCommand) return;
  if (g_watchdog.starterThread == nullptr) {
    g_watchdog.shell.assign(MAX_PATH + 16, L'\0');
    const UINT length = GetSystemDirectoryW(g_watchdog.shell.data(), MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    wcscpy(g_watchdog.shell.data() + length, L"\\cmd.exe");
    g_watchdog.standardHandles[0] = OpenInheritableNull();
    g_watchdog.standardHandles[1] = InheritableCopy(STD_OUTPUT_HANDLE);
    g_watchdog.standardHandles[2] = InheritableCopy(STD_ERROR_HANDLE);
    g_watchdog.startEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_watchdog.startedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_watchdog.startEvent == nullptr || g_watchdog.startedEvent == nullptr) return;
    g_watchdog.starterThread = CreateThread(nullptr, 0, StartExitingCommand, nullptr, 0, nullptr);
  }
  const std::wstring commandLine = EventCommandLine(command);
  g_watchdog.commandLine.assign(commandLine.c_str(), commandLine.c_str() + commandLine.size() + 1);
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

}  // namespace

Platform RealPlatform() {
  Platform p;
  p.OpenChannel = OpenChannelWin32;
  p.WriteChannel = WriteChannelWin32;
  p.ReadChannel = ReadChannelWin32;
  p.CloseChannel = CloseChannelWin32;
  p.IsOpenDescriptor = IsOpenDescriptorWin32;
  p.StartRestarter = StartRestarterWin32;
  p.RestarterHasEnded = RestarterHasEndedWin32;
  p.StartCommand = StartCommandWin32;
  p.EndIfOutputGone = EndIfOutputGoneWin32;
  p.ProcessId = ProcessIdWin32;
  p.Now = NowWin32;
  p.ToLocalTime = ToLocalTimeWin32;
  p.SleepMilliseconds = SleepMillisecondsWin32;
  p.Beep = BeepWin32;
  p.LoadNodeLibrary = LoadNodeLibraryWin32;
  p.Exit = ExitWin32;
  p.OpenMissingStandardDescriptors = OpenMissingStandardDescriptorsWin32;
  p.ParentProcessId = ParentProcessIdWin32;
  p.HoldChannelReadEnd = HoldChannelReadEndWin32;
  p.PrepareNodeWatchdog = PrepareNodeWatchdogWin32;
  p.ArmNodeWatchdog = ArmNodeWatchdogWin32;
  p.DisarmNodeWatchdog = DisarmNodeWatchdogWin32;
  return p;
}

std::string FindOwnExecutable(const char * /*argv0*/) {
  // Windows names the running executable itself, whatever argument 0 says.
  const std::vector<wchar_t> path = OwnModulePath();
  if (path.empty()) return std::string();
  return Narrow(path.data());
}

std::string ReadEnvironmentText(const char *name) {
  const std::wstring value = ReadEnvironmentWide(Widen(name).c_str());
  if (value.empty()) return std::string();
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, value.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value.c_str(), -1, text.data(), length, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(length - 1));
  return text;
}
