#include "service_host.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "log_rotation.h"
#include "output_pump.h"
#include "restart_policy.h"
#include "service_install.h"
#include "service_manager.h"
#include "service_names.h"
#include "service_settings.h"
#include "service_status.h"
#include "tethra_messages.h"
#include "windows_shared/system_text.h"

namespace {

// What tethra.exe gets in its environment unless the stored variables say
// otherwise: its link events go to the Event Log too.
constexpr const wchar_t *kDefaultEventLogSetting = L"TETHRA_EVENT_LOG=TETHRA";
// Values under Parameters that only the tests set: a shorter wait before a
// new start (whole seconds) and a smaller log size for the rotation (bytes).
constexpr const wchar_t *kTestRestartWait = L"TestRestartWaitSeconds";
constexpr const wchar_t *kTestLogLimit = L"TestLogRotateBytes";
// And one that makes each "started" line show how many handles the host
// holds, so that a test sees that none is left behind by a run.
constexpr const wchar_t *kTestShowHandles = L"TestShowHandleCount";
// How long the end of tethra's processes may take to show as the end of
// its output, milliseconds.
constexpr DWORD kDrainWait = 5000;
// How long the rest of a run (the restarter, the event commands, the
// `exiting` alert among them) may take to end by itself once tethra.exe has
// ended on its own, milliseconds.
constexpr DWORD kLastAlertWait = 10000;

const char kHelp[] =
    "usage: tethra-service install [--env NAME=VALUE]... [--depend SERVICE]... [--delayed]\n"
    "                              [--log FILE] [--] ARGUMENT...\n"
    "       tethra-service uninstall\n"
    "\n"
    "install    registers the Windows service TETHRA (started with the system),\n"
    "           which runs tethra.exe from this folder with the ARGUMENTs and\n"
    "           the variables given, logs what it prints to FILE (default\n"
    "           %ProgramData%\\TETHRA\\tethra.log, rotated at 10 MiB, five kept)\n"
    "           and starts it again 30 s after status 1. --depend: start after\n"
    "           that service (the node software's); --delayed: start a little\n"
    "           after the system's other automatic services. Over an installed\n"
    "           service it replaces the settings.\n"
    "uninstall  stops the service if it runs and removes it.\n"
    "\n"
    "Both need an administrator. Then: net start TETHRA, sc query TETHRA.\n";

// The service's state, shared by the service's thread, its control handler
// and the thread that reads tethra's output; the status is service_status's.
CRITICAL_SECTION g_lock;
HANDLE g_stopEvent = nullptr;

// The log, written under g_lock.
std::wstring g_logPath;
HANDLE g_logFile = INVALID_HANDLE_VALUE;
std::uint64_t g_logSize = 0;
std::uint64_t g_logLimit = kLogRotateBytes;
bool g_logFailureReported = false;
bool g_logEndsLine = true;
// In a run of failures of the log: its first failure is an Event Log entry,
// and so is the first write after it.
bool g_logFailing = false;
// The log is the default one, whose folder the host makes safe.
bool g_logIsDefault = true;

// The Event Log's source, open while the service runs; null when it could
// not be opened (the entries are then lost, the log lines stay).
HANDLE g_eventSource = nullptr;

// --- the Event Log ------------------------------------------------------

// Reports one of the host's entries under the source TETHRA: message `id`,
// `type` (EVENTLOG_INFORMATION_TYPE, ...), with its insertion strings (text
// in the ANSI code page). Nothing while the source is not open.
void ReportEntry(DWORD id, WORD type, const std::vector<std::string> &strings = {}) {
  if (g_eventSource == nullptr) return;
  std::vector<std::wstring> wide;
  for (const std::string &text : strings) wide.push_back(WideFromAnsi(text));
  std::vector<const wchar_t *> list;
  for (const std::wstring &text : wide) list.push_back(text.c_str());
  ReportEventW(g_eventSource, type, 0, id, nullptr, static_cast<WORD>(list.size()), 0,
               list.empty() ? nullptr : list.data(), nullptr);
}

// --- the log ------------------------------------------------------------

bool RenameFile(const std::wstring &from, const std::wstring &to) {
  return MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
}

bool RemoveFile(const std::wstring &path) {
  return DeleteFileW(path.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Anything at that name, a folder too: nothing is ever moved onto it.
bool FileExists(const std::wstring &path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

const LogFileOps kLogFileOps = {RenameFile, RemoveFile, FileExists};

// Shows a failure of the log: once in the service's status (`sc query`
// shows it as its exit code while it runs), and in the Event Log once per
// run of failures; the service goes on. Under g_lock.
void ReportLogFailure(DWORD error) {
  if (!g_logFailing) {
    g_logFailing = true;
    ReportEntry(MSG_SERVICE_LOG_FAILED, EVENTLOG_ERROR_TYPE,
                {AnsiFromWide(g_logPath), SystemMessage(error)});
  }
  if (g_logFailureReported) return;
  g_logFailureReported = true;
  ReportRunningError(error);
}

// Ends a run of failures of the log, once bytes reached it again. Under
// g_lock.
void ReportLogWritten() {
  if (!g_logFailing) return;
  g_logFailing = false;
  ReportEntry(MSG_SERVICE_LOG_WRITTEN_AGAIN, EVENTLOG_INFORMATION_TYPE, {AnsiFromWide(g_logPath)});
}

// Makes every missing folder above the file.
void MakeFolders(const std::wstring &file) {
  for (std::size_t at = file.find_first_of(L"\\/", 3); at != std::wstring::npos;
       at = file.find_first_of(L"\\/", at + 1)) {
    CreateDirectoryW(file.substr(0, at).c_str(), nullptr);
  }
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
// holds may refuse to be opened until that handle is closed). Under g_lock.
bool LogStillAtPath() {
  const HANDLE there = CreateFileW(g_logPath.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (there == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
           error != ERROR_ACCESS_DENIED;
  }
  const bool same = SameFile(g_logFile, there);
  CloseHandle(there);
  return same;
}

// Opens the log for appending, unless it is open; under g_lock.
bool OpenLog() {
  if (g_logFile != INVALID_HANDLE_VALUE) return true;
  if (g_logIsDefault) MakeDefaultLogFolder();
  MakeFolders(g_logPath);
  // Others may read it, and move or remove it, while it is open.
  g_logFile = CreateFileW(g_logPath.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (g_logFile == INVALID_HANDLE_VALUE) {
    ReportLogFailure(GetLastError());
    return false;
  }
  LARGE_INTEGER size;
  g_logSize = GetFileSizeEx(g_logFile, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  // A new file begins a line.
  if (g_logSize == 0) g_logEndsLine = true;
  return true;
}

void CloseLog() {
  if (g_logFile != INVALID_HANDLE_VALUE) CloseHandle(g_logFile);
  g_logFile = INVALID_HANDLE_VALUE;
}

// Appends bytes to the log, rotating it first when they would take it past
// its limit; bytes that cannot be written are dropped. Under g_lock.
void WriteLog(const char *bytes, std::size_t length) {
  if (length == 0) return;
  // A log moved or removed while open is left to whoever moved it, and a
  // new one begins at the path: nothing written from now on goes astray.
  if (g_logFile != INVALID_HANDLE_VALUE && !LogStillAtPath()) CloseLog();
  if (!OpenLog()) return;
  if (LogNeedsRotation(g_logSize, length, g_logLimit)) {
    CloseLog();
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

// Appends one of the host's own lines, with the local date and time, on a
// line of its own.
void LogLine(const std::string &text) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  EnterCriticalSection(&g_lock);
  const std::string line =
      std::string(g_logEndsLine ? "" : "\r\n") + stamp + "tethra-service: " + text + "\r\n";
  WriteLog(line.data(), line.size());
  LeaveCriticalSection(&g_lock);
}

// One read of tethra's output pipe.
OutputRead ReadPipe(void *pipe, char *buffer, std::size_t size) {
  DWORD got = 0;
  const BOOL ok =
      ReadFile(static_cast<HANDLE>(pipe), buffer, static_cast<DWORD>(size), &got, nullptr);
  return OutputRead{ok != FALSE, got};
}

void WriteToLog(void *, const char *bytes, std::size_t length) {
  EnterCriticalSection(&g_lock);
  WriteLog(bytes, length);
  LeaveCriticalSection(&g_lock);
}

// Reads tethra's output until every process that holds the pipe has ended
// (or the read is cancelled), appends it to the log as it comes (a read of
// no bytes is not the end: see PumpOutput), and closes the pipe's read end.
DWORD WINAPI ReadOutput(void *pipe) {
  PumpOutput(OutputPump{ReadPipe, WriteToLog, pipe});
  CloseHandle(static_cast<HANDLE>(pipe));
  return 0;
}

// --- the service --------------------------------------------------------

DWORD WINAPI HandleControl(DWORD control, DWORD, void *, void *) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ReportState(SERVICE_STOP_PENDING, kDrainWait + 2000);
      SetEvent(g_stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The stored settings, read at each start of the service; `problem` says
// what of them could not be used (empty when all could).
struct StoredSettings {
  std::string problem;
  // False when tethra.exe must not be started: its arguments or its log
  // could not be read as stored, and would be made up.
  bool usable = true;
  std::wstring arguments;
  std::vector<std::wstring> environment;
  DWORD restartWait = kRestartWaitSeconds;
  std::uint64_t logLimit = kLogRotateBytes;
  bool showHandles = false;
};

// How a stored value was read.
enum class ValueRead { kWhole, kMissing, kBad };

// A value as it is stored, read whole: its type and its text in UTF-16
// units. A value that changes between the reading of its size and of its
// bytes is read again. kBad, with `problem` set, when it cannot be read
// whole or its size is no whole number of units; kMissing when it is not
// there (`problem` says so too).
ValueRead ReadValue(HKEY key, const wchar_t *name, DWORD *type, std::vector<wchar_t> *data,
                    std::string *problem) {
  const std::string which = "the value " + AnsiFromWide(name);
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = 0;
    LSTATUS result = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    if (result == ERROR_FILE_NOT_FOUND) {
      *problem = which + " is missing.";
      return ValueRead::kMissing;
    }
    if (result != ERROR_SUCCESS) break;
    // Room for two more units than asked: a value grown since is seen as
    // such (ERROR_MORE_DATA), and read again.
    std::vector<BYTE> bytes(size + 2 * sizeof(wchar_t));
    DWORD got = static_cast<DWORD>(bytes.size());
    result = RegQueryValueExW(key, name, nullptr, type, bytes.data(), &got);
    if (result == ERROR_MORE_DATA) continue;
    if (result != ERROR_SUCCESS) break;
    if (got % sizeof(wchar_t) != 0) {
      *problem = which + " has " + std::to_string(got) + " bytes, which is no text.";
      return ValueRead::kBad;
    }
    data->assign(reinterpret_cast<const wchar_t *>(bytes.data()),
                 reinterpret_cast<const wchar_t *>(bytes.data()) + got / sizeof(wchar_t));
    return ValueRead::kWhole;
  }
  *problem = which + " cannot be read whole.";
  return ValueRead::kBad;
}

// A REG_SZ or REG_EXPAND_SZ value's text, expanded for the latter; one of
// another type is kBad, with `problem` set.
ValueRead ReadText(HKEY key, const wchar_t *name, bool expandable, std::wstring *text,
                   std::string *problem) {
  DWORD type = REG_NONE;
  std::vector<wchar_t> data;
  const ValueRead read = ReadValue(key, name, &type, &data, problem);
  if (read != ValueRead::kWhole) return read;
  if (type != REG_SZ && !(expandable && type == REG_EXPAND_SZ)) {
    *problem = "the value " + AnsiFromWide(name) + " is not a REG_SZ" +
               (expandable ? " or REG_EXPAND_SZ." : ".");
    return ValueRead::kBad;
  }
  *text = std::wstring(data.data(), data.size());
  *text = text->substr(0, text->find(L'\0'));
  if (type == REG_EXPAND_SZ) *text = ExpandVariables(*text);
  return ValueRead::kWhole;
}

bool ReadNumber(HKEY key, const wchar_t *name, DWORD *number) {
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return false;
  }
  *number = value;
  return true;
}

StoredSettings ReadSettings() {
  StoredSettings settings;
  g_logPath = kDefaultLog;
  g_logIsDefault = true;
  HKEY key = nullptr;
  const LSTATUS opened =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, &key);
  if (opened != ERROR_SUCCESS) {
    settings.problem = "the key " + AnsiFromWide(kParametersKey) +
                       " cannot be read: " + SystemMessage(static_cast<DWORD>(opened));
    settings.usable = false;
  } else {
    // Arguments that cannot be read as stored would be made up: nothing is
    // started with them.
    if (ReadText(key, L"Arguments", false, &settings.arguments, &settings.problem) !=
        ValueRead::kWhole)
      settings.usable = false;
    DWORD type = REG_NONE;
    std::vector<wchar_t> environment;
    std::string unread;
    const ValueRead read = ReadValue(key, L"Environment", &type, &environment, &unread);
    if (read == ValueRead::kBad) {
      if (settings.problem.empty()) settings.problem = unread;
      settings.usable = false;
    }
    for (const std::wstring &setting : DecodeMultiString(environment.data(), environment.size())) {
      if (type == REG_MULTI_SZ && IsEnvironmentSetting(setting))
        settings.environment.push_back(setting);
      else if (settings.problem.empty())
        settings.problem = "the value Environment holds \"" + AnsiFromWide(setting) +
                           "\", which is no NAME=VALUE of a REG_MULTI_SZ; it is left out.";
    }
    std::wstring log;
    std::string logProblem;
    const ValueRead logRead = ReadText(key, L"LogFile", true, &log, &logProblem);
    if (logRead == ValueRead::kWhole && !log.empty()) {
      g_logPath = log;
      g_logIsDefault = false;
    } else if (logRead == ValueRead::kBad) {
      // The lines go to the default log then, this one among them.
      if (settings.problem.empty()) settings.problem = logProblem;
      settings.usable = false;
    }
    DWORD number = 0;
    // At most a day, so that the wait in milliseconds fits its type.
    if (ReadNumber(key, kTestRestartWait, &number))
      settings.restartWait = number < 86400 ? number : 86400;
    if (ReadNumber(key, kTestLogLimit, &number) && number > 0) settings.logLimit = number;
    settings.showHandles = ReadNumber(key, kTestShowHandles, &number) && number != 0;
    RegCloseKey(key);
  }
  g_logPath = ExpandVariables(g_logPath);
  return settings;
}

// This process's environment with TETHRA_EVENT_LOG=TETHRA and the stored
// variables (which may set that one otherwise, or to nothing), as a block.
std::wstring ChildEnvironment(const std::vector<std::wstring> &settings) {
  std::vector<std::wstring> added = {kDefaultEventLogSetting};
  added.insert(added.end(), settings.begin(), settings.end());
  return BuildEnvironmentBlock(MergeEnvironment(OwnEnvironment(), added));
}

// One run of tethra.exe, started in the job with its output on a pipe.
struct TethraRun {
  HANDLE process = nullptr;
  HANDLE reader = nullptr;
  DWORD processId = 0;
};

// How many handles this process holds, for the tests: the system's count,
// or where it gives none (Wine's is always 0) the slot of the next handle,
// which grows with every handle left open, since a new handle takes the
// lowest free slot.
DWORD HandlesHeld() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
  HANDLE probe = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &probe, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    return 0;
  CloseHandle(probe);
  return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(probe) / 4);
}

bool StartTethra(HANDLE job, const StoredSettings &settings, TethraRun *run, DWORD *error) {
  const std::wstring folder = FolderOf(OwnModulePath());
  const std::wstring program = folder + L"\\tethra.exe";
  std::wstring commandLine = QuoteArgument(program);
  if (!settings.arguments.empty()) commandLine += L" " + settings.arguments;
  std::wstring environment = ChildEnvironment(settings.environment);

  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 65536)) {
    *error = GetLastError();
    return false;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION started;
  // Suspended until it is in the job, so that the restarter it starts is
  // in the job too; no console window.
  const BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                 environment.data(), folder.c_str(), &startup, &started);
  *error = GetLastError();
  // Only tethra's processes hold the write end now: the pipe ends when the
  // last of them has ended.
  CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!ok) {
    CloseHandle(readEnd);
    return false;
  }
  if (!AssignProcessToJobObject(job, started.hProcess)) {
    *error = GetLastError();
    TerminateProcess(started.hProcess, 1);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    CloseHandle(readEnd);
    return false;
  }
  std::string handles;
  if (settings.showHandles) handles = ", host handles " + std::to_string(HandlesHeld());
  LogLine("started tethra.exe " + AnsiFromWide(settings.arguments) + " (process " +
          std::to_string(started.dwProcessId) + handles + ")");
  ReportEntry(MSG_SERVICE_STARTED, EVENTLOG_INFORMATION_TYPE,
              {AnsiFromWide(settings.arguments), std::to_string(started.dwProcessId)});
  run->reader = CreateThread(nullptr, 0, ReadOutput, readEnd, 0, nullptr);
  if (run->reader == nullptr) {
    // Nobody reads the pipe: tethra would block on its first full buffer.
    *error = GetLastError();
    TerminateJobObject(job, 1);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    CloseHandle(readEnd);
    return false;
  }
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  run->process = started.hProcess;
  run->processId = started.dwProcessId;
  return true;
}

// Waits at most kLastAlertWait for the rest of a run that ended on its own
// to end by itself, or for a stop request: for the end of tethra's output,
// since the restarter and every event command hold it (as their standard
// output and error) until they end. A console that the system keeps for a
// process holds none, and is not waited for. True when the output ended.
bool WaitForTheRestOfTheRun(const TethraRun &run) {
  if (run.reader == nullptr) return true;
  const HANDLE events[2] = {run.reader, g_stopEvent};
  return WaitForMultipleObjects(2, events, FALSE, kLastAlertWait) != WAIT_TIMEOUT;
}

// Ends every process in the job and waits for the last of tethra's output;
// a reader still held up after that (a process outside the job that holds
// the pipe) has its read cancelled, so that it ends and closes the pipe.
void EndRun(HANDLE job, TethraRun *run) {
  TerminateJobObject(job, 1);
  if (run->reader != nullptr) {
    if (WaitForSingleObject(run->reader, kDrainWait) != WAIT_OBJECT_0) {
      CancelSynchronousIo(run->reader);
      WaitForSingleObject(run->reader, kDrainWait);
    }
    CloseHandle(run->reader);
  }
  if (run->process != nullptr) CloseHandle(run->process);
  *run = TethraRun();
}

// The job that holds tethra.exe and everything it starts: closing it, also
// by the end of this process, ends them all.
HANDLE MakeJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  ZeroMemory(&limits, sizeof limits);
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Runs tethra.exe until a stop request, or an exit that the restart policy
// does not start again after; returns the service's exit code.
DWORD RunService(HANDLE job, const StoredSettings &settings) {
  for (;;) {
    TethraRun run;
    DWORD error = 0;
    std::uint32_t status = 1;
    bool stopped = false;
    if (StartTethra(job, settings, &run, &error)) {
      HANDLE events[2] = {g_stopEvent, run.process};
      const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      stopped = which == WAIT_OBJECT_0;
      DWORD exitCode = 1;
      if (!stopped) GetExitCodeProcess(run.process, &exitCode);
      status = exitCode;
      // The restarter and any event command are still in the job. After a
      // stop they end at once; after an end of tethra.exe's own, its last
      // alert (the exiting event's command) gets its time to run first.
      if (!stopped && !WaitForTheRestOfTheRun(run))
        LogLine("ended what was left of tethra.exe's run " + std::to_string(kLastAlertWait / 1000) +
                " s after it ended: a process still held its output");
      EndRun(job, &run);
      if (stopped) return 0;
      LogLine("tethra.exe ended with status " + std::to_string(status));
      ReportEntry(MSG_SERVICE_ENDED,
                  status == 0 ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_WARNING_TYPE,
                  {std::to_string(status)});
      // A stop that came while the rest of the run was ending.
      if (WaitForSingleObject(g_stopEvent, 0) == WAIT_OBJECT_0) return 0;
    } else {
      LogLine("could not start tethra.exe: " + SystemMessage(error));
      ReportEntry(MSG_SERVICE_START_FAILED, EVENTLOG_ERROR_TYPE, {SystemMessage(error)});
    }
    const ExitDecision decision = DecideAfterExit(status);
    if (!decision.startAgain) {
      LogLine("not starting tethra.exe again after status " + std::to_string(status));
      ReportEntry(MSG_SERVICE_NOT_STARTING_AGAIN, EVENTLOG_ERROR_TYPE, {std::to_string(status)});
      return decision.serviceExitCode;
    }
    LogLine("starting tethra.exe again in " + std::to_string(settings.restartWait) + " s");
    ReportEntry(MSG_SERVICE_STARTING_AGAIN, EVENTLOG_INFORMATION_TYPE,
                {std::to_string(settings.restartWait)});
    if (WaitForSingleObject(g_stopEvent, settings.restartWait * 1000) == WAIT_OBJECT_0) return 0;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t **) {
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(kServiceName, HandleControl, nullptr);
  if (handle == nullptr) return;
  BeginServiceStatus(handle);
  ReportState(SERVICE_START_PENDING, 5000);
  g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE job = MakeJob();
  if (g_stopEvent == nullptr || job == nullptr) {
    ReportStopped(GetLastError(), 0);
    return;
  }
  g_eventSource = RegisterEventSourceW(nullptr, kEventSource);
  const StoredSettings settings = ReadSettings();
  g_logLimit = settings.logLimit;
  ReportState(SERVICE_RUNNING, 0);
  if (!settings.problem.empty()) {
    LogLine("stored settings: " + settings.problem);
    ReportEntry(MSG_SERVICE_BAD_SETTINGS, EVENTLOG_ERROR_TYPE, {settings.problem});
  }
  // Settings that cannot be read as stored start nothing: the service ends,
  // its exit code saying that its data is not valid.
  if (!settings.usable) LogLine("not starting tethra.exe without its stored settings");
  const DWORD exitCode = settings.usable ? RunService(job, settings) : 0;
  ReportState(SERVICE_STOP_PENDING, 2000);
  LogLine("stopped");
  ReportEntry(MSG_SERVICE_STOPPED, EVENTLOG_INFORMATION_TYPE);
  EnterCriticalSection(&g_lock);
  CloseLog();
  LeaveCriticalSection(&g_lock);
  CloseHandle(job);
  if (g_eventSource != nullptr) DeregisterEventSource(g_eventSource);
  g_eventSource = nullptr;
  // The end says how the service ended, not what the log went through: a
  // failure of the log showed while the service ran.
  ReportStopped(settings.usable ? NO_ERROR : ERROR_INVALID_DATA, exitCode);
}

int RunAsService() {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t *>(kServiceName), ServiceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return Fail("the service control manager starts this; use net start TETHRA");
    }
    return Fail("could not reach the service control manager: " + SystemMessage(error));
  }
  return 0;
}

}  // namespace

int RunServiceProgram(int argc, wchar_t **argv) {
  InitializeCriticalSection(&g_lock);
  const std::wstring command = argc > 1 ? argv[1] : L"";
  std::vector<std::wstring> words;
  for (int k = 2; k < argc; ++k) words.emplace_back(argv[k]);
  if (command == kRunWord && words.empty()) return RunAsService();
  if (command == L"install") return Install(words);
  if (command == L"uninstall" && words.empty()) return Uninstall();
  if (command.empty() || command == L"?" || command == L"/?" || command == L"help" ||
      command == L"--help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  return Fail("unknown command " + AnsiFromWide(command) + " (tethra-service ? shows the usage)");
}
