// What the node file needs from Windows: environment, LockFileEx, file
// attributes, file mappings, MoveFileExW.
#include <windows.h>

#include <cstdlib>

#include "node_file.h"
#include "node_journal.h"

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

bool OpenLockFile(const std::filesystem::path &path, NodeLock *lock, std::string *error) {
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
  lock->handle = reinterpret_cast<std::intptr_t>(file);
  lock->held = false;
  return true;
}

bool TakeNodeLock(NodeLock *lock, std::string *error) {
  OVERLAPPED range = {};
  if (!LockFileEx(reinterpret_cast<HANDLE>(lock->handle), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0,
                  &range)) {
    *error = "cannot lock the lock file: " + DescribeSystemError(GetLastError());
    return false;
  }
  lock->held = true;
  return true;
}

void ReleaseNodeLock(NodeLock *lock) {
  if (lock->held) {
    OVERLAPPED range = {};
    UnlockFileEx(reinterpret_cast<HANDLE>(lock->handle), 0, 1, 0, &range);
  }
  lock->held = false;
}

void CloseLockFile(NodeLock *lock) {
  if (lock->handle == -1) return;
  ReleaseNodeLock(lock);
  CloseHandle(reinterpret_cast<HANDLE>(lock->handle));
  lock->handle = -1;
}

bool ReadNodeFileStamp(const std::filesystem::path &path, NodeFileStamp *stamp) {
  *stamp = NodeFileStamp{};
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  }
  stamp->exists = true;
  stamp->size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  stamp->modified = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime);
  return true;
}

JournalStatus MapJournalFile(const std::filesystem::path &journalPath, bool create,
                             unsigned char **bytes, std::string *error) {
  *bytes = nullptr;
  const HANDLE file =
      CreateFileW(journalPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (!create && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND))
      return JournalStatus::kMissing;
    *error =
        "cannot open the journal " + DescribePath(journalPath) + ": " + DescribeSystemError(code);
    return JournalStatus::kFailed;
  }
  JournalStatus status = JournalStatus::kMapped;
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file, &size)) {
    *error = "cannot read the journal " + DescribePath(journalPath) + ": " +
             DescribeSystemError(GetLastError());
    status = JournalStatus::kFailed;
  } else if (size.QuadPart == 0 && !create) {
    status = JournalStatus::kMissing;
  } else if (size.QuadPart == 0) {
    LARGE_INTEGER end = {};
    end.QuadPart = static_cast<LONGLONG>(kJournalSize);
    if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
      *error = "cannot make the journal " + DescribePath(journalPath) + ": " +
               DescribeSystemError(GetLastError());
      status = JournalStatus::kFailed;
    }
  } else if (static_cast<std::uint64_t>(size.QuadPart) != kJournalSize) {
    *error = "it is not " + std::to_string(kJournalSize) + " bytes long";
    status = JournalStatus::kDamaged;
  }
  if (status == JournalStatus::kMapped) {
    // Not inheritable either; the view keeps the mapping and the file open
    // once both handles are closed.
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    void *view = mapping == nullptr
                     ? nullptr
                     : MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kJournalSize);
    if (view == nullptr) {
      *error = "cannot map the journal " + DescribePath(journalPath) + ": " +
               DescribeSystemError(GetLastError());
      status = JournalStatus::kFailed;
    } else {
      *bytes = static_cast<unsigned char *>(view);
    }
    if (mapping != nullptr) CloseHandle(mapping);
  }
  CloseHandle(file);
  return status;
}

void UnmapJournalFile(unsigned char *bytes) {
  if (bytes != nullptr) UnmapViewOfFile(bytes);
}

void WhenForked(void (*)()) {}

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
