// Event commands on Windows: started through cmd.exe in a process group of
// their own, their handles closed as they end.
#include <io.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/win32_platform.h"
#include "windows_shared/environment_block.h"
#include "windows_shared/system_text.h"

namespace {

// The commands started by StartCommand that have not been reaped yet.
constexpr int kCommandSlots = 16;
HANDLE g_commandProcesses[kCommandSlots];

// Closes the handles of the started commands that have ended.
void ReapCommands() {
  for (HANDLE &process : g_commandProcesses) {
    if (process != nullptr && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      CloseHandle(process);
      process = nullptr;
    }
  }
}

}  // namespace

std::wstring CommandEnvironment(const char *const *variables, int count) {
  std::vector<std::wstring> added;
  for (int k = 0; k < count; ++k) added.push_back(WideFromAnsi(variables[k]));
  return BuildEnvironmentBlock(MergeEnvironment(OwnEnvironment(), added));
}

std::wstring CommandShell() {
  std::vector<wchar_t> folder(MAX_PATH);
  const UINT length = GetSystemDirectoryW(folder.data(), MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  return std::wstring(folder.data(), length) + L"\\cmd.exe";
}

HANDLE OpenInheritableNull() {
  SECURITY_ATTRIBUTES inherit;
  ZeroMemory(&inherit, sizeof inherit);
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  const HANDLE handle = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle != INVALID_HANDLE_VALUE ? handle : nullptr;
}

std::wstring EventCommandLine(const char *command) {
  // The operator's text goes inside one pair of quotes, as typed: with /s,
  // cmd.exe removes exactly that pair and runs what is left, so quoted
  // programs and arguments work as they do at a prompt. /d: the registry's
  // AutoRun commands never run before an event command.
  return L"cmd.exe /d /s /c \"" + WideFromUtf8(command) + L"\"";
}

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

  const std::wstring shell = CommandShell();
  if (shell.empty()) return kCommandFailed;
  std::wstring commandLine = EventCommandLine(command);
  std::wstring environment = CommandEnvironment(variables, count);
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
  const BOOL ok = CreateProcessW(shell.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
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
