#include "service_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fake_service_manager.h"
#include "log_rotation.h"
#include "service_log.h"
#include "service_manager.h"
#include "service_names.h"
#include "tethra_messages.h"
#include "tethra_run.h"
#include "windows_shared/command_line_quoting.h"
#include "windows_shared/environment_block.h"
#include "windows_shared/system_text.h"

namespace {

// How long a step of the service may take before a test gives up on it: a
// bound for a service that hangs, not a measure.
constexpr DWORD kStepBound = 20000;

// Gives RunTethraService the signature CreateThread wants. The thread's handle is signalled when
// the service's main function has returned, which is later than its report of SERVICE_STOPPED, so
// a wait on the handle also covers what comes after that report.
DWORD WINAPI RunServiceThread(void *) {
  RunTethraService(0, nullptr);
  return 0;
}

// The service started as the service manager starts it, on a thread of its
// own, against the fake, with its settings stored as `install` stores them
// and its log in a folder of the test's own.
class ServiceRun : public testing::Test {
 protected:
  // Tests with a table of cases call this again for each case, so it must work when the folder
  // already exists: the result of CreateDirectoryW is not looked at, and the old log is deleted so
  // that no check finds a line of an earlier service.
  void SetUp() override {
    InstallFakeServiceManager();
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"tethra-service-run-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder_.c_str(), nullptr);
    log_ = folder_ + L"\\tethra.log";
    DeleteFileW(log_.c_str());
    StoreText(L"Arguments", REG_SZ, L"/Q /T1 A");
    StoreText(L"LogFile", REG_SZ, log_);
    // The length 4 keeps the null inside the literal, which a string made from the pointer alone
    // would drop. StoreText adds one more, so the value is X=1 and two nulls, 5 characters or 10
    // bytes: one string and the end of the list, as a REG_MULTI_SZ needs.
    StoreText(L"Environment", REG_MULTI_SZ, std::wstring(L"X=1\0", 4));
    // With no wait between runs, a test that ends a run sees the next one at once.
    StoreNumber(L"TestRestartWaitSeconds", 0);
  }

  void TearDown() override {
    if (service_ != nullptr) {
      const bool ended = WaitForSingleObject(service_, kStepBound) == WAIT_OBJECT_0;
      EXPECT_TRUE(ended) << "the service did not end";
      // A service that hangs must not run on into the next test.
      if (!ended) TerminateThread(service_, 1);
      CloseHandle(service_);
    }
    EXPECT_EQ(g_fakeServiceManager.openHandles, 0) << "a key or a folder left open";
    RestoreRealServiceManager();
    DeleteFileW(log_.c_str());
    RemoveDirectoryW(folder_.c_str());
  }

  static void StoreText(const wchar_t *name, DWORD type, const std::wstring &text) {
    // The terminating null is stored with the text, and the size passed on counts bytes: "A"
    // becomes 2 characters, 4 bytes.
    const std::wstring stored = text + L'\0';
    g_serviceManager.RegSetKeyValueW(HKEY_LOCAL_MACHINE, kParametersKey, name, type, stored.data(),
                                     static_cast<DWORD>(stored.size() * sizeof(wchar_t)));
  }
  static void StoreNumber(const wchar_t *name, DWORD number) {
    g_serviceManager.RegSetKeyValueW(HKEY_LOCAL_MACHINE, kParametersKey, name, REG_DWORD, &number,
                                     sizeof number);
  }

  void Start() { service_ = CreateThread(nullptr, 0, RunServiceThread, nullptr, 0, nullptr); }

  // Whether the service's thread has returned, within the bound.
  bool Ended() { return WaitForSingleObject(service_, kStepBound) == WAIT_OBJECT_0; }

  // Waits, within the bound, until `done` holds.
  static bool WaitUntil(const std::function<bool()> &done) {
    // Looks every 10 ms, so at most 2000 times in the 20 s bound. Time spent in `done` itself is
    // not counted.
    for (DWORD waited = 0; waited < kStepBound; waited += 10) {
      if (done()) return true;
      Sleep(10);
    }
    // One more look, for a condition that came true during the last sleep.
    return done();
  }

  // Waits until the service runs tethra.exe for the `count`th time.
  static bool RunningRun(std::size_t count) {
    // The count must match exactly, so a service that has already gone past it makes this wait out
    // the bound and fail. The size is compared before back() is called, which an empty list would
    // not allow. Since StartTethra writes the "started" line before it resumes the process, that
    // line is in the log once this returns true.
    return WaitUntil([count] {
      const std::vector<FakeRun> runs = FakeRuns();
      return FakeState() == SERVICE_RUNNING && runs.size() == count && runs.back().resumed;
    });
  }

  // Opened as binary so that \r\n stays as written, which the checks on line ends rely on. A log
  // that does not exist reads as an empty string.
  std::string Log() const {
    std::ifstream file(AnsiFromWide(log_), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  bool LogHas(const std::string &text) const { return Log().find(text) != std::string::npos; }
  bool LogEndsWith(const std::string &text) const {
    // The size is compared first: for a log shorter than the text, the unsigned subtraction would
    // wrap round to a huge position and compare would throw.
    const std::string log = Log();
    return log.size() >= text.size() &&
           log.compare(log.size() - text.size(), text.size(), text) == 0;
  }

  // Goes through the fake's list with no lock taken here, so call it once Ended has returned true
  // and the service's thread can add nothing more.
  static std::vector<DWORD> States() {
    std::vector<DWORD> states;
    for (const SERVICE_STATUS &status : g_fakeServiceManager.statuses)
      states.push_back(status.dwCurrentState);
    return states;
  }

  // The service's last status, which must be its one SERVICE_STOPPED.
  static SERVICE_STATUS Stopped() {
    const std::vector<DWORD> states = States();
    EXPECT_EQ(std::count(states.begin(), states.end(), static_cast<DWORD>(SERVICE_STOPPED)), 1);
    // Compared with an empty list rather than asked whether it is empty, so that a failure prints
    // the breaches themselves.
    EXPECT_EQ(g_fakeServiceManager.breaches, std::vector<std::string>());
    return g_fakeServiceManager.statuses.back();
  }

  // A service stopped by a control while its one run went on.
  void ExpectStoppedByTheProtocol() {
    // A failed ASSERT returns from this helper only; the test that called it goes on with its next
    // line.
    ASSERT_TRUE(Ended());
    const SERVICE_STATUS last = Stopped();
    EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(last.dwServiceSpecificExitCode, 0u);
    // SERVICE_STOP_PENDING comes twice: HandleControl reports it with the wait hint for ending the
    // run, and RunTethraService reports it again with 2000 ms once RunService has returned.
    EXPECT_EQ(States(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                  SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(FakeRuns().size(), 1u);
    EXPECT_TRUE(FakeRuns()[0].ended);
    EXPECT_TRUE(LogEndsWith("tethra-service: stopped\r\n")) << Log();
    // Stopped, it takes no control any more.
    EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP),
              static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  }

  // A service that stopped by itself with the service-specific exit code
  // `code`; ready for the next case.
  void ExpectStoppedWithCode(DWORD code) {
    ASSERT_TRUE(Ended());
    CloseHandle(service_);
    service_ = nullptr;
    const SERVICE_STATUS last = Stopped();
    EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(last.dwServiceSpecificExitCode, code);
  }

  // A service that stopped at its start, with the service-specific exit
  // code `code`, having run nothing; ready for the next case.
  void ExpectStoppedAtTheStart(DWORD code) {
    ExpectStoppedWithCode(code);
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(FakeRuns().size(), 0u);
  }

  std::wstring folder_;
  std::wstring log_;
  HANDLE service_ = nullptr;
};

TEST_F(ServiceRun, StartsTethraWithItsSettingsAndStopsByTheProtocol) {
  Start();
  ASSERT_TRUE(RunningRun(1));
  const FakeRun run = FakeRuns()[0];
  // The program is expected beside the running executable, here the test's own, because
  // WhatToStart takes the folder from OwnModulePath.
  const std::wstring program = FolderOf(OwnModulePath()) + L"\\tethra.exe";
  // The program's path is quoted, but the stored arguments follow it exactly as stored, after one
  // space.
  EXPECT_EQ(run.commandLine, QuoteArgument(program) + L" /Q /T1 A");
  // The stored variables, and the Event Log's for tethra's link events.
  const std::vector<std::wstring> environment =
      DecodeMultiString(run.environment.data(), run.environment.size());
  EXPECT_NE(std::find(environment.begin(), environment.end(), L"X=1"), environment.end());
  EXPECT_NE(std::find(environment.begin(), environment.end(), L"TETHRA_EVENT_LOG=TETHRA"),
            environment.end());
  // The bracket closing right after the process number also shows that no handle count was added,
  // which StartTethra does only when settings.showHandles is set.
  EXPECT_TRUE(LogHas("tethra-service: started tethra.exe /Q /T1 A (process 1000)\r\n")) << Log();

  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ExpectStoppedByTheProtocol();
}

TEST_F(ServiceRun, AShutdownStopsTheServiceAsAStopDoes) {
  Start();
  ASSERT_TRUE(RunningRun(1));
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_SHUTDOWN), static_cast<DWORD>(NO_ERROR));
  ExpectStoppedByTheProtocol();
}

TEST_F(ServiceRun, AfterAFailureTethraIsStartedAgainOnceTheLastRunHasEnded) {
  Start();
  ASSERT_TRUE(RunningRun(1));
  // Status 1 is one that the restart policy starts again after; 0 and 3, tested further down, are
  // not.
  FakeEndRun(1);
  ASSERT_TRUE(RunningRun(2));
  EXPECT_TRUE(FakeRuns()[0].ended);
  EXPECT_TRUE(LogHas("tethra-service: tethra.exe ended with status 1\r\n")) << Log();
  EXPECT_TRUE(LogHas("tethra-service: starting tethra.exe again in 0 s\r\n")) << Log();
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(Stopped().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(FakeRuns().size(), 2u);
}

TEST_F(ServiceRun, AStopDuringTheWaitBeforeANewStartStopsTheServiceThen) {
  // A day, 86,400,000 ms once RunService has multiplied it, against the 20 s that Ended waits: the
  // thread can end in time only if the stop breaks into the wait.
  StoreNumber(L"TestRestartWaitSeconds", 86400);
  Start();
  ASSERT_TRUE(RunningRun(1));
  FakeEndRun(1);
  // The line is written just before the wait begins, so the stop may arrive a moment too early.
  // That does no harm: the stop event is a manual-reset one and stays set until the wait looks at
  // it.
  ASSERT_TRUE(WaitUntil([this] { return LogHas("starting tethra.exe again in 86400 s"); }))
      << Log();
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended()) << "the stop waited for the day's wait";
  EXPECT_EQ(Stopped().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(FakeRuns().size(), 1u);
  EXPECT_TRUE(LogEndsWith("tethra-service: stopped\r\n")) << Log();
}

TEST_F(ServiceRun, AStatusThatStartingAgainCannotHelpEndsTheServiceWithIt) {
  // Status 0 ends as NO_ERROR with a specific code of 0. Status 3 ends as
  // ERROR_SERVICE_SPECIFIC_ERROR with 3 in dwServiceSpecificExitCode, so one expected value,
  // c.status, serves for both.
  const struct {
    DWORD status;
    DWORD win32ExitCode;
  } cases[] = {{0, NO_ERROR}, {3, ERROR_SERVICE_SPECIFIC_ERROR}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    // The fixture has already run this once before the first case. It is called again so that each
    // case has a new fake, newly stored settings and no log from the case before.
    SetUp();
    Start();
    ASSERT_TRUE(RunningRun(1));
    FakeEndRun(c.status);
    ASSERT_TRUE(Ended());
    CloseHandle(service_);
    // Cleared so that TearDown does not wait on, and close, a handle that is already closed. Each
    // case must do this before the next Start overwrites the member.
    service_ = nullptr;
    const SERVICE_STATUS last = Stopped();
    EXPECT_EQ(last.dwWin32ExitCode, c.win32ExitCode);
    EXPECT_EQ(last.dwServiceSpecificExitCode, c.status);
    EXPECT_EQ(FakeRuns().size(), 1u);
    EXPECT_TRUE(FakeRuns()[0].ended);
    EXPECT_TRUE(LogHas("tethra-service: not starting tethra.exe again after status " +
                       std::to_string(c.status) + "\r\n"))
        << Log();
    // A stop that comes as the service ends on its own reaches nothing.
    EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP),
              static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  }
}

TEST_F(ServiceRun, AStartThatFailsIsLoggedAndTriedAgainAfterTheWait) {
  // Used up one per attempt: two attempts fail and the third makes the first run, so RunningRun(1)
  // holds only after both failures. A failed start leaves the status in RunService at 1, which is
  // why the policy tries again.
  g_fakeServiceManager.failedStarts = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED};
  Start();
  ASSERT_TRUE(RunningRun(1));
  EXPECT_TRUE(LogHas("tethra-service: could not start tethra.exe: " +
                     SystemMessage(ERROR_FILE_NOT_FOUND) + "\r\n"))
      << Log();
  EXPECT_TRUE(LogHas(
      "tethra-service: could not start tethra.exe: " + SystemMessage(ERROR_ACCESS_DENIED) + "\r\n"))
      << Log();
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(Stopped().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

TEST_F(ServiceRun, TheRestOfARunThatHoldsItsOutputIsEndedAndSaidSo) {
  // Makes the wait for the rest of the run give up, the one case in which RunService writes the
  // "ended what was left" line. Its 10 s is kLastAlertWait, 10000 ms, divided by 1000.
  g_fakeServiceManager.outputOutlivesRun = true;
  Start();
  ASSERT_TRUE(RunningRun(1));
  FakeEndRun(1);
  ASSERT_TRUE(RunningRun(2));
  EXPECT_TRUE(FakeRuns()[0].ended);
  EXPECT_TRUE(
      LogHas("tethra-service: ended what was left of tethra.exe's run 10 s after it "
             "ended: a process still held its output\r\n"))
      << Log();
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended());
  // Called for the checks it makes itself, one SERVICE_STOPPED and no breaches; the status it
  // returns is not needed.
  Stopped();
}

TEST_F(ServiceRun, SettingsThatCannotBeReadAsStoredStartNothing) {
  const struct {
    const char *what;
    std::function<void()> spoil;
    const char *said;
  } cases[] = {
      {"no arguments", [] { g_fakeServiceManager.keys[kParametersKey].erase(L"Arguments"); },
       "the value Arguments is missing."},
      {"arguments of another type", [] { StoreNumber(L"Arguments", 7); },
       "the value Arguments is not a REG_SZ."},
      {"an odd number of bytes",
       [] {
         // Stored directly, since StoreText writes whole two-byte characters and could not give a
         // size of 3.
         g_serviceManager.RegSetKeyValueW(HKEY_LOCAL_MACHINE, kParametersKey, L"Environment",
                                          REG_MULTI_SZ, "X=1", 3);
       },
       "the value Environment has 3 bytes, which is no text."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Has to come after SetUp, which stores good values for all the settings, and before Start,
    // since the service reads them once at its start.
    c.spoil();
    Start();
    ASSERT_TRUE(Ended());
    CloseHandle(service_);
    service_ = nullptr;
    const SERVICE_STATUS last = Stopped();
    // Settings that are not usable skip RunService, so the exit code is 0 and the Win32 code alone
    // tells of the failure. The log is already in use by then, which is why the reason can be
    // looked for in it.
    EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(FakeRuns().size(), 0u);
    EXPECT_TRUE(LogHas(std::string("tethra-service: stored settings: ") + c.said + "\r\n"))
        << Log();
    EXPECT_TRUE(LogHas("tethra-service: not starting tethra.exe without its stored settings\r\n"))
        << Log();
  }
}

TEST_F(ServiceRun, ALogFolderThatIsNotSafeStopsTheServiceWithNothingWrittenThere) {
  // Planted or changed by an ordinary user before this start: the host, as
  // LocalSystem, would write, rename and delete files there.
  const struct {
    const char *what;
    SecurityFacts facts;
  } cases[] = {
      {"a link", SecurityFacts{L"O:BAD:P(A;OICI;FA;;;SY)", true}},
      {"Users may add files",
       SecurityFacts{L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;CIID;DCLCRPCR;;;BU)", false}},
      {"a user's own",
       SecurityFacts{L"O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", false}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    g_fakeServiceManager.places[folder_] = c.facts;
    Start();
    ExpectStoppedAtTheStart(kUnsafeLogFolderExitCode);
    EXPECT_EQ(GetFileAttributesW(log_.c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

TEST_F(ServiceRun, AProgramOrMetricsFolderThatIsNotSafeStopsTheServiceBeforeTethraStarts) {
  // Judged at every start, as at install: a folder may have been opened to
  // users since, and the service would run, or have tethra.exe write, as
  // LocalSystem what they put there.
  const std::wstring host = OwnModulePath();
  const SecurityFacts usersMayChange{
      L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)", false};
  const struct {
    const char *what;
    std::wstring place;
    std::wstring environment;  // stored, NAME=VALUE
    std::string unsafe;        // the place the log and the Event Log name
  } cases[] = {
      {"a folder above the programs", FolderOf(FolderOf(host)), L"X=1",
       "the program " + AnsiFromWide(host)},
      {"tethra.exe", FolderOf(host) + L"\\tethra.exe", L"X=1",
       "the program " + AnsiFromWide(FolderOf(host)) + "\\tethra.exe"},
      {"the metrics file's folder", L"D:\\metrics", L"TETHRA_METRICS_FILE=D:\\metrics\\t.prom",
       "the metrics file's folder D:\\metrics"},
      {"the node library install stored", L"C:\\Node", L"X=1",
       "the node library C:\\Node\\WINVTL32.dll"},
      {"the event command's program", L"D:\\alerts",
       L"TETHRA_EVENT_COMMAND=D:\\alerts\\page.cmd now",
       "the event command's program D:\\alerts\\page.cmd"},
      {"a folder above the metrics file's", L"D:\\data",
       L"TETHRA_METRICS_FILE=D:\\data\\metrics\\t.prom",
       "the metrics file's folder D:\\data\\metrics"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    StoreText(L"Environment", REG_MULTI_SZ, c.environment + L'\0');
    StoreText(L"NodeLibrary", REG_SZ, L"C:\\Node\\WINVTL32.dll");
    g_fakeServiceManager.places[c.place] = usersMayChange;
    Start();
    ExpectStoppedAtTheStart(kUnsafePlaceExitCode);
    EXPECT_TRUE(LogHas("tethra-service: not starting tethra.exe: " + c.unsafe +
                       " is not safe for the service: "))
        << Log();
    const std::vector<FakeEntry> entries = FakeEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().id, static_cast<DWORD>(MSG_SERVICE_PLACE_UNSAFE));
    ASSERT_EQ(entries.back().strings.size(), 2u);
    EXPECT_EQ(AnsiFromWide(entries.back().strings[0]), c.unsafe);
    EXPECT_NE(AnsiFromWide(entries.back().strings[1]).find("Authenticated Users"),
              std::string::npos);
    DeleteFileW(log_.c_str());
  }
}

TEST_F(ServiceRun, TethraIsStartedOnlyWhileItsProgramFolderAndEveryFolderAboveItAreHeld) {
  // tethra.exe is started by name: while it is, and while it runs, no
  // folder on its way can be renamed away and another put in its place.
  Start();
  ASSERT_TRUE(RunningRun(1));
  FakeEndRun(1);
  ASSERT_TRUE(RunningRun(2));
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended());
  const std::vector<FakeRun> runs = FakeRuns();
  ASSERT_EQ(runs.size(), 2u);
  for (const FakeRun &run : runs) EXPECT_TRUE(run.programsHeld);
  // Let go once the service has stopped.
  EXPECT_TRUE(g_fakeServiceManager.heldFolders.empty());
}

TEST_F(ServiceRun, AProgramFolderOpenedToUsersWhileTheServiceRunsStartsTethraNoMore) {
  // Judged again before each new start, through the folders held: one
  // opened to users since would have the service run what they put there.
  const std::wstring programs = FolderOf(OwnModulePath());
  const struct {
    const char *what;
    std::wstring place;
    std::string unsafe;  // the place the log and the Event Log name
  } cases[] = {
      {"the program folder", programs, "the program " + AnsiFromWide(OwnModulePath())},
      {"a folder above it", FolderOf(programs), "the program " + AnsiFromWide(OwnModulePath())},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Start();
    ASSERT_TRUE(RunningRun(1));
    g_fakeServiceManager.places[c.place] = SecurityFacts{
        L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)", false};
    FakeEndRun(1);
    ExpectStoppedWithCode(kUnsafePlaceExitCode);
    EXPECT_EQ(FakeRuns().size(), 1u);
    EXPECT_TRUE(LogHas("tethra-service: not starting tethra.exe: " + c.unsafe +
                       " is not safe for the service: "))
        << Log();
    bool reported = false;
    for (const FakeEntry &entry : FakeEntries())
      reported = reported || (entry.id == MSG_SERVICE_PLACE_UNSAFE && entry.strings.size() == 2 &&
                              AnsiFromWide(entry.strings[0]) == c.unsafe);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(g_fakeServiceManager.heldFolders.empty());
    DeleteFileW(log_.c_str());
  }
}

TEST_F(ServiceRun, TethraLoadsTheNodeLibraryJudgedAtTheStartByItsWholePath) {
  // tethra.exe's own search would look through the PATH, whose folders
  // users may be able to change: it is given the library's whole path, the
  // one install stored, or the one found now, or where none is found the
  // program folder's, so that it never searches as LocalSystem.
  const std::wstring programs = FolderOf(OwnModulePath());
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  wchar_t windows[MAX_PATH];
  GetWindowsDirectoryW(windows, MAX_PATH);
  const std::set<std::wstring> nowhere = {programs + L"\\WINVTL32.dll",
                                          std::wstring(system) + L"\\WINVTL32.dll",
                                          std::wstring(windows) + L"\\WINVTL32.dll"};
  const struct {
    const char *what;
    const wchar_t *stored;     // NodeLibrary; nullptr for none
    std::wstring environment;  // stored, NAME=VALUE
    std::set<std::wstring> missing;
    std::wstring loaded;
  } cases[] = {
      // In place of the one the stored variables name.
      {"stored by install",
       L"C:\\Node\\WINVTL32.dll",
       L"TETHRA_NODE_LIBRARY=vtl.dll",
       {},
       L"C:\\Node\\WINVTL32.dll"},
      {"none stored, found now in the system's folder",
       nullptr,
       L"X=1",
       {programs + L"\\WINVTL32.dll"},
       std::wstring(system) + L"\\WINVTL32.dll"},
      {"none stored, none found", L"", L"X=1", nowhere, programs + L"\\WINVTL32.dll"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    StoreText(L"Environment", REG_MULTI_SZ, c.environment + L'\0');
    if (c.stored != nullptr) StoreText(L"NodeLibrary", REG_SZ, c.stored);
    g_fakeServiceManager.missingPlaces = c.missing;
    Start();
    ASSERT_TRUE(RunningRun(1));
    const FakeRun run = FakeRuns()[0];
    const std::vector<std::wstring> environment =
        DecodeMultiString(run.environment.data(), run.environment.size());
    std::vector<std::wstring> named;
    for (const std::wstring &entry : environment)
      if (_wcsnicmp(entry.c_str(), L"TETHRA_NODE_LIBRARY=", 20) == 0) named.push_back(entry);
    EXPECT_EQ(named, std::vector<std::wstring>{L"TETHRA_NODE_LIBRARY=" + c.loaded});
    EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
    ASSERT_TRUE(Ended());
    CloseHandle(service_);
    service_ = nullptr;
    DeleteFileW(log_.c_str());
  }
}

TEST_F(ServiceRun, ALogFolderOpenedToUsersAfterTheStartIsNotRotatedIn) {
  // The rotation renames and deletes by name: a folder above the log's,
  // opened to users since the start, stops it before anything moves.
  StoreNumber(L"TestLogRotateBytes", 300);
  Start();
  ASSERT_TRUE(RunningRun(1));
  ASSERT_TRUE(LogHas("started tethra.exe"));
  g_fakeServiceManager.places[FolderOf(folder_)] =
      SecurityFacts{L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)", false};
  FakeEndRun(1);
  ASSERT_TRUE(RunningRun(2));
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(GetFileAttributesW(RotatedLogName(log_, 1).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(LogHas("started tethra.exe")) << Log();
  bool reported = false;
  for (const FakeEntry &entry : FakeEntries())
    reported =
        reported || (entry.id == MSG_SERVICE_LOG_FAILED && entry.strings.size() == 2 &&
                     AnsiFromWide(entry.strings[1]).find("on its way lets") != std::string::npos);
  EXPECT_TRUE(reported);
}

TEST_F(ServiceRun, TheLogIsRotatedOnlyWhileEveryFolderOnItsWayIsHeld) {
  // The rotation renames and deletes by name: while it does, the log's
  // folder and every one above it are held, so that none can be renamed
  // away and replaced between the look and the change. After, none is.
  StoreNumber(L"TestLogRotateBytes", 300);
  Start();
  ASSERT_TRUE(RunningRun(1));
  FakeEndRun(1);
  ASSERT_TRUE(RunningRun(2));
  FakeEndRun(1);
  ASSERT_TRUE(RunningRun(3));
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended());
  ASSERT_NE(GetFileAttributesW(RotatedLogName(log_, 1).c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_FALSE(g_fakeServiceManager.fileChanges.empty());
  for (const FakeFileChange &change : g_fakeServiceManager.fileChanges)
    EXPECT_TRUE(change.wayHeld) << AnsiFromWide(change.path);
  EXPECT_TRUE(g_fakeServiceManager.heldFolders.empty());
  DeleteFileW(RotatedLogName(log_, 1).c_str());
  DeleteFileW(RotatedLogName(log_, 2).c_str());
}

TEST_F(ServiceRun, AMissingLogFolderIsMadeProtectedAtTheStart) {
  // SetUp did make the folder on disk; it is missing only to the fake. So madeFolders shows that
  // the service asked for it, while the log can still really be written there.
  g_fakeServiceManager.missingPlaces = {folder_};
  Start();
  ASSERT_TRUE(RunningRun(1));
  EXPECT_EQ(g_fakeServiceManager.madeFolders, std::vector<std::wstring>{folder_});
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ExpectStoppedByTheProtocol();
}

TEST_F(ServiceRun, ALogFolderGoneWhileTheServiceRunsIsMadeAgainAndTheLogGoesOn) {
  Start();
  ASSERT_TRUE(RunningRun(1));
  ASSERT_TRUE(LogHas("started tethra.exe"));
  // The folder gone (the log with it): the host makes it again, protected,
  // when it next writes, and the log goes on there.
  const std::wstring moved = log_ + L".moved";
  ASSERT_TRUE(MoveFileW(log_.c_str(), moved.c_str()));
  g_fakeServiceManager.missingPlaces = {folder_};
  FakeEndRun(1);
  ASSERT_TRUE(RunningRun(2));
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(Stopped().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(g_fakeServiceManager.madeFolders, std::vector<std::wstring>{folder_});
  EXPECT_TRUE(LogHas("tethra-service: started tethra.exe")) << Log();
  EXPECT_TRUE(LogHas("tethra-service: stopped")) << Log();
  DeleteFileW(moved.c_str());
}

TEST_F(ServiceRun, ALogFolderChangedWhileTheServiceRunsIsWrittenNothingMore) {
  Start();
  ASSERT_TRUE(RunningRun(1));
  ASSERT_TRUE(LogHas("started tethra.exe"));
  // The folder's permissions opened to users, and the log moved away: the
  // host looks at the folder again before it makes a new log there.
  g_fakeServiceManager.places[folder_] =
      SecurityFacts{L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;AU)", false};
  const std::wstring moved = log_ + L".moved";
  ASSERT_TRUE(MoveFileW(log_.c_str(), moved.c_str()));
  // Makes the host write again, first the line on the run's end, and so come upon the changed
  // folder.
  FakeEndRun(1);
  // The service goes on and starts the next run even though its log can no longer be written.
  ASSERT_TRUE(RunningRun(2));
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(GetFileAttributesW(log_.c_str()), INVALID_FILE_ATTRIBUTES) << Log();
  // TearDown knows nothing of this file, and with it left in the folder RemoveDirectoryW would
  // fail.
  DeleteFileW(moved.c_str());
}

TEST_F(ServiceRun, ALogDeletedWhileTheHostHoldsItIsBegunAnewAtItsPath) {
  Start();
  ASSERT_TRUE(RunningRun(1));
  ASSERT_TRUE(LogHas("started tethra.exe"));
  // Deleted while the host holds it open: its name stays until the host
  // closes it, and answers access denied meanwhile.
  ASSERT_TRUE(DeleteFileW(log_.c_str()));
  FakeDeletePending(log_);
  FakeEndRun(1);
  ASSERT_TRUE(RunningRun(2));
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended());
  // The log at the path begins with the first line written after the
  // delete: nothing went on into the deleted file.
  const std::string log = Log();
  const std::size_t ended = log.find("tethra.exe ended with status 1");
  EXPECT_NE(ended, std::string::npos) << log;
  // The same position from both ends means the line is not there twice: run 1's went into the
  // deleted file, and run 2's is in the new one, after the line on run 1's end.
  EXPECT_EQ(log.find("started tethra.exe"), log.rfind("started tethra.exe")) << log;
  EXPECT_GT(log.find("started tethra.exe"), ended) << log;
}

TEST_F(ServiceRun, TextOutsideTheAnsiCodePageKeepsItsCharactersInTheLogAndTheEventLog) {
  // U+65E5, which no single-byte code page holds.
  StoreText(L"Arguments", REG_SZ, L"/Q /T1 LINK\u65E5");
  Start();
  ASSERT_TRUE(RunningRun(1));
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ExpectStoppedByTheProtocol();
  // The log holds UTF-8, in which U+65E5 is the three bytes E6 97 A5.
  EXPECT_TRUE(LogHas("started tethra.exe /Q /T1 LINK\xE6\x97\xA5 (process ")) << Log();
  const std::vector<FakeEntry> entries = FakeEntries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].id, static_cast<DWORD>(MSG_SERVICE_STARTED));
  EXPECT_EQ(entries[0].type, EVENTLOG_INFORMATION_TYPE);
  ASSERT_EQ(entries[0].strings.size(), 2u);
  // ReportEntry is handed UTF-8, so the wide text has been converted there and back by the time it
  // is compared here.
  EXPECT_EQ(entries[0].strings[0], L"/Q /T1 LINK\u65E5");
  EXPECT_EQ(entries.back().id, static_cast<DWORD>(MSG_SERVICE_STOPPED));
  EXPECT_FALSE(g_fakeServiceManager.eventSourceOpen);
}

TEST_F(ServiceRun, TheStopKeepsWithinItsWaitHintThoughTheRunTakesItsLongestToEnd) {
  // The run's output held past the drain wait and its reader cancelled
  // until it ends: the longest end there is, on the fake's clock.
  g_fakeServiceManager.endRunMilliseconds = kLongestRunEnd;
  Start();
  ASSERT_TRUE(RunningRun(1));
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  // No time is measured here: kStopWait is kLongestRunEnd plus 2000 ms, and what the fake has
  // against the stop shows in the breaches that Stopped compares.
  ExpectStoppedByTheProtocol();
}

TEST_F(ServiceRun, AStopWhileTheRestOfARunEndsIsAStop) {
  // tethra.exe ended on its own; its last alert still runs when the stop
  // comes: no new start, a clean stop, no word of the wait running out.
  g_fakeServiceManager.restOfRunWaitsForStop = true;
  Start();
  ASSERT_TRUE(RunningRun(1));
  FakeEndRun(1);
  // The stop must land inside the wait for the rest of the run. Sent before RunService had seen
  // the process end, it could win in WaitForMultipleObjects, which reports the lowest signalled
  // index, the stop event's, and the test would take the ordinary stop path instead.
  ASSERT_TRUE(WaitUntil([] { return g_fakeServiceManager.waitingForRest; }));
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended());
  const SERVICE_STATUS last = Stopped();
  EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(last.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(FakeRuns().size(), 1u);
  // RunService logs the end with status 1 on this path too, but then asks StopRequested and
  // returns 0 before it comes to the restart policy.
  EXPECT_FALSE(LogHas("starting tethra.exe again")) << Log();
  EXPECT_FALSE(LogHas("ended what was left")) << Log();
}

TEST_F(ServiceRun, AnEnvironmentStoredAsOneStringIsLeftOutAndSaidSo) {
  // Only a REG_MULTI_SZ holds variables; edited by hand into a string, its
  // text is not passed on as variables.
  for (const DWORD type : {static_cast<DWORD>(REG_SZ), static_cast<DWORD>(REG_EXPAND_SZ)}) {
    SCOPED_TRACE(type);
    SetUp();
    StoreText(L"Environment", type, L"X=1");
    Start();
    // Unlike a missing Arguments value, this problem leaves the settings usable: it is logged, and
    // tethra.exe is started without the variable.
    ASSERT_TRUE(RunningRun(1));
    const FakeRun run = FakeRuns()[0];
    const std::vector<std::wstring> environment =
        DecodeMultiString(run.environment.data(), run.environment.size());
    EXPECT_EQ(std::find(environment.begin(), environment.end(), L"X=1"), environment.end());
    EXPECT_TRUE(
        LogHas("tethra-service: stored settings: the value Environment holds \"X=1\", "
               "which is no NAME=VALUE of a REG_MULTI_SZ; it is left out.\r\n"))
        << Log();
    EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
    ASSERT_TRUE(Ended());
    CloseHandle(service_);
    service_ = nullptr;
  }
}

TEST_F(ServiceRun, TheHostsLineBeginsALineOfItsOwnAfterOutputCutMidLine) {
  Start();
  ASSERT_TRUE(RunningRun(1));
  // 11 is the length of the text without its null, and no line end is written, so the log stands
  // in mid-line when the host's next line comes.
  WriteToLog("half a line", 11);
  FakeEndRun(1);
  ASSERT_TRUE(RunningRun(2));
  // The \r\n was not in the text written, so it must have been put in before the host's own line.
  EXPECT_TRUE(LogHas("half a line\r\n")) << Log();
  EXPECT_FALSE(LogHas("half a line2")) << Log();
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(Ended());
}

TEST_F(ServiceRun, AValueThatGrowsWhileItIsReadIsReadAgainWhole) {
  // An install at the moment of a start: the arguments grow between the
  // size asked for and the read.
  const std::wstring longer = L"/Q /T1 /W5 LINKA LINKB LINKC LINKD";
  const std::wstring stored = longer + L'\0';
  FakeRegistryValue value;
  value.type = REG_SZ;
  const auto *bytes = reinterpret_cast<const BYTE *>(stored.data());
  // The new value is 35 characters with its null, 70 bytes, while the one SetUp stored, "/Q /T1
  // A", is 9 characters, 18 bytes. A buffer made for the first size cannot hold it.
  value.data.assign(bytes, bytes + stored.size() * sizeof(wchar_t));
  g_fakeServiceManager.growAfterSizeQuery[L"Arguments"] = value;
  Start();
  ASSERT_TRUE(RunningRun(1));
  EXPECT_EQ(FakeRuns()[0].commandLine,
            QuoteArgument(FolderOf(OwnModulePath()) + L"\\tethra.exe") + L" " + longer);
  // Growth between the two calls is not a problem with the settings, so nothing may be said of it.
  EXPECT_FALSE(LogHas("stored settings")) << Log();
  EXPECT_EQ(FakeSendControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ExpectStoppedByTheProtocol();
}

TEST_F(ServiceRun, AServiceThatCannotMakeItsJobStopsWithTheError) {
  // RunTethraService passes GetLastError on to ReportStopped, so the code set here should come out
  // unchanged as dwWin32ExitCode. It returns before the log is in use, which leaves the status as
  // the place to look.
  g_fakeServiceManager.failures["MakeTethraJob"] = ERROR_NOT_ENOUGH_MEMORY;
  Start();
  ASSERT_TRUE(Ended());
  const SERVICE_STATUS last = Stopped();
  EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(FakeRuns().size(), 0u);
}

}  // namespace
