// The restart channel and the restarter at its far end, on Windows.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <string>

#include "platform/win32/win32_platform.h"
#include "windows_shared/command_line_quoting.h"
#include "windows_shared/system_text.h"

namespace {

// The channel holds 256 bytes, as the node's own tools expect of it.
constexpr unsigned kChannelBytes = 256;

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

bool StartRestarterWin32(const char *argv0, const char *marker, int readEnd) {
  // The program's own executable, not whatever argument 0 names: argument 0
  // is often a bare name that was found through PATH.
  const std::wstring path = OwnModulePath();
  if (path.empty()) return false;
  const std::wstring arguments[3] = {QuoteArgument(WideFromAnsi(argv0)),
                                     QuoteArgument(WideFromAnsi(marker)), std::to_wstring(readEnd)};
  const wchar_t *argv[4] = {arguments[0].c_str(), arguments[1].c_str(), arguments[2].c_str(),
                            nullptr};
  // The C runtime hands the inheritable descriptors to the child under the
  // same numbers; the child shares this console.
  const intptr_t process = _wspawnv(_P_NOWAIT, path.c_str(), argv);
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
