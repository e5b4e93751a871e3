#include "service_run.h"

#include <cstdint>
#include <string>
#include <vector>

#include "restart_policy.h"
#include "safe_places.h"
#include "service_log.h"
#include "service_manager.h"
#include "service_names.h"
#include "service_settings.h"
#include "service_status.h"
#include "stored_settings.h"
#include "tethra_messages.h"
#include "tethra_run.h"
#include "windows_shared/held_way.h"
#include "windows_shared/system_text.h"

namespace {

// What tethra.exe gets in its environment unless the stored variables say
// otherwise: its link events go to the Event Log too.
constexpr const wchar_t *kDefaultEventLogSetting = L"TETHRA_EVENT_LOG=TETHRA";
// How long the stop may take, milliseconds: the longest end of a run
// (tethra's processes, their output, the reader of it), and the host's last
// lines; the service manager is told no checkpoint while the run ends.
constexpr DWORD kStopWait = kLongestRunEnd + 2000;
// How long the rest of a run (the restarter, the event commands, the
// `exiting` alert among them) may take to end by itself once tethra.exe has
// ended on its own, milliseconds.
constexpr DWORD kLastAlertWait = 10000;

// Set by the control handler to stop the service.
HANDLE g_stopEvent = nullptr;

DWORD WINAPI HandleControl(DWORD control, DWORD, void *, void *) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ReportState(SERVICE_STOP_PENDING, kStopWait);
      SetEvent(g_stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

bool StopRequested() {
  return WaitForSingleObject(g_stopEvent, 0) == WAIT_OBJECT_0;
}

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

// tethra.exe from this program's folder, with the stored arguments, and
// this process's environment with TETHRA_EVENT_LOG=TETHRA and the stored
// variables (which may set that one otherwise, or to nothing), and
// TETHRA_NODE_LIBRARY set to the node library judged at the start.
TethraStart WhatToStart(const StoredSettings &settings) {
  TethraStart start;
  start.folder = FolderOf(OwnModulePath());
  start.program = start.folder + L"\\tethra.exe";
  start.commandLine = QuoteArgument(start.program);
  if (!settings.arguments.empty()) start.commandLine += L" " + settings.arguments;
  std::vector<std::wstring> added = {kDefaultEventLogSetting};
  added.insert(added.end(), settings.environment.begin(), settings.environment.end());
  // The library judged at this start, by its whole path, in place of any
  // TETHRA_NODE_LIBRARY given.
  if (!settings.nodeLibrary.empty())
    added.push_back(L"TETHRA_NODE_LIBRARY=" + settings.nodeLibrary);
  start.environment = BuildEnvironmentBlock(MergeEnvironment(OwnEnvironment(), added));
  return start;
}

// Starts tethra.exe in the job; the "started" line comes before any of its
// output.
bool StartTethra(HANDLE job, const StoredSettings &settings, TethraRun *run, DWORD *error) {
  if (!g_serviceManager.StartTethraRun(job, WhatToStart(settings), run, error)) return false;
  std::string handles;
  if (settings.showHandles) handles = ", host handles " + std::to_string(HandlesHeld());
  LogLine("started tethra.exe " + Utf8FromWide(settings.arguments) + " (process " +
          std::to_string(run->processId) + handles + ")");
  ReportEntry(MSG_SERVICE_STARTED, EVENTLOG_INFORMATION_TYPE,
              {Utf8FromWide(settings.arguments), std::to_string(run->processId)});
  g_serviceManager.ResumeTethraRun(run);
  return true;
}

// What of the service's programs, the node library, the event command's
// program and the metrics file's folder, which tethra.exe would load, run
// or write in as LocalSystem, is not safe (judged at every start: a folder
// may have changed since install); false when all are safe. `what` gets
// the place ("the program C:\\...\\tethra.exe"), `why` what is wrong and what
// to fix. `*library` gets the node library's whole path for tethra.exe: the
// one install stored, or where it is found now; where none is found,
// WINVTL32.dll in the program folder, so that tethra.exe's own search,
// whose PATH may hold folders that users can change, never runs as
// LocalSystem.
bool UnsafePlaceToRun(const StoredSettings &settings, std::wstring *library, std::string *what,
                      std::string *why) {
  const std::wstring host = OwnModulePath();
  std::vector<std::wstring> environment = OwnEnvironment();
  environment.insert(environment.end(), settings.environment.begin(), settings.environment.end());
  std::wstring program;
  PlaceCheck check = CheckPrograms(host, &program);
  if (!check.safe) {
    *what = "the program " + Utf8FromWide(program);
  } else {
    *library = settings.nodeLibrary;
    check = library->empty() ? FindNodeLibrary(environment, FolderOf(host),
                                               ReadMachineVariable(L"Path"), library)
                             : CheckNodeLibrary(*library);
    if (!check.safe) *what = "the node library " + Utf8FromWide(*library);
    if (library->empty()) *library = FolderOf(host) + L"\\" + kNodeLibraryName;
  }
  if (check.safe) {
    const std::wstring command = LastSetting(environment, L"TETHRA_EVENT_COMMAND");
    std::wstring runs;
    bool told = false;
    if (!command.empty())
      check = FindEventProgram(command, FolderOf(host), ReadMachineVariable(L"Path"),
                               ReadMachineVariable(L"PATHEXT"), &runs, &told);
    if (!check.safe) *what = "the event command's program " + Utf8FromWide(runs);
  }
  if (check.safe) {
    const std::wstring file = MetricsFileOf(environment, FolderOf(host));
    if (file.empty()) return false;
    check = CheckFolderAsFarAsThere(FolderOf(file));
    if (check.safe) return false;
    *what = "the metrics file's folder " + Utf8FromWide(FolderOf(file));
  }
  *why = check.problem + "; " + check.fix + ".";
  return true;
}

// Judges what tethra.exe would load, run or write in (UnsafePlaceToRun),
// then holds the program folder and every folder above it (held_way.h),
// each judged by its handle: held from the first start on, judged again
// through those handles before each later one, so that none can be renamed
// away and replaced between the look and the start. False, said in the log
// and the Event Log, when a place is not safe; nothing stays held then.
// `*library` as UnsafePlaceToRun gives it.
bool ReadyToStart(const StoredSettings &settings, std::wstring *library, HeldWay *programs) {
  std::string what;
  std::string why;
  bool unsafe = UnsafePlaceToRun(settings, library, &what, &why);
  if (!unsafe) {
    const std::wstring folder = FolderOf(OwnModulePath());
    const PlaceCheck held = programs->Keep(ServiceFolderAccess(), folder);
    if (!held.safe) {
      unsafe = true;
      what = "the program folder " + Utf8FromWide(folder);
      why = held.problem + "; " + held.fix + ".";
    }
  }
  if (!unsafe) return true;
  programs->Release();
  LogLine("not starting tethra.exe: " + what + " is not safe for the service: " + why);
  ReportEntry(MSG_SERVICE_PLACE_UNSAFE, EVENTLOG_ERROR_TYPE, {what, why});
  return false;
}

// Runs tethra.exe until a stop request, or an exit that the restart policy
// does not start again after, or a place found not safe before a new start
// (kUnsafePlaceExitCode); returns the service's exit code. `programs` holds
// the program folder's way, as the first start's ReadyToStart left it.
DWORD RunService(HANDLE job, const StoredSettings &settings, HeldWay *programs) {
  StoredSettings current = settings;
  for (;;) {
    TethraRun run;
    DWORD error = 0;
    std::uint32_t status = 1;
    if (StartTethra(job, current, &run, &error)) {
      const HANDLE events[2] = {g_stopEvent, run.process};
      const bool stopped = WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0;
      if (!stopped) status = g_serviceManager.TethraExitStatus(run);
      // The restarter and any event command are still in the job. After a
      // stop they end at once; after an end of tethra.exe's own, its last
      // alert (the exiting event's command) gets its time to run first.
      if (!stopped && !g_serviceManager.WaitForTheRestOfTheRun(run, g_stopEvent, kLastAlertWait))
        LogLine("ended what was left of tethra.exe's run " + std::to_string(kLastAlertWait / 1000) +
                " s after it ended: a process still held its output");
      g_serviceManager.EndTethraRun(job, &run);
      if (stopped) return 0;
      LogLine("tethra.exe ended with status " + std::to_string(status));
      ReportEntry(MSG_SERVICE_ENDED,
                  status == 0 ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_WARNING_TYPE,
                  {std::to_string(status)});
      // A stop that came while the rest of the run was ending.
      if (StopRequested()) return 0;
    } else {
      LogLine("could not start tethra.exe: " + SystemReason(error));
      ReportEntry(MSG_SERVICE_START_FAILED, EVENTLOG_ERROR_TYPE, {SystemReason(error)});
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
    if (!ReadyToStart(settings, &current.nodeLibrary, programs)) return kUnsafePlaceExitCode;
  }
}

}  // namespace

void WINAPI RunTethraService(DWORD, wchar_t **) {
  const SERVICE_STATUS_HANDLE handle =
      g_serviceManager.RegisterServiceCtrlHandlerExW(kServiceName, HandleControl, nullptr);
  if (handle == nullptr) return;
  BeginServiceStatus(handle);
  ReportState(SERVICE_START_PENDING, 5000);
  // A stop event of this start's own: a control for an earlier one sets
  // nothing here.
  g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE job = g_stopEvent != nullptr ? g_serviceManager.MakeTethraJob() : nullptr;
  if (job == nullptr) {
    ReportStopped(GetLastError(), 0);
    return;
  }
  OpenEventSource();
  const StoredSettings settings = ReadStoredSettings();
  // Nothing is written in a log folder that other accounts could change:
  // the host would write, rename and delete files there as LocalSystem.
  const std::wstring logFolder = FolderOf(settings.logPath);
  const PlaceCheck place = MakeSafeFolder(logFolder);
  if (!place.safe) {
    ReportEntry(MSG_SERVICE_LOG_FOLDER_UNSAFE, EVENTLOG_ERROR_TYPE,
                {Utf8FromWide(logFolder), place.problem + "; " + place.fix + "."});
    CloseHandle(job);
    CloseEventSource();
    ReportStopped(NO_ERROR, kUnsafeLogFolderExitCode);
    return;
  }
  UseLog(settings.logPath, settings.logLimit);
  StoredSettings toRun = settings;
  HeldWay programs;
  if (!ReadyToStart(settings, &toRun.nodeLibrary, &programs)) {
    CloseLog();
    CloseHandle(job);
    CloseEventSource();
    ReportStopped(NO_ERROR, kUnsafePlaceExitCode);
    return;
  }
  ReportState(SERVICE_RUNNING, 0);
  if (!settings.problem.empty()) {
    LogLine("stored settings: " + settings.problem);
    ReportEntry(MSG_SERVICE_BAD_SETTINGS, EVENTLOG_ERROR_TYPE, {settings.problem});
  }
  // Settings that cannot be read as stored start nothing: the service ends,
  // its exit code saying that its data is not valid.
  if (!settings.usable) LogLine("not starting tethra.exe without its stored settings");
  const DWORD exitCode = settings.usable ? RunService(job, toRun, &programs) : 0;
  programs.Release();
  ReportState(SERVICE_STOP_PENDING, 2000);
  LogLine("stopped");
  ReportEntry(MSG_SERVICE_STOPPED, EVENTLOG_INFORMATION_TYPE);
  CloseLog();
  CloseHandle(job);
  CloseEventSource();
  // The end says how the service ended, not what the log went through: a
  // failure of the log showed while the service ran.
  ReportStopped(settings.usable ? NO_ERROR : ERROR_INVALID_DATA, exitCode);
}
