// Event commands on Windows: started through cmd.exe in a process group of
// their own, their handles closed as they end.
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
  // The command gets standard output and error through inheritable copies;
  // its standard input is the null device, never the console's input, so no
  // command waits on the keyboard or takes the operator's keys. The list of
  // handles it inherits names these three alone: neither the channel's read
  // end nor any handle of the watchdog reaches it.
  CommandHandles handles;
  if (!OpenCommandHandles(&handles)) return kCommandFailed;
  const HANDLE process = StartCommandIn(shell, &commandLine, &environment, handles);
  CloseCommandHandles(&handles);
  if (process == nullptr) return kCommandFailed;
  g_commandProcesses[freeSlot] = process;
  return kCommandStarted;
}

bool OpenCommandHandles(CommandHandles *handles) {
  *handles = CommandHandles();
  handles->standard[0] = OpenInheritableNull();
  handles->standard[1] = InheritableCopy(STD_OUTPUT_HANDLE);
  handles->standard[2] = InheritableCopy(STD_ERROR_HANDLE);
  DWORD count = 0;
  for (HANDLE handle : handles->standard)
    if (handle != nullptr) handles->inherited[count++] = handle;
  if (count == 0) return true;  // nothing to inherit: no list
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  handles->listStorage.assign(size, 0);
  handles->list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(handles->listStorage.data());
  if (!InitializeProcThreadAttributeList(handles->list, 1, 0, &size)) {
    handles->list = nullptr;
    CloseCommandHandles(handles);
    return false;
  }
  if (!UpdateProcThreadAttribute(handles->list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 handles->inherited, count * sizeof(HANDLE), nullptr, nullptr)) {
    CloseCommandHandles(handles);
    return false;
  }
  return true;
}

void CloseCommandHandles(CommandHandles *handles) {
  if (handles->list != nullptr) DeleteProcThreadAttributeList(handles->list);
  handles->list = nullptr;
  for (HANDLE &handle : handles->standard) {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
  }
}

HANDLE StartCommandIn(const std::wstring &shell, std::wstring *commandLine,
                      std::wstring *environment, const CommandHandles &handles) {
  STARTUPINFOEXW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles.standard[0];
  startup.StartupInfo.hStdOutput = handles.standard[1];
  startup.StartupInfo.hStdError = handles.standard[2];
  startup.lpAttributeList = handles.list;
  // A process group of its own: a Ctrl+C typed for TETHRA does not end an
  // alert half-way (the group starts with Ctrl+C ignored).
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  if (handles.list != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION started;
  if (!CreateProcessW(shell.c_str(), commandLine->data(), nullptr, nullptr, handles.list != nullptr,
                      flags, environment->data(), nullptr, &startup.StartupInfo, &started))
    return nullptr;
  CloseHandle(started.hThread);
  return started.hProcess;
}
