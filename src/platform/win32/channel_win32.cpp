// The restart channel and the restarter at its far end, on Windows.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/win32_platform.h"
#include "windows_shared/command_line_quoting.h"
#include "windows_shared/environment_block.h"
#include "windows_shared/system_text.h"

namespace {

// The channel holds 256 bytes, as the node's own tools expect of it.
constexpr unsigned kChannelBytes = 256;
// What the restarter's report pipe holds, bytes.
constexpr unsigned kReportBytes = 65536;

HANDLE g_restarterProcess = nullptr;

}  // namespace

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
  return true;
}

long WriteChannelWin32(int writeEnd, const void *bytes, std::size_t count) {
  return _write(writeEnd, bytes, static_cast<unsigned>(count));
}

long ReadChannelWin32(int readEnd, void *bytes, std::size_t count) {
  return _read(readEnd, bytes, static_cast<unsigned>(count));
}

void CloseChannelWin32(int end) {
  _close(end);
}

bool IsOpenDescriptorWin32(int descriptor) {
  return _get_osfhandle(descriptor) != -1;
}

bool OpenReportsWin32(int *readEnd, int *writeEnd) {
  int fds[2];
  // Room for thousands of reports, so that a restarter never waits on a
  // monitor that reads them once a check. Neither end is inherited as made;
  // StartRestarter hands an inheritable copy of the write end over.
  if (_pipe(fds, kReportBytes, _O_BINARY | _O_NOINHERIT) != 0) return false;
  *readEnd = fds[0];
  *writeEnd = fds[1];
  return true;
}

long ReadReportsWin32(int readEnd, void *bytes, std::size_t count) {
  // Only what is there: an anonymous pipe's read would wait.
  DWORD available = 0;
  const HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(readEnd));
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return -1;
  if (available == 0) return 0;
  const unsigned wanted = static_cast<unsigned>(count < available ? count : available);
  return _read(readEnd, bytes, wanted);
}

bool StartRestarterWin32(const char *argv0, const char *marker, int readEnd, int reportEnd) {
  // The program's own executable, not whatever argument 0 names: argument 0
  // is often a bare name that was found through PATH.
  const std::wstring path = OwnModulePath();
  if (path.empty()) return false;
  const std::wstring arguments[3] = {QuoteArgument(WideFromAnsi(argv0)),
                                     QuoteArgument(WideFromAnsi(marker)), std::to_wstring(readEnd)};
  const wchar_t *argv[4] = {arguments[0].c_str(), arguments[1].c_str(), arguments[2].c_str(),
                            nullptr};
  // The report end as an inheritable copy, its number in the restarter's
  // environment; without one, the variable is left out.
  const int inheritable = reportEnd >= 0 ? _dup(reportEnd) : -1;
  const std::wstring variable = WideFromAnsi(kRestarterReportsVariable);
  std::vector<std::wstring> environment;
  for (const std::wstring &entry : OwnEnvironment())
    if (_wcsicmp(EnvironmentName(entry).c_str(), variable.c_str()) != 0)
      environment.push_back(entry);
  if (inheritable >= 0) environment.push_back(variable + L"=" + std::to_wstring(inheritable));
  std::vector<const wchar_t *> entries;
  for (const std::wstring &entry : environment) entries.push_back(entry.c_str());
  entries.push_back(nullptr);
  // The C runtime hands the inheritable descriptors to the child under the
  // same numbers; the child shares this console.
  const intptr_t process = _wspawnve(_P_NOWAIT, path.c_str(), argv, entries.data());
  if (inheritable >= 0) _close(inheritable);
  if (process == -1) return false;
  g_restarterProcess = reinterpret_cast<HANDLE>(process);
  return true;
}

bool RestarterHasEndedWin32() {
  if (g_restarterProcess == nullptr) return true;
  return WaitForSingleObject(g_restarterProcess, 0) == WAIT_OBJECT_0;
}

void HoldChannelReadEndWin32(int /*readEnd*/) {
  // Nothing to keep: every command starts with a list of the handles it
  // inherits (CommandHandles), and the channel's read end is never on it.
}

void KeepFromCommandsWin32(int /*descriptor*/) {
  // As for the channel's read end: never on a command's list of handles.
}
