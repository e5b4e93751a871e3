// What the node file needs from Windows: environment, LockFileEx, file
// attributes, file mappings, MoveFileExW.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "node_file.h"
#include "node_journal.h"
#include "windows_shared/file_move.h"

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

// Tells why an open file may not serve as the lock file or journal, or
// returns null: in a shared folder anything may lie at those names. The
// handle was opened with FILE_FLAG_OPEN_REPARSE_POINT, so a link is the link
// itself. Owners are not compared: on Windows that is a matter of ACLs, and
// the node's folder is the user's own by default.
const char *RefuseSharedFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return "its kind cannot be read";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "it is a symbolic link";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "not a regular file";
  if (info.nNumberOfLinks != 1) return "it has other names (hard links)";
  return nullptr;
}

// Opens a file beside the node file, never through a reparse point. Not
// inheritable (null security attributes), so a started program does not keep
// it open.
HANDLE OpenBesideNode(const std::filesystem::path &path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

}  // namespace

bool ResolveNodePath(const std::filesystem::path &path, std::filesystem::path *real,
                     std::string *error) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    *real = path;
    return true;
  }
  // The system follows the whole chain; the final path names the real file.
  const HANDLE file =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // A link to a file not made yet: the link's own target.
    std::error_code code;
    const std::filesystem::path target = std::filesystem::read_symlink(path, code);
    if (code) {
      *error = "cannot follow the link " + DescribePath(path) + ": " +
               DescribeSystemError(GetLastError());
      return false;
    }
    *real = target.is_absolute() ? target : path.parent_path() / target;
    return true;
  }
  wchar_t buffer[32768];
  const DWORD length = GetFinalPathNameByHandleW(file, buffer, sizeof buffer / sizeof buffer[0],
                                                 FILE_NAME_NORMALIZED);
  const DWORD failure = GetLastError();
  CloseHandle(file);
  if (length == 0 || length >= sizeof buffer / sizeof buffer[0]) {
    *error = "cannot follow the link " + DescribePath(path) + ": " + DescribeSystemError(failure);
    return false;
  }
  std::wstring text(buffer, length);
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    text = L"\\\\" + text.substr(8);
  } else if (text.rfind(L"\\\\?\\", 0) == 0) {
    text = text.substr(4);
  }
  *real = std::filesystem::path(text);
  return true;
}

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
  const HANDLE file = OpenBesideNode(lockPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot open the lock file " + DescribePath(lockPath) + ": " +
             DescribeSystemError(GetLastError());
    return false;
  }
  if (const char *reason = RefuseSharedFile(file)) {
    CloseHandle(file);
    *error = "the lock file " + DescribePath(lockPath) + " is refused: " + reason;
    return false;
  }
  lock->handle = reinterpret_cast<std::intptr_t>(file);
  lock->held = false;
  return true;
}

bool TakeNodeLock(NodeLock *lock, std::string *error) {
  // Asked for without waiting, again and again until the wait is over, so
  // that a stopped process holding the lock does not freeze this one.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lockWaitMilliseconds);
  DWORD pause = 1;  // milliseconds; doubles up to 50
  for (;;) {
    OVERLAPPED range = {};
    if (LockFileEx(reinterpret_cast<HANDLE>(lock->handle),
                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range))
      break;
    const DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      *error = "cannot lock the lock file: " + DescribeSystemError(code);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = DescribeLockWait();
      return false;
    }
    Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 50);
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
                             JournalMap *journal, std::string *error) {
  *journal = JournalMap{};
  const HANDLE file = OpenBesideNode(journalPath, GENERIC_READ | GENERIC_WRITE,
                                     create ? OPEN_ALWAYS : OPEN_EXISTING);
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
  if (const char *refused = RefuseSharedFile(file)) {
    *error = refused;
    status = JournalStatus::kDamaged;
  } else if (!GetFileSizeEx(file, &size)) {
    *error = "cannot read the journal " + DescribePath(journalPath) + ": " +
             DescribeSystemError(GetLastError());
    status = JournalStatus::kFailed;
  } else if (size.QuadPart == 0 && !create) {
    status = JournalStatus::kMissing;
  } else if (size.QuadPart == 0) {
    // SetEndOfFile allocates the space, or fails when the disk has none.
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
    // Not inheritable either; the view keeps the mapping open once its
    // handle is closed.
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    void *view = mapping == nullptr
                     ? nullptr
                     : MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kJournalSize);
    if (view == nullptr) {
      *error = "cannot map the journal " + DescribePath(journalPath) + ": " +
               DescribeSystemError(GetLastError());
      status = JournalStatus::kFailed;
    } else {
      journal->bytes = static_cast<unsigned char *>(view);
      journal->handle = reinterpret_cast<std::intptr_t>(file);
    }
    if (mapping != nullptr) CloseHandle(mapping);
  }
  if (journal->bytes == nullptr) CloseHandle(file);
  return status;
}

bool IsJournalWhole(const JournalMap &journal) {
  LARGE_INTEGER size = {};
  return journal.bytes != nullptr &&
         GetFileSizeEx(reinterpret_cast<HANDLE>(journal.handle), &size) &&
         static_cast<std::uint64_t>(size.QuadPart) == kJournalSize;
}

void UnmapJournalFile(JournalMap *journal) {
  if (journal->bytes != nullptr) UnmapViewOfFile(journal->bytes);
  if (journal->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(journal->handle));
  *journal = JournalMap{};
}

void WhenForked(void (*)()) {}

bool WriteNewFile(const std::filesystem::path &path, const std::string &text, bool *exists,
                  std::string *error) {
  *exists = false;
  // CREATE_NEW makes a new file or fails, also when a link is at that name.
  const HANDLE file = OpenBesideNode(path, GENERIC_WRITE, CREATE_NEW);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    *exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    *error = "cannot write " + DescribePath(path) + ": " + DescribeSystemError(code);
    return false;
  }
  std::size_t written = 0;
  DWORD failure = 0;
  while (written < text.size() && failure == 0) {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1u << 30));
    if (!WriteFile(file, text.data() + written, chunk, &done, nullptr) || done == 0) {
      failure = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    }
    written += done;
  }
  if (!CloseHandle(file) && failure == 0) failure = GetLastError();
  if (failure != 0) {
    *error = "cannot write " + DescribePath(path) + ": " + DescribeSystemError(failure);
    DeleteFileW(path.c_str());
    return false;
  }
  return true;
}

bool ReplaceNodeFile(const std::filesystem::path &from, const std::filesystem::path &to,
                     std::string *error) {
  // A reader without the lock (an editor, a test reading the node as it
  // stands) is waited out for a moment.
  unsigned long failure = 0;
  if (!MoveOverReaders(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH, &failure)) {
    *error = "cannot replace " + DescribePath(to) + ": " + DescribeSystemError(failure);
    return false;
  }
  return true;
}

void PauseSeconds(std::uint32_t seconds) {
  // In slices that each fit Sleep's milliseconds.
  while (seconds > 0) {
    const std::uint32_t slice = seconds < 86400 ? seconds : 86400;
    Sleep(slice * 1000);
    seconds -= slice;
  }
}

unsigned long GetProcessNumber() {
  return static_cast<unsigned long>(GetCurrentProcessId());
}

}  // namespace vantrel
