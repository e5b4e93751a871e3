#include "service_log.h"

#include <cstdio>
#include <mutex>

#include "log_rotation.h"
#include "safe_places.h"
#include "service_manager.h"
#include "service_names.h"
#include "service_status.h"
#include "tethra_messages.h"
#include "windows_shared/held_way.h"
#include "windows_shared/system_text.h"

namespace {

// The log, written under g_logLock.
std::mutex g_logLock;
std::wstring g_logPath;
HANDLE g_logFile = INVALID_HANDLE_VALUE;
std::uint64_t g_logSize = 0;
std::uint64_t g_logLimit = kLogRotateBytes;
bool g_logEndsLine = true;
// In a run of failures of the log: its first failure is an Event Log entry,
// and so is the first write after it.
bool g_logFailing = false;

// The Event Log's source, open while the service runs; null when it could
// not be opened.
HANDLE g_eventSource = nullptr;

bool RenameFile(const std::wstring &from, const std::wstring &to) {
  return g_serviceManager.MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
}

bool RemoveFile(const std::wstring &path) {
  return g_serviceManager.DeleteFileW(path.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Anything at that name, a folder too: nothing is ever moved onto it.
bool FileExists(const std::wstring &path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

const LogFileOps kLogFileOps = {RenameFile, RemoveFile, FileExists};

// Shows a failure of the log in the Event Log, once per run of failures;
// the service goes on, its status showing no error while it runs. Under
// g_logLock.
void ReportLogFailure(const std::string &why) {
  if (g_logFailing) return;
  g_logFailing = true;
  ReportEntry(MSG_SERVICE_LOG_FAILED, EVENTLOG_ERROR_TYPE, {Utf8FromWide(g_logPath), why});
}

void ReportLogFailure(DWORD error) {
  ReportLogFailure(SystemReason(error));
}

// Ends a run of failures of the log, once bytes reached it again. Under
// g_logLock.
void ReportLogWritten() {
  if (!g_logFailing) return;
  g_logFailing = false;
  ReportEntry(MSG_SERVICE_LOG_WRITTEN_AGAIN, EVENTLOG_INFORMATION_TYPE, {Utf8FromWide(g_logPath)});
}

// The identity of an open file: its volume and its index there.
bool SameFile(HANDLE left, HANDLE right) {
  BY_HANDLE_FILE_INFORMATION one;
  BY_HANDLE_FILE_INFORMATION other;
  // When it cannot be told, the file is taken to be the same.
  if (!GetFileInformationByHandle(left, &one) || !GetFileInformationByHandle(right, &other))
    return true;
  return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// Whether the open log is still the file at its path: false once it was
// moved, renamed or removed while open (a removed file that a handle still
// holds may refuse to be opened until that handle is closed). Under
// g_logLock.
bool LogStillAtPath() {
  const HANDLE there = g_serviceManager.OpenFileAtLogPath(g_logPath);
  if (there == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
           error != ERROR_ACCESS_DENIED;
  }
  const bool same = SameFile(g_logFile, there);
  CloseHandle(there);
  return same;
}

// Holds the log's folder and every folder above it, each judged by its
// handle (held_way.h), so that none can be renamed away or replaced while
// the host opens or rotates the log by name; a refusal is a failure of the
// log. Under g_logLock.
bool HoldLogFolder(HeldWay *way) {
  const std::wstring folder = FolderOf(g_logPath);
  const PlaceCheck place = way->Hold(ServiceFolderAccess(), folder);
  if (place.safe) return true;
  ReportLogFailure(DescribeUnsafePlace("log folder", folder, place) + ".");
  return false;
}

// Opens the log for appending, unless it is open; under g_logLock. Its
// folder is looked at again first: it was made or found safe at the start,
// and may have been replaced since, or be gone (made again then, as at the
// start, protected). A link planted at the log's own name is not followed.
bool OpenLog() {
  if (g_logFile != INVALID_HANDLE_VALUE) return true;
  const std::wstring folder = FolderOf(g_logPath);
  const PlaceCheck place = MakeSafeFolder(folder);
  if (!place.safe) {
    ReportLogFailure(DescribeUnsafePlace("log folder", folder, place) + ".");
    return false;
  }
  HeldWay way;
  if (!HoldLogFolder(&way)) return false;
  // Others may read it, and move or remove it, while it is open.
  g_logFile =
      CreateFileW(g_logPath.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (g_logFile == INVALID_HANDLE_VALUE) {
    ReportLogFailure(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileInformationByHandle(g_logFile, &information) &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(g_logFile);
    g_logFile = INVALID_HANDLE_VALUE;
    ReportLogFailure("the log's name is a link, which is not followed.");
    return false;
  }
  LARGE_INTEGER size;
  g_logSize = GetFileSizeEx(g_logFile, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  // A new file begins a line.
  if (g_logSize == 0) g_logEndsLine = true;
  return true;
}

// Under g_logLock.
void CloseLogFile() {
  if (g_logFile != INVALID_HANDLE_VALUE) CloseHandle(g_logFile);
  g_logFile = INVALID_HANDLE_VALUE;
}

// Appends bytes to the log, rotating it first when they would take it past
// its limit; bytes that cannot be written are dropped. Under g_logLock.
void WriteLog(const char *bytes, std::size_t length) {
  if (length == 0) return;
  // A log moved or removed while open is left to whoever moved it, and a
  // new one begins at the path: nothing written from now on goes astray.
  if (g_logFile != INVALID_HANDLE_VALUE && !LogStillAtPath()) CloseLogFile();
  if (!OpenLog()) return;
  if (LogNeedsRotation(g_logSize, length, g_logLimit)) {
    CloseLogFile();
    // The rotation renames and deletes files by name: their folder, and
    // every one above it, is judged again first, and held until the new log
    // is open.
    HeldWay way;
    if (!HoldLogFolder(&way)) return;
    RotateLog(g_logPath, kLogKeptFiles, kLogFileOps);
    if (!OpenLog()) return;
  }
  DWORD written = 0;
  if (!WriteFile(g_logFile, bytes, static_cast<DWORD>(length), &written, nullptr)) {
    ReportLogFailure(GetLastError());
  } else {
    ReportLogWritten();
  }
  g_logSize += written;
  if (written > 0) g_logEndsLine = bytes[written - 1] == '\n';
}

}  // namespace

HANDLE OpenFileAtLogPath(const std::wstring &path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

void UseLog(const std::wstring &path, std::uint64_t rotateBytes) {
  const std::lock_guard<std::mutex> hold(g_logLock);
  CloseLogFile();
  g_logPath = path;
  g_logLimit = rotateBytes;
  g_logFailing = false;
  g_logEndsLine = true;
}

void WriteToLog(const char *bytes, std::size_t length) {
  const std::lock_guard<std::mutex> hold(g_logLock);
  WriteLog(bytes, length);
}

void LogLine(const std::string &text) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  const std::lock_guard<std::mutex> hold(g_logLock);
  const std::string line =
      std::string(g_logEndsLine ? "" : "\r\n") + stamp + "tethra-service: " + text + "\r\n";
  WriteLog(line.data(), line.size());
}

void CloseLog() {
  const std::lock_guard<std::mutex> hold(g_logLock);
  CloseLogFile();
}

void OpenEventSource() {
  g_eventSource = g_serviceManager.RegisterEventSourceW(nullptr, kEventSource);
}

void CloseEventSource() {
  if (g_eventSource != nullptr) g_serviceManager.DeregisterEventSource(g_eventSource);
  g_eventSource = nullptr;
}

void ReportEntry(DWORD id, WORD type, const std::vector<std::string> &strings) {
  if (g_eventSource == nullptr) return;
  std::vector<std::wstring> wide;
  for (const std::string &text : strings) wide.push_back(WideFromUtf8(text));
  std::vector<const wchar_t *> list;
  for (const std::wstring &text : wide) list.push_back(text.c_str());
  g_serviceManager.ReportEventW(g_eventSource, type, 0, id, nullptr, static_cast<WORD>(list.size()),
                                0, list.empty() ? nullptr : list.data(), nullptr);
}
