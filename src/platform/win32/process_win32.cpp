// This process on Windows: its ids, its standard handles, its environment
// and its end.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdlib>
#include <string>

#include "platform/win32/win32_platform.h"
#include "windows_shared/system_text.h"

// The MinGW runtime would expand wildcards in the command line, turning the
// help argument "?" into any one-letter file name; arguments arrive as typed.
extern "C" {
int _dowildcard = 0;
}

void EndIfOutputGoneWin32() {
  // A Windows console program goes on when the reader of its output has
  // gone; so does this one: its writes fail and nothing is lost but them.
}

void SetUpSignalsWin32() {
  // Windows hands a program no signal mask or SIGPIPE to set up.
}

long ProcessIdWin32() {
  return static_cast<long>(GetCurrentProcessId());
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

void RemoveEnvironmentVariable(const char *name) {
  SetEnvironmentVariableW(WideFromAnsi(name).c_str(), nullptr);
}

std::string ReadEnvironmentText(const char *name) {
  return Utf8FromWide(ReadEnvironmentWide(WideFromAnsi(name).c_str()));
}
