// What the node file needs from Windows: environment, LockFileEx, MoveFileExW.
#include <windows.h>

#include <cstdlib>

#include "node_file.h"

namespace vantrel {

namespace {

std::string DescribeSystemError(DWORD code) {
  char text[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "system error " + std::to_string(code) : message;
}

}  // namespace

bool ReadEnvironmentPath(const char *name, std::filesystem::path *value) {
  // The wide variable, so that a folder name outside the code page survives.
  const std::wstring wideName(name, name + std::char_traits<char>::length(name));
  const wchar_t *text = _wgetenv(wideName.c_str());
  if (text == nullptr || text[0] == L'\0') return false;
  *value = std::filesystem::path(text);
  return true;
}

bool FindStateFolder(std::filesystem::path *folder, std::string *error) {
  if (ReadEnvironmentPath("LOCALAPPDATA", folder)) return true;
  *error = "cannot find the node file: set VANTREL_SIM_NODE, or LOCALAPPDATA";
  return false;
}

bool LockNodeFile(const std::filesystem::path &path, NodeLock *lock, std::string *error) {
  std::filesystem::path lockPath = path;
  lockPath += ".lock";
  // Not inheritable (null security attributes), so a started program does not
  // keep the lock file open.
  const HANDLE file = CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot open the lock file " + DescribePath(lockPath) + ": " +
             DescribeSystemError(GetLastError());
    return false;
  }
  OVERLAPPED range = {};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range)) {
    *error = "cannot lock " + DescribePath(lockPath) + ": " + DescribeSystemError(GetLastError());
    CloseHandle(file);
    return false;
  }
  lock->handle = reinterpret_cast<std::intptr_t>(file);
  return true;
}

void UnlockNodeFile(NodeLock *lock) {
  if (lock->handle == -1) return;
  const HANDLE file = reinterpret_cast<HANDLE>(lock->handle);
  OVERLAPPED range = {};
  UnlockFileEx(file, 0, 1, 0, &range);
  CloseHandle(file);
  lock->handle = -1;
}

bool ReplaceNodeFile(const std::filesystem::path &from, const std::filesystem::path &to,
                     std::string *error) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *error = "cannot replace " + DescribePath(to) + ": " + DescribeSystemError(GetLastError());
    return false;
  }
  return true;
}

unsigned long GetProcessNumber() {
  return static_cast<unsigned long>(GetCurrentProcessId());
}

}  // namespace vantrel
