// A file put in place in one step on Windows: written beside its place, then
// moved over it with MoveFileExW's replace; run as LocalSystem, only in a
// folder judged safe for it and held while this process writes there; and
// the lock that says which process writes it.
#include <windows.h>

#include <functional>
#include <map>
#include <string_view>

#include "platform/win32/win32_platform.h"
#include "windows_shared/file_move.h"
#include "windows_shared/held_way.h"
#include "windows_shared/system_text.h"

namespace {

// The wide forms of the last paths asked for: a file is put in the same
// place check after check, so each is converted once.
struct WidePath {
  std::string utf8;
  std::wstring wide;
};

const std::wstring &Widened(WidePath *cache, const char *path) {
  if (cache->utf8 != path) {
    cache->utf8 = path;
    cache->wide = WideFromUtf8(cache->utf8);
  }
  return cache->wide;
}

WidePath g_target;
WidePath g_temporary;

bool WriteAll(HANDLE file, const unsigned char *bytes, std::size_t count) {
  while (count > 0) {
    const DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!WriteFile(file, bytes, chunk, &written, nullptr) || written == 0) return false;
    bytes += written;
    count -= written;
  }
  return true;
}

// The folder of the file put in place, held while this process runs as
// LocalSystem.
HeldWay g_heldFolder;

// The whole path of the folder that `file` is in; "" when it cannot be told.
std::wstring WholeFolderOf(const std::wstring &file) {
  wchar_t *name = nullptr;
  const DWORD size = GetFullPathNameW(file.c_str(), 0, nullptr, nullptr);
  if (size == 0) return L"";
  std::wstring whole(size, L'\0');
  const DWORD length = GetFullPathNameW(file.c_str(), size, whole.data(), &name);
  if (length == 0 || length >= size || name == nullptr) return L"";
  // Without the backslash before the name, but a drive's root keeps its own.
  std::size_t end = static_cast<std::size_t>(name - whole.data());
  if (end > 0 && !(end == 3 && whole[1] == L':')) --end;
  return whole.substr(0, end);
}

}  // namespace

// Run as the service's account, a file is written, and a lock file made,
// only where no ordinary user could have it written elsewhere or put in its
// place.
bool RunAsLocalSystem() {
  static const bool asLocalSystem = RunsAsLocalSystem();
  return asLocalSystem;
}

bool ReplaceFileWin32(const char *path, const char *temporaryPath, const void *bytes,
                      std::size_t count, std::string *reason) {
  if (RunAsLocalSystem())
    return ReplaceFileInHeldFolder(RealFolderAccess(), &g_heldFolder, path, temporaryPath, bytes,
                                   count, reason);
  return ReplaceFileAnywhere(path, temporaryPath, bytes, count, reason);
}

bool JudgeFolderOf(const FolderAccess &access, HeldWay *held, const char *file,
                   std::string *reason) {
  const std::wstring wide = WideFromUtf8(file);
  const std::wstring folder = wide.empty() ? L"" : WholeFolderOf(wide);
  if (folder.empty()) {
    *reason = SystemMessage(ERROR_INVALID_NAME);
    return false;
  }
  // Held from the first look on, and judged again, by the handles held,
  // at each.
  const PlaceCheck check = held->Keep(access, folder);
  if (check.safe) return true;
  *reason = AnsiFromWide(L"its folder " + folder + L" is not safe for LocalSystem: " +
                         WideFromUtf8(check.problem + "; " + check.fix));
  return false;
}

bool ReplaceFileInHeldFolder(const FolderAccess &access, HeldWay *held, const char *path,
                             const char *temporaryPath, const void *bytes, std::size_t count,
                             std::string *reason) {
  return JudgeFolderOf(access, held, path, reason) &&
         ReplaceFileAnywhere(path, temporaryPath, bytes, count, reason);
}

bool ReplaceFileAnywhere(const char *path, const char *temporaryPath, const void *bytes,
                         std::size_t count, std::string *reason) {
  const std::wstring &target = Widened(&g_target, path);
  const std::wstring &temporary = Widened(&g_temporary, temporaryPath);
  if (target.empty() || temporary.empty()) {
    *reason = SystemMessage(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  // A file or link left at the temporary name (a run that was killed between
  // the steps) is removed, and the new file is made afresh, so that nothing
  // found there is written through. The handle is not inheritable, and
  // nobody else may open the file while it is written.
  if (!DeleteFileW(temporary.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    *reason = SystemMessage(GetLastError());
    return false;
  }
  const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *reason = SystemMessage(GetLastError());
    return false;
  }
  bool written = WriteAll(file, static_cast<const unsigned char *>(bytes), count);
  DWORD error = GetLastError();
  if (!CloseHandle(file) && written) {
    written = false;
    error = GetLastError();
  }
  if (written && MoveOverReaders(temporary.c_str(), target.c_str(), 0, &error)) return true;
  DeleteFileW(temporary.c_str());
  *reason = SystemMessage(error);
  return false;
}

int HoldFileLockWin32(const char *lockPath, std::string *reason) {
  // Opened once for each path and kept open, not inheritable: the lock
  // lasts as long as the handle.
  static std::map<std::string, HANDLE, std::less<>> held;
  // Looked up as it is, so that a write allocates nothing.
  if (held.find(std::string_view(lockPath)) != held.end()) return kLockHeld;
  if (RunAsLocalSystem() && !JudgeFolderOf(RealFolderAccess(), &g_heldFolder, lockPath, reason))
    return kLockFailed;
  const std::wstring wide = WideFromUtf8(lockPath);
  if (wide.empty()) {
    *reason = SystemMessage(ERROR_NO_UNICODE_TRANSLATION);
    return kLockFailed;
  }
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *reason = SystemMessage(GetLastError());
    return kLockFailed;
  }
  OVERLAPPED whole = {};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return kLockTaken;
    *reason = SystemMessage(error);
    return kLockFailed;
  }
  held.emplace(lockPath, file);
  return kLockHeld;
}
