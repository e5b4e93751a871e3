#include "service_install.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_service_manager.h"
#include "safe_places.h"
#include "service_manager.h"
#include "service_names.h"
#include "stored_settings.h"
#include "windows_shared/system_text.h"

namespace {

// Already absolute, so StoredLogPath hands it back unchanged and the stored LogFile can be
// compared with it directly.
const std::wstring kLog = L"C:\\tethra-test\\tethra.log";

// Gives each test a fresh fake and the helpers that run a command and collect what it printed.
// TearDown sees only the fake installed last; a test that installs several has to check the
// handles of the earlier ones itself.
class ServiceInstall : public testing::Test {
 protected:
  void SetUp() override { InstallFakeServiceManager(); }
  void TearDown() override {
    // Every handle that a command opened, it closed.
    EXPECT_EQ(g_fakeServiceManager.openHandles, 0);
    // Comes after the handle count is read, and keeps later tests in the same process from talking
    // to this fake.
    RestoreRealServiceManager();
  }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };

  // Runs the command with both output streams redirected and returns its status with the two
  // texts. Both captures have to be ended here: googletest allows one capture per stream at a
  // time, so one left open would abort the next call.
  template <typename Command>
  Run Capture(Command command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = command();
    std::string out = testing::internal::GetCapturedStdout();
    return Run{status, out, testing::internal::GetCapturedStderr()};
  }

  // Takes the words as they follow `install` on the command line, without the program's name or
  // the command itself.
  Run InstallWith(std::vector<std::wstring> words) {
    return Capture([&] { return Install(words); });
  }

  // True when no service is listed and neither the settings key nor the event source key exists.
  // It asks with count, because operator[] would create the very entry it looks for. The service's
  // own key, kServiceKey, is not looked at.
  static bool NothingLeft() {
    return g_fakeServiceManager.services.empty() &&
           g_fakeServiceManager.keys.count(kParametersKey) == 0 &&
           g_fakeServiceManager.keys.count(kEventSourceKey) == 0;
  }
};

TEST_F(ServiceInstall, WithTheDocumentedRightsEverythingIsSetUp) {
  // The options take the words up to A=1; /Q is the first word that is no option, so it and the
  // rest become the arguments for tethra.exe, with no -- needed.
  const Run run = InstallWith({L"--log", kLog, L"--env", L"A=1", L"/Q", L"/T5", L"LINKA"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::wstring program = OwnModulePath();
  EXPECT_EQ(run.out, "Installed the service TETHRA: " + AnsiFromWide(program) + " /Q /T5 LINKA\n");

  ASSERT_EQ(g_fakeServiceManager.services.count(kServiceName), 1u);
  const FakeService &service = g_fakeServiceManager.services[kServiceName];
  // The quotes keep a path with blanks in one piece, and the word after it is what makes the
  // started program enter service mode.
  EXPECT_EQ(service.binaryPath, L"\"" + program + L"\" run-service");
  EXPECT_EQ(service.startType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(service.description, kDescription);
  ASSERT_EQ(service.failureActions.size(), 3u);
  for (const SC_ACTION &action : service.failureActions) {
    EXPECT_EQ(action.Type, SC_ACTION_RESTART);
    // kRestartWaitSeconds * 1000, in milliseconds: 30 s gives 30000.
    EXPECT_EQ(action.Delay, 30000u);
  }
  EXPECT_FALSE(service.delayedStart);
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"Arguments"), L"/Q /T5 LINKA");
  // Three characters, the null that ends the entry and the null that ends the list make 5. The
  // length is given explicitly because a string built from the bare literal would stop at the
  // first null.
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"Environment"), std::wstring(L"A=1\0\0", 5));
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"LogFile"), kLog);
  // The messages come from tethra.exe in the same folder, not from the service program that runs
  // the install.
  EXPECT_EQ(FakeRegistryText(kEventSourceKey, L"EventMessageFile"),
            FolderOf(program) + L"\\tethra.exe");
}

TEST_F(ServiceInstall, ARightTheRecoveryActionsNeedIsRefusedWithoutIt) {
  // The fake holds to the rule that the install above must meet: restart
  // actions set through a handle without SERVICE_START are refused.
  const SC_HANDLE manager = g_serviceManager.OpenSCManagerW(
      nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  // The handle has the right to change the configuration and nothing more; kUpdateAccess in the
  // installer adds SERVICE_START to it.
  const SC_HANDLE service = g_serviceManager.CreateServiceW(
      manager, L"OTHER", L"OTHER", SERVICE_CHANGE_CONFIG, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"x.exe", nullptr, nullptr, nullptr, nullptr,
      nullptr);
  ASSERT_NE(service, nullptr);
  // A restart action is what calls for the extra right, so the type matters here while the delay
  // of 1000 ms does not.
  SC_ACTION restart = {SC_ACTION_RESTART, 1000};
  SERVICE_FAILURE_ACTIONSW failure = {};
  failure.cActions = 1;
  failure.lpsaActions = &restart;
  EXPECT_FALSE(
      g_serviceManager.ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  g_serviceManager.CloseServiceHandle(service);
  g_serviceManager.CloseServiceHandle(manager);
}

// Walks through the steps in the order Install takes them and lets one fail per round. The first
// two fail before a service exists; from the settings key on, the service has been created and
// RemoveUnfinishedService must take it and both registry keys away again.
TEST_F(ServiceInstall, AStepThatFailsIsNamedAndAServiceItCreatedIsRemovedAgain) {
  // `call` is the name under which the fake looks up a failure: a function, one kind of
  // ChangeServiceConfig2W setting, or "key " and a registry path. The delayed start fails with an
  // error other than ERROR_INVALID_LEVEL, since that one would send SetDelayedStart to its
  // registry fallback instead of failing the install.
  const struct {
    const char *call;
    DWORD error;
    const char *step;
  } cases[] = {
      {"OpenSCManager", ERROR_ACCESS_DENIED, "could not open the service manager"},
      {"CreateService", ERROR_ACCESS_DENIED, "could not create the service TETHRA"},
      {"key SYSTEM\\CurrentControlSet\\Services\\TETHRA\\Parameters", ERROR_NOT_ENOUGH_MEMORY,
       "could not store the service's settings"},
      {"description", ERROR_NOT_ENOUGH_MEMORY, "could not set the service's description"},
      {"failure actions", ERROR_ACCESS_DENIED, "could not set the service's recovery actions"},
      {"delayed start", ERROR_NOT_ENOUGH_MEMORY, "could not set the service's delayed start"},
      {"key SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TETHRA",
       ERROR_NOT_ENOUGH_MEMORY, "could not register the event source TETHRA"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call);
    // A new fake drops the failure of the round before, which would otherwise stop this install at
    // the earlier step.
    InstallFakeServiceManager();
    g_fakeServiceManager.failures[c.call] = c.error;
    const Run run = InstallWith({L"--log", kLog, L"/Q", L"LINKA"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // One line: the step, then the system's own text for the error.
    const std::string line =
        "tethra-service: " + std::string(c.step) + ": " + SystemMessage(c.error);
    // Only access denied gets the hint about running as an administrator; the other errors end
    // after the system's text.
    EXPECT_EQ(run.err,
              line + (c.error == ERROR_ACCESS_DENIED ? " (run it as an administrator)\n" : "\n"));
    EXPECT_TRUE(NothingLeft());
    // Checked in each round, as the next one replaces the fake and its count.
    EXPECT_EQ(g_fakeServiceManager.openHandles, 0);
  }
}

TEST_F(ServiceInstall, InstallAgainUpdatesAndAFailedUpdateLeavesTheServiceInstalled) {
  ASSERT_EQ(InstallWith({L"--log", kLog, L"/Q", L"LINKA"}).status, 0);
  // The service exists by now, so CreateServiceW fails with ERROR_SERVICE_EXISTS and Install opens
  // and changes the existing one. Both the new argument and --delayed have to replace what the
  // first install stored.
  Run run = InstallWith({L"--log", kLog, L"--delayed", L"/Q", L"LINKB"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Updated the service TETHRA: "), std::string::npos) << run.out;
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"Arguments"), L"/Q LINKB");
  EXPECT_TRUE(g_fakeServiceManager.services[kServiceName].delayedStart);

  // An update that fails half-way: the service that was there stays.
  g_fakeServiceManager.failures["failure actions"] = ERROR_NOT_ENOUGH_MEMORY;
  // Recovery actions come after the settings and the description, so this update stops with part
  // of its work done. Install has set `updated` by then and skips RemoveUnfinishedService.
  run = InstallWith({L"--log", kLog, L"/Q", L"LINKC"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(g_fakeServiceManager.services.count(kServiceName), 1u);
  // Being listed is not enough: a service marked for deletion stays listed while it runs.
  EXPECT_FALSE(g_fakeServiceManager.services[kServiceName].deleted);
}

TEST_F(ServiceInstall, ADelayedStartTheServiceManagerDoesNotKnowIsWrittenWhereItKeepsIt) {
  // Makes the fake refuse the delayed start setting as an unknown level, which leads
  // SetDelayedStart to write the registry value itself.
  g_fakeServiceManager.delayedStartUnknown = true;
  ASSERT_EQ(InstallWith({L"--log", kLog, L"--delayed", L"/Q", L"LINKA"}).status, 0);
  const FakeRegistryValue &value = g_fakeServiceManager.keys[kServiceKey][L"DelayedAutostart"];
  EXPECT_EQ(value.type, static_cast<DWORD>(REG_DWORD));
  // The DWORD 1 in little-endian byte order.
  EXPECT_EQ(value.data, (std::vector<BYTE>{1, 0, 0, 0}));
}

// What the MSI package reads back to register the service again when an
// upgrade is given no settings: install --msi with them stores what the
// first install stored.
TEST_F(ServiceInstall, TheInstalledSettingsReadBackInstallTheServiceAsItWas) {
  // As Windows answers, and as Wine does, which knows neither the delayed
  // start nor reports the dependencies.
  for (const bool asWine : {false, true}) {
    InstallFakeServiceManager();
    g_fakeServiceManager.delayedStartUnknown = asWine;
    g_fakeServiceManager.dependenciesUnreported = asWine;
    // Naming an entry creates it; CheckDependencies refuses a --depend service that it cannot
    // open.
    g_fakeServiceManager.services[L"SNA Node"];
    g_fakeServiceManager.services[L"RpcSs"];
    ASSERT_EQ(
        InstallWith({L"--log", kLog, L"--env", L"A=1", L"--env", L"PATH=C:\\a;C:\\b", L"--depend",
                     L"SNA Node", L"--depend", L"RpcSs", L"--delayed", L"/Q", L"LINK A"})
            .status,
        0);
    // Copies, not references: the second install writes to the same entries, and a reference would
    // compare the new values with themselves.
    const auto stored = g_fakeServiceManager.keys[kParametersKey];
    const FakeService installed = g_fakeServiceManager.services[kServiceName];

    PackageProperties kept;
    ASSERT_TRUE(ReadInstalledSettings(&kept));
    // The argument with a blank comes back quoted, so that splitting the line again gives the same
    // two arguments.
    EXPECT_EQ(kept.arguments, L"/Q \"LINK A\"");
    // Each entry ends with [~]. The value of PATH holds a semicolon of its own, which must not
    // split it into two variables.
    EXPECT_EQ(kept.environment, L"A=1[~]PATH=C:\\a;C:\\b[~]");
    // Expected in both rounds, so the names must be found even when the service manager does not
    // report them.
    EXPECT_EQ(kept.depends, L"SNA Node[~]RpcSs[~]");
    EXPECT_EQ(kept.logFile, kLog);
    EXPECT_EQ(kept.delayed, L"1");

    // The package's command line: the properties, then the arguments as
    // Windows splits them.
    const Run reinstalled = InstallWith({L"--msi", kept.environment, kept.depends, kept.logFile,
                                         kept.delayed, L"--", L"/Q", L"LINK A"});
    ASSERT_EQ(reinstalled.status, 0) << reinstalled.err;
    // The loop below looks only at names that were stored before; the equal count rules out a
    // value that the second install added.
    EXPECT_EQ(g_fakeServiceManager.keys[kParametersKey].size(), stored.size());
    for (const auto &[name, value] : stored) {
      EXPECT_EQ(g_fakeServiceManager.keys[kParametersKey][name].data, value.data)
          << std::string(name.begin(), name.end());
    }
    const FakeService &now = g_fakeServiceManager.services[kServiceName];
    EXPECT_EQ(now.dependencies, installed.dependencies);
    EXPECT_EQ(now.delayedStart, installed.delayedStart);
    // Written where the service manager keeps it when it does not know it.
    const std::vector<BYTE> written = asWine ? std::vector<BYTE>{1, 0, 0, 0} : std::vector<BYTE>();
    // Naming a value that is not there creates an empty one, so empty data means that nothing was
    // written under this key.
    EXPECT_EQ(g_fakeServiceManager.keys[kServiceKey][L"DelayedAutostart"].data, written);
  }
}

// Nothing is kept in part: without the service, or with a setting that
// cannot be read as stored, the package is told there is nothing to keep.
TEST_F(ServiceInstall, InstalledSettingsThatCannotBeReadWholeAreNotKept) {
  PackageProperties kept;
  // Nothing has been installed yet, so there is no service to read from.
  EXPECT_FALSE(ReadInstalledSettings(&kept));
  ASSERT_EQ(InstallWith({L"--log", kLog, L"--env", L"A=1", L"LINKA"}).status, 0);
  ASSERT_TRUE(ReadInstalledSettings(&kept));
  // Without --delayed the property is empty rather than 0, the form that install --msi takes for
  // off.
  EXPECT_EQ(kept.delayed, L"");
  EXPECT_EQ(kept.depends, L"");

  // The data stays as it was and only the type is wrong, which is enough to refuse the whole set.
  g_fakeServiceManager.keys[kParametersKey][L"Environment"].type = REG_SZ;
  EXPECT_FALSE(ReadInstalledSettings(&kept));
  // `kept` was filled by the successful read above; a failed read has to clear it, or the package
  // would pass on stale settings.
  EXPECT_EQ(kept.arguments, L"");
  // Puts the type right again, so that the next refusal can come only from the failing query.
  g_fakeServiceManager.keys[kParametersKey][L"Environment"].type = REG_MULTI_SZ;
  g_fakeServiceManager.failures["QueryServiceConfig"] = ERROR_ACCESS_DENIED;
  EXPECT_FALSE(ReadInstalledSettings(&kept));
}

TEST_F(ServiceInstall, UninstallStopsARunningServiceAndRemovesItWithItsSettings) {
  ASSERT_EQ(InstallWith({L"--log", kLog, L"/Q", L"LINKA"}).status, 0);
  // With the service running, StopService has a stop to send; one that is stopped already would
  // make it return at its first look.
  g_fakeServiceManager.services[kServiceName].state = SERVICE_RUNNING;
  const Run run = Capture([] { return Uninstall(); });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Removed the service TETHRA.\n");
  // Exactly one stop: once ControlService has accepted it, StopService only polls the state.
  EXPECT_EQ(g_fakeServiceManager.controls,
            std::vector<std::string>{"TETHRA " + std::to_string(SERVICE_CONTROL_STOP)});
  EXPECT_TRUE(NothingLeft());
}

TEST_F(ServiceInstall, UninstallWithoutTheServiceOrTheRightsSaysSo) {
  Run run = Capture([] { return Uninstall(); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tethra-service: the service TETHRA is not installed\n");

  ASSERT_EQ(InstallWith({L"--log", kLog, L"/Q", L"LINKA"}).status, 0);
  // Uninstall returns as soon as the deletion has failed, before it touches either registry key.
  g_fakeServiceManager.failures["DeleteService"] = ERROR_ACCESS_DENIED;
  run = Capture([] { return Uninstall(); });
  EXPECT_EQ(run.status, 1);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix; the
  // system's own text for the error follows it.
  EXPECT_EQ(run.err.rfind("tethra-service: could not remove the service TETHRA: ", 0), 0u)
      << run.err;
  EXPECT_NE(run.err.find("(run it as an administrator)"), std::string::npos) << run.err;
  // The service is still there with its settings and its event source: it
  // starts as before.
  EXPECT_EQ(g_fakeServiceManager.services.count(kServiceName), 1u);
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"Arguments"), L"/Q LINKA");
  EXPECT_NE(FakeRegistryText(kEventSourceKey, L"EventMessageFile"), L"");
}

TEST_F(ServiceInstall, AFailedUpdateKeepsTheServicesSettingsAndEventSource) {
  ASSERT_EQ(InstallWith({L"--log", kLog, L"/Q", L"LINKA"}).status, 0);
  g_fakeServiceManager.failures["failure actions"] = ERROR_ACCESS_DENIED;
  const Run run = InstallWith({L"--log", kLog, L"/Q", L"LINKB"});
  EXPECT_EQ(run.status, 1);
  // The next start finds arguments, a log and its event source.
  EXPECT_EQ(g_fakeServiceManager.services.count(kServiceName), 1u);
  // StoreParameters runs before the step that fails, so the arguments are already those of the
  // failed update, with LINKB. Nothing rolls them back; what counts is that a start still finds
  // some.
  EXPECT_NE(FakeRegistryText(kParametersKey, L"Arguments"), L"");
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"LogFile"), kLog);
  EXPECT_NE(FakeRegistryText(kEventSourceKey, L"EventMessageFile"), L"");
}

TEST_F(ServiceInstall, ADependencyOnItselfIsRefusedInAnyLetterCase) {
  // Windows treats service names without regard to case, and CheckDependencies compares them that
  // way. It does so before looking the name up, so the answer is this refusal and not that no such
  // service exists.
  for (const wchar_t *name : {L"TETHRA", L"tethra", L"Tethra"}) {
    InstallFakeServiceManager();
    const Run run = InstallWith({L"--depend", name, L"LINKA"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tethra-service: the service TETHRA cannot depend on itself\n");
    // Dependencies are checked before CreateServiceW, so there is nothing to clean up.
    EXPECT_TRUE(NothingLeft());
  }
}

TEST_F(ServiceInstall, UninstallSendsTheStopAgainWhileTheServiceIsStillStarting) {
  ASSERT_EQ(InstallWith({L"--log", kLog, L"/Q", L"LINKA"}).status, 0);
  FakeService &service = g_fakeServiceManager.services[kServiceName];
  service.state = SERVICE_START_PENDING;
  // The fake counts status queries. Until the third, ControlService fails with
  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL, which leaves `sent` false in StopService and makes it try
  // again after the next sleep.
  service.queriesUntilRunning = 3;  // refuses the stop meanwhile
  const Run run = Capture([] { return Uninstall(); });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Removed the service TETHRA.\n");
  // Refused while it started, taken once it ran.
  EXPECT_GE(g_fakeServiceManager.controls.size(), 2u);
  EXPECT_TRUE(NothingLeft());
}

TEST_F(ServiceInstall, AServiceThatDoesNotStopInTimeIsMarkedForRemovalAndKeepsItsSettings) {
  ASSERT_EQ(InstallWith({L"--log", kLog, L"/Q", L"LINKA"}).status, 0);
  // The reference is used again after Uninstall, which works because a service that is still
  // running is marked for deletion and not taken out of the fake.
  FakeService &service = g_fakeServiceManager.services[kServiceName];
  service.state = SERVICE_RUNNING;
  // StopService looks every 100 ms from 0 to 30000, which is 301 queries, so this count is never
  // reached. It sleeps through g_serviceManager, so the wait passes on the fake's clock.
  service.queriesUntilStopped = 1000000;  // still stopping long after 30 s
  const Run run = Capture([] { return Uninstall(); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "tethra-service: the service TETHRA did not stop within 30 s; it will be removed "
            "once it stops\n");
  EXPECT_EQ(run.out, "");
  // It waited the whole bound, and no longer than a look more.
  EXPECT_GE(g_fakeServiceManager.clock, 30000u);
  // Allows one more step of 100 ms beyond the bound.
  EXPECT_LE(g_fakeServiceManager.clock, 30100u);
  // Marked for removal; while it still runs, it finds its settings and
  // reports through its event source.
  EXPECT_TRUE(service.deleted);
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"Arguments"), L"/Q LINKA");
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"LogFile"), kLog);
  EXPECT_NE(FakeRegistryText(kEventSourceKey, L"EventMessageFile"), L"");
}

TEST_F(ServiceInstall, AServiceMarkedForDeletionCannotBeInstalledAgainUntilItIsGone) {
  ASSERT_EQ(InstallWith({L"--log", kLog, L"/Q", L"LINKA"}).status, 0);
  // Sets by hand the state that an uninstall leaves when the service does not stop in time.
  g_fakeServiceManager.services[kServiceName].deleted = true;
  g_fakeServiceManager.services[kServiceName].state = SERVICE_RUNNING;
  const Run run = InstallWith({L"--log", kLog, L"/Q", L"LINKA"});
  EXPECT_EQ(run.status, 1);
  // CreateServiceW must fail here with something other than ERROR_SERVICE_EXISTS; that error would
  // lead Install to update a service that is about to vanish.
  EXPECT_EQ(run.err.rfind("tethra-service: could not create the service TETHRA: ", 0), 0u)
      << run.err;
}

}  // namespace

namespace {

// A folder or file whose owner and access list let `writer` change it.
SecurityFacts WritableBy(const wchar_t *writer) {
  // An SDDL text: Administrators own the place, and SYSTEM and Administrators have full access, so
  // the entry for `writer` is the only thing that makes it unsafe. The false says that it is not a
  // link.
  return SecurityFacts{
      std::wstring(L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;") + writer +
          L")",
      false};
}

// The fix a refusal gives for a folder.
std::string SecureFolder(const std::wstring &folder) {
  const std::string quoted = "\"" + AnsiFromWide(folder) + "\"";
  return "secure it with: icacls " + quoted + " /setowner *S-1-5-32-544 and icacls " + quoted +
         " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F "
         "*S-1-5-32-545:(OI)(CI)RX";
}

// Adds nothing to the fixture; it gives the tests about folders and files a suite name of their
// own.
class InstallPlaces : public ServiceInstall {};

TEST_F(InstallPlaces, AnUnsafeLogFolderOrProgramIsRefusedAndNothingRegistered) {
  const std::wstring program = OwnModulePath();
  const std::wstring programs = FolderOf(program);
  const std::wstring defaultFolder = FolderOf(ExpandVariables(kDefaultLog));
  struct Case {
    const char *what;
    std::wstring place;
    SecurityFacts facts;
    std::vector<std::wstring> words;
    std::string line;  // what the refusal says, after "tethra-service: "
    std::set<std::wstring> missing = {};
  };
  const std::vector<Case> cases = {
      {"the default log folder planted as a link",
       defaultFolder,
       SecurityFacts{L"O:BAD:P(A;OICI;FA;;;SY)", true},
       {L"LINKA"},
       "the log folder " + AnsiFromWide(defaultFolder) +
           " is not safe for the service: it is a link (a junction, symbolic link or mount "
           "point); remove it and run install again\n"},
      {"the default log folder made by a user",
       defaultFolder,
       SecurityFacts{L"O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", false},
       {L"LINKA"},
       "the log folder " + AnsiFromWide(defaultFolder) +
           " is not safe for the service: its owner is S-1-5-21-1-2-3-1001; secure it with: "
           "icacls \"" +
           AnsiFromWide(defaultFolder) + "\" /setowner *S-1-5-32-544 and icacls \"" +
           AnsiFromWide(defaultFolder) +
           "\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F "
           "*S-1-5-32-545:(OI)(CI)RX\n"},
      {"a --log folder that users may change",
       L"D:\\logs",
       WritableBy(L"AU"),
       {L"--log", L"D:\\logs\\tethra.log", L"LINKA"},
       "the log folder D:\\logs is not safe for the service: NT AUTHORITY\\Authenticated Users "
       "may change it; secure it with: icacls \"D:\\logs\" /setowner *S-1-5-32-544 and icacls "
       "\"D:\\logs\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F "
       "*S-1-5-32-545:(OI)(CI)RX\n"},
      {"a program folder that users may change",
       programs,
       WritableBy(L"BU"),
       {L"LINKA"},
       "the program " + AnsiFromWide(program) + " is not safe for the service: its folder " +
           AnsiFromWide(programs) + ": BUILTIN\\Users may change it; secure it with: icacls \"" +
           AnsiFromWide(programs) + "\" /setowner *S-1-5-32-544 and icacls \"" +
           AnsiFromWide(programs) +
           "\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F "
           "*S-1-5-32-545:(OI)(CI)RX (or install into C:\\Program Files\\TETHRA)\n"},
      // A log in a drive's root is in the root, which users may add to.
      {"a log in a drive's root",
       L"C:\\",
       SecurityFacts{L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
                     L"D:PAI(A;OICIIO;SDGXGWGR;;;AU)(A;;0x1301bf;;;AU)(A;OICIIO;GA;;;SY)"
                     L"(A;;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
                     false},
       {L"--log", L"C:\\tethra.log", L"LINKA"},
       "the log folder C:\\ is not safe for the service: NT AUTHORITY\\Authenticated Users may "
       "add to it; use a folder of its own under it, one that only administrators can change "
       "(install makes a missing log folder so)\n"},
      // Every folder above a place is judged: one that users may rename
      // lets them put a folder of their own in its place. What an
      // administrator makes under a drive's root inherits that right.
      {"a folder above the program folder that users may rename",
       FolderOf(programs),
       WritableBy(L"AU"),
       {L"LINKA"},
       "the program " + AnsiFromWide(program) +
           " is not safe for the service: " + AnsiFromWide(FolderOf(programs)) +
           " on its way lets NT AUTHORITY\\Authenticated Users rename it or what is in it; " +
           SecureFolder(FolderOf(programs)) + "\n"},
      {"a folder above the log folder that users may rename",
       L"D:\\data",
       WritableBy(L"AU"),
       {L"--log", L"D:\\data\\logs\\tethra.log", L"LINKA"},
       "the log folder D:\\data\\logs is not safe for the service: D:\\data on its way lets "
       "NT AUTHORITY\\Authenticated Users rename it or what is in it; " +
           SecureFolder(L"D:\\data") + "\n"},
      {"a folder above a log folder still to be made",
       L"D:\\data",
       WritableBy(L"AU"),
       {L"--log", L"D:\\data\\new\\tethra.log", L"LINKA"},
       "the log folder D:\\data\\new is not safe for the service: D:\\data on its way lets "
       "NT AUTHORITY\\Authenticated Users rename it or what is in it; " +
           SecureFolder(L"D:\\data") + "\n",
       {L"D:\\data\\new"}},
      {"a drive's root that users may delete in",
       L"D:\\",
       SecurityFacts{L"O:SYD:P(A;OICI;FA;;;SY)(A;;0x1200e9;;;BU)", false},
       {L"--log", L"D:\\logs\\tethra.log", L"LINKA"},
       "the log folder D:\\logs is not safe for the service: D:\\ on its way lets "
       "BUILTIN\\Users rename it or what is in it; " +
           SecureFolder(L"D:\\") + "\n"},
      {"a metrics file's folder that users may change",
       L"D:\\metrics",
       WritableBy(L"AU"),
       {L"--env", L"TETHRA_METRICS_FILE=D:\\metrics\\tethra.prom", L"LINKA"},
       "the metrics file's folder D:\\metrics is not safe for the service: NT "
       "AUTHORITY\\Authenticated Users may change it; " +
           SecureFolder(L"D:\\metrics") + "\n"},
      {"a folder above a metrics file's folder",
       L"D:\\data",
       WritableBy(L"AU"),
       {L"--env", L"tethra_metrics_file=D:\\data\\metrics\\tethra.prom", L"LINKA"},
       "the metrics file's folder D:\\data\\metrics is not safe for the service: D:\\data on "
       "its way lets NT AUTHORITY\\Authenticated Users rename it or what is in it; " +
           SecureFolder(L"D:\\data") + "\n",
       {L"D:\\data\\metrics"}},
      // The event command's program, found as cmd.exe finds it.
      {"an event command's program in a folder users can change",
       L"D:\\alerts",
       WritableBy(L"AU"),
       {L"--env", L"TETHRA_EVENT_COMMAND=\"D:\\alerts\\page.cmd\" now", L"LINKA"},
       "the event command's program D:\\alerts\\page.cmd is not safe for the service: its folder "
       "D:\\alerts: NT AUTHORITY\\Authenticated Users may change it; " +
           SecureFolder(L"D:\\alerts") + " (or install into C:\\Program Files\\TETHRA)\n"},
      {"an event command's program found nowhere",
       L"D:\\unused",
       SecurityFacts{},
       {L"--env", L"TETHRA_EVENT_COMMAND=notify now", L"LINKA"},
       "the event command's program notify is not safe for the service: it is found neither in "
       "tethra.exe's folder nor in the machine's PATH; give its whole path, in a folder that only "
       "administrators can change\n",
       {programs + L"\\notify.COM", programs + L"\\notify.EXE", programs + L"\\notify.BAT",
        programs + L"\\notify.CMD"}},
      {"tethra.exe that users may replace",
       programs + L"\\tethra.exe",
       WritableBy(L"BU"),
       {L"LINKA"},
       "the program " + AnsiFromWide(programs) +
           "\\tethra.exe is not safe for the service: BUILTIN\\Users may change it; secure it "
           "with: icacls \"" +
           AnsiFromWide(programs) + "\\tethra.exe\" /setowner *S-1-5-32-544 and icacls \"" +
           AnsiFromWide(programs) +
           "\\tethra.exe\" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F "
           "*S-1-5-32-545:RX\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    InstallFakeServiceManager();
    g_fakeServiceManager.places[c.place] = c.facts;
    g_fakeServiceManager.missingPlaces = c.missing;
    const Run run = InstallWith(c.words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tethra-service: " + c.line);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(NothingLeft());
    EXPECT_TRUE(g_fakeServiceManager.madeFolders.empty());
  }
}

TEST_F(InstallPlaces, MissingLogFoldersAreMadeProtectedOnceTheServiceIsRegistered) {
  g_fakeServiceManager.missingPlaces = {L"D:\\logs", L"D:\\logs\\tethra"};
  const Run run = InstallWith({L"--log", L"D:\\logs\\tethra\\tethra.log", L"LINKA"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(g_fakeServiceManager.madeFolders,
            (std::vector<std::wstring>{L"D:\\logs", L"D:\\logs\\tethra"}));
  // A folder that cannot be made: the service this install created goes.
  InstallFakeServiceManager();
  g_fakeServiceManager.missingPlaces = {L"D:\\logs"};
  g_fakeServiceManager.failures["MakeProtectedFolder"] = ERROR_ACCESS_DENIED;
  const Run refused = InstallWith({L"--log", L"D:\\logs\\tethra.log", L"LINKA"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the log folder D:\\logs is not safe for the service: it cannot be "
                             "made: "),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(NothingLeft());
  // A link on the way: nothing is made through it.
  InstallFakeServiceManager();
  g_fakeServiceManager.places[L"D:\\planted"] = SecurityFacts{L"O:BAD:P(A;OICI;FA;;;SY)", true};
  g_fakeServiceManager.missingPlaces = {L"D:\\planted\\tethra"};
  const Run linked = InstallWith({L"--log", L"D:\\planted\\tethra\\tethra.log", L"LINKA"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("D:\\planted on its way is a link"), std::string::npos) << linked.err;
  EXPECT_TRUE(g_fakeServiceManager.madeFolders.empty());
  EXPECT_TRUE(NothingLeft());
}

TEST_F(InstallPlaces, ThePackagesCheckJudgesEveryFolderAboveTheProgramFolder) {
  // As the package checks its program folder before it copies anything:
  // C:\\Apps made by an administrator under C:\\ lets Authenticated Users
  // rename it, though C:\\Apps\\TETHRA was secured on its own.
  g_fakeServiceManager.places[L"C:\\"] = SecurityFacts{
      L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
      L"D:PAI(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
      L"(A;OICI;0x1200a9;;;BU)",
      false};
  g_fakeServiceManager.places[L"C:\\Apps"] = WritableBy(L"AU");
  const PlaceCheck secured = CheckFolder(L"C:\\Apps\\TETHRA");
  EXPECT_FALSE(secured.safe);
  EXPECT_EQ(
      secured.problem,
      "C:\\Apps on its way lets NT AUTHORITY\\Authenticated Users rename it or what is in it");
  EXPECT_EQ(secured.fix, SecureFolder(L"C:\\Apps"));
  // Still to be made, it would inherit from C:\\Apps: that one is the place.
  const PlaceCheck toBeMade = CheckFolder(L"C:\\Apps", Reach::kAndNewFolders);
  EXPECT_FALSE(toBeMade.safe);
  EXPECT_EQ(toBeMade.problem, "NT AUTHORITY\\Authenticated Users may change it");
  // Under Program Files, as Windows ships it, and the root above it.
  EXPECT_TRUE(CheckFolder(L"C:\\Program Files", Reach::kAndNewFolders).safe);
  EXPECT_TRUE(CheckFolder(L"C:\\Program Files\\TETHRA").safe);
}

// The text of a stored REG_SZ value, without its NUL.
std::wstring StoredText(const wchar_t *name) {
  const std::vector<BYTE> &data = g_fakeServiceManager.keys[kParametersKey][name].data;
  std::wstring text(reinterpret_cast<const wchar_t *>(data.data()), data.size() / sizeof(wchar_t));
  return text.substr(0, text.find(L'\0'));
}

// The machine's PATH as the system keeps it.
void SetMachinePath(const std::wstring &path) {
  const std::wstring stored = path + L'\0';
  const BYTE *bytes = reinterpret_cast<const BYTE *>(stored.data());
  g_fakeServiceManager.keys[kMachineEnvironmentKey][L"Path"] =
      FakeRegistryValue{REG_EXPAND_SZ, std::vector<BYTE>(bytes, bytes + stored.size() * 2)};
}

TEST_F(InstallPlaces, TheNodeLibraryIsFoundThroughTheMachinesPathJudgedAndStoredWhole) {
  const std::wstring programs = FolderOf(OwnModulePath());
  wchar_t system[MAX_PATH];
  wchar_t windows[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  GetWindowsDirectoryW(windows, MAX_PATH);
  // WINVTL32.dll is in none of the folders the search looks in first.
  const std::set<std::wstring> notInTheSystemsFolders = {programs + L"\\WINVTL32.dll",
                                                         std::wstring(system) + L"\\WINVTL32.dll",
                                                         std::wstring(windows) + L"\\WINVTL32.dll"};
  const SecurityFacts usersMayChange = WritableBy(L"BU");
  struct Case {
    const char *what;
    std::vector<std::wstring> words;
    std::map<std::wstring, SecurityFacts> places;
    std::set<std::wstring> missing;
    std::string refusal;   // after "tethra-service: "; "" when installed
    std::wstring library;  // NodeLibrary as stored
  };
  const std::vector<Case> cases = {
      // Software installed "for all users" in a folder under C:\\, ahead of
      // the node software's on the PATH: its WINVTL32.dll would be loaded.
      {"found first in a folder users can change",
       {L"LINKA"},
       {{L"C:\\Tools", usersMayChange}},
       notInTheSystemsFolders,
       "the node library C:\\Tools\\WINVTL32.dll is not safe for the service: its folder "
       "C:\\Tools: BUILTIN\\Users may change it; " +
           SecureFolder(L"C:\\Tools") + " (or install into C:\\Program Files\\TETHRA)\n",
       L""},
      {"found in the node software's folder, a folder before it without one",
       {L"LINKA"},
       {},
       [&] {
         std::set<std::wstring> missing = notInTheSystemsFolders;
         missing.insert(L"C:\\Tools\\WINVTL32.dll");
         return missing;
       }(),
       "",
       L"C:\\Node Software\\WINVTL32.dll"},
      {"found nowhere: looked for at each start",
       {L"LINKA"},
       {},
       [&] {
         std::set<std::wstring> missing = notInTheSystemsFolders;
         missing.insert(L"C:\\Tools\\WINVTL32.dll");
         missing.insert(L"C:\\Node Software\\WINVTL32.dll");
         return missing;
       }(),
       "",
       L""},
      {"named, in a folder users can change",
       {L"--env", L"TETHRA_NODE_LIBRARY=D:\\node\\vtl.dll", L"LINKA"},
       {{L"D:\\node", usersMayChange}},
       {},
       "the node library D:\\node\\vtl.dll is not safe for the service: its folder D:\\node: "
       "BUILTIN\\Users may change it; " +
           SecureFolder(L"D:\\node") + " (or install into C:\\Program Files\\TETHRA)\n",
       L""},
      {"named by a name, found through the PATH",
       {L"--env", L"tethra_node_library=vtl.dll", L"LINKA"},
       {},
       {programs + L"\\vtl.dll", std::wstring(system) + L"\\vtl.dll",
        std::wstring(windows) + L"\\vtl.dll", L"C:\\Tools\\vtl.dll"},
       "",
       L"C:\\Node Software\\vtl.dll"},
      {"named, not there yet, below a folder users may rename",
       {L"--env", L"TETHRA_NODE_LIBRARY=D:\\data\\node\\vtl.dll", L"LINKA"},
       {{L"D:\\data", usersMayChange}},
       {L"D:\\data\\node", L"D:\\data\\node\\vtl.dll"},
       "the node library D:\\data\\node\\vtl.dll is not safe for the service: D:\\data on its "
       "way lets BUILTIN\\Users rename it or what is in it; " +
           SecureFolder(L"D:\\data") + "\n",
       L""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    InstallFakeServiceManager();
    SetMachinePath(L"%SystemRoot%\\system32;C:\\Tools;\"C:\\Node Software\"");
    for (const auto &place : c.places) g_fakeServiceManager.places[place.first] = place.second;
    g_fakeServiceManager.missingPlaces = c.missing;
    const Run run = InstallWith(c.words);
    if (!c.refusal.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "tethra-service: " + c.refusal);
      EXPECT_TRUE(NothingLeft());
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(AnsiFromWide(StoredText(L"NodeLibrary")), AnsiFromWide(c.library));
  }
}

TEST_F(InstallPlaces, AnEventCommandWhoseProgramCannotBeToldIsInstalledWithAWarning) {
  const Run run =
      InstallWith({L"--env", L"TETHRA_EVENT_COMMAND=echo lost >> C:\\events.txt", L"LINKA"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "tethra-service: warning: the event command echo lost >> C:\\events.txt runs through "
            "cmd.exe's own commands, operators or variables, so what it runs is not judged: keep "
            "what it starts where only administrators can change it\n");
  EXPECT_FALSE(NothingLeft());
}

TEST_F(InstallPlaces, TheAccountThatInstallsIsTrustedWhenItIsAnAdministrators) {
  // As under Wine, where every file shows its maker as owner and writer.
  const std::wstring admin = L"S-1-5-21-0-0-0-1000";
  // The same account is the owner and has full access, so both the owner check and the access
  // check depend on whether it is trusted.
  const SecurityFacts made{
      L"O:" + admin + L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + admin + L")(A;OICI;0x1200a9;;;WD)",
      false};
  const std::wstring program = OwnModulePath();
  for (const std::wstring &place :
       {FolderOf(ExpandVariables(kDefaultLog)), FolderOf(program), program})
    g_fakeServiceManager.places[place] = made;
  // The fake has not been told whose account this is, so to the checks it is a stranger and the
  // install is refused.
  EXPECT_EQ(InstallWith({L"LINKA"}).status, 1);
  InstallFakeServiceManager();
  for (const std::wstring &place :
       {FolderOf(ExpandVariables(kDefaultLog)), FolderOf(program), program})
    g_fakeServiceManager.places[place] = made;
  // The descriptors are the same as in the refused run; this line alone turns the result around.
  g_fakeServiceManager.ownAccount = admin;
  const Run run = InstallWith({L"LINKA"});
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
