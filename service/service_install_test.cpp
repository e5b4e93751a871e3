#include "service_install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_service_manager.h"
#include "service_manager.h"
#include "service_names.h"
#include "windows_shared/system_text.h"

namespace {

const std::wstring kLog = L"C:\\tethra-test\\tethra.log";

class ServiceInstall : public testing::Test {
 protected:
  void SetUp() override { InstallFakeServiceManager(); }
  void TearDown() override {
    // Every handle that a command opened, it closed.
    EXPECT_EQ(g_fakeServiceManager.openHandles, 0);
    RestoreRealServiceManager();
  }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };

  template <typename Command>
  Run Capture(Command command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = command();
    std::string out = testing::internal::GetCapturedStdout();
    return Run{status, out, testing::internal::GetCapturedStderr()};
  }

  Run InstallWith(std::vector<std::wstring> words) {
    return Capture([&] { return Install(words); });
  }

  static bool NothingLeft() {
    return g_fakeServiceManager.services.empty() &&
           g_fakeServiceManager.keys.count(kParametersKey) == 0 &&
           g_fakeServiceManager.keys.count(kEventSourceKey) == 0;
  }
};

TEST_F(ServiceInstall, WithTheDocumentedRightsEverythingIsSetUp) {
  const Run run = InstallWith({L"--log", kLog, L"--env", L"A=1", L"/Q", L"/T5", L"LINKA"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::wstring program = OwnModulePath();
  EXPECT_EQ(run.out, "Installed the service TETHRA: " + AnsiFromWide(program) + " /Q /T5 LINKA\n");

  ASSERT_EQ(g_fakeServiceManager.services.count(kServiceName), 1u);
  const FakeService &service = g_fakeServiceManager.services[kServiceName];
  EXPECT_EQ(service.binaryPath, L"\"" + program + L"\" run-service");
  EXPECT_EQ(service.startType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(service.description, kDescription);
  ASSERT_EQ(service.failureActions.size(), 3u);
  for (const SC_ACTION &action : service.failureActions) {
    EXPECT_EQ(action.Type, SC_ACTION_RESTART);
    EXPECT_EQ(action.Delay, 30000u);
  }
  EXPECT_FALSE(service.delayedStart);
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"Arguments"), L"/Q /T5 LINKA");
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"Environment"), std::wstring(L"A=1\0\0", 5));
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"LogFile"), kLog);
  EXPECT_EQ(FakeRegistryText(kEventSourceKey, L"EventMessageFile"),
            FolderOf(program) + L"\\tethra.exe");
}

TEST_F(ServiceInstall, ARightTheRecoveryActionsNeedIsRefusedWithoutIt) {
  // The fake holds to the rule that the install above must meet: restart
  // actions set through a handle without SERVICE_START are refused.
  const SC_HANDLE manager = g_serviceManager.OpenSCManagerW(
      nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  const SC_HANDLE service = g_serviceManager.CreateServiceW(
      manager, L"OTHER", L"OTHER", SERVICE_CHANGE_CONFIG, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"x.exe", nullptr, nullptr, nullptr, nullptr,
      nullptr);
  ASSERT_NE(service, nullptr);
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

TEST_F(ServiceInstall, AStepThatFailsIsNamedAndAServiceItCreatedIsRemovedAgain) {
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
    InstallFakeServiceManager();
    g_fakeServiceManager.failures[c.call] = c.error;
    const Run run = InstallWith({L"--log", kLog, L"/Q", L"LINKA"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // One line: the step, then the system's own text for the error.
    const std::string line =
        "tethra-service: " + std::string(c.step) + ": " + SystemMessage(c.error);
    EXPECT_EQ(run.err,
              line + (c.error == ERROR_ACCESS_DENIED ? " (run it as an administrator)\n" : "\n"));
    EXPECT_TRUE(NothingLeft());
    EXPECT_EQ(g_fakeServiceManager.openHandles, 0);
  }
}

TEST_F(ServiceInstall, InstallAgainUpdatesAndAFailedUpdateLeavesTheServiceInstalled) {
  ASSERT_EQ(InstallWith({L"--log", kLog, L"/Q", L"LINKA"}).status, 0);
  Run run = InstallWith({L"--log", kLog, L"--delayed", L"/Q", L"LINKB"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Updated the service TETHRA: "), std::string::npos) << run.out;
  EXPECT_EQ(FakeRegistryText(kParametersKey, L"Arguments"), L"/Q LINKB");
  EXPECT_TRUE(g_fakeServiceManager.services[kServiceName].delayedStart);

  // An update that fails half-way: the service that was there stays.
  g_fakeServiceManager.failures["failure actions"] = ERROR_NOT_ENOUGH_MEMORY;
  run = InstallWith({L"--log", kLog, L"/Q", L"LINKC"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(g_fakeServiceManager.services.count(kServiceName), 1u);
  EXPECT_FALSE(g_fakeServiceManager.services[kServiceName].deleted);
}

TEST_F(ServiceInstall, ADelayedStartTheServiceManagerDoesNotKnowIsWrittenWhereItKeepsIt) {
  g_fakeServiceManager.delayedStartUnknown = true;
  ASSERT_EQ(InstallWith({L"--log", kLog, L"--delayed", L"/Q", L"LINKA"}).status, 0);
  const FakeRegistryValue &value = g_fakeServiceManager.keys[kServiceKey][L"DelayedAutostart"];
  EXPECT_EQ(value.type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value.data, (std::vector<BYTE>{1, 0, 0, 0}));
}

TEST_F(ServiceInstall, UninstallStopsARunningServiceAndRemovesItWithItsSettings) {
  ASSERT_EQ(InstallWith({L"--log", kLog, L"/Q", L"LINKA"}).status, 0);
  g_fakeServiceManager.services[kServiceName].state = SERVICE_RUNNING;
  const Run run = Capture([] { return Uninstall(); });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Removed the service TETHRA.\n");
  EXPECT_EQ(g_fakeServiceManager.controls,
            std::vector<std::string>{"TETHRA " + std::to_string(SERVICE_CONTROL_STOP)});
  EXPECT_TRUE(NothingLeft());
}

TEST_F(ServiceInstall, UninstallWithoutTheServiceOrTheRightsSaysSo) {
  Run run = Capture([] { return Uninstall(); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tethra-service: the service TETHRA is not installed\n");

  ASSERT_EQ(InstallWith({L"--log", kLog, L"/Q", L"LINKA"}).status, 0);
  g_fakeServiceManager.failures["DeleteService"] = ERROR_ACCESS_DENIED;
  run = Capture([] { return Uninstall(); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("tethra-service: could not remove the service TETHRA: ", 0), 0u)
      << run.err;
  EXPECT_NE(run.err.find("(run it as an administrator)"), std::string::npos) << run.err;
}

}  // namespace
