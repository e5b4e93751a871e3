/*
 * Drives the status reports through a fake service manager, which records each status it is sent
 * and notes breaches of the protocol. A test reports a run of states, then compares the recorded
 * statuses and expects no breach. The status lives in one state for the whole process, so it has
 * to be begun anew before each run. The last test sends bad statuses straight to the fake, to
 * prove that an empty breach list means something.
 */
#include "service_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_service_manager.h"
#include "service_manager.h"

namespace {

class ServiceStatus : public testing::Test {
 protected:
  // The fake goes in before anything is reported. BeginServiceStatus also clears the mark left by
  // an earlier SERVICE_STOPPED, without which ReportState would send nothing. The handle is a mere
  // token that the reporting code passes on.
  void SetUp() override {
    InstallFakeServiceManager();
    BeginServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(1));
  }
  void TearDown() override { RestoreRealServiceManager(); }

  // The states in the order sent, so that one comparison catches a report that is missing, extra
  // or out of place.
  static std::vector<DWORD> States() {
    std::vector<DWORD> states;
    for (const SERVICE_STATUS &status : g_fakeServiceManager.statuses)
      states.push_back(status.dwCurrentState);
    return states;
  }
};

TEST_F(ServiceStatus, AStartAndAStopFollowTheProtocol) {
  ReportState(SERVICE_START_PENDING, 5000);
  ReportState(SERVICE_START_PENDING, 5000);
  ReportState(SERVICE_RUNNING, 0);
  ReportState(SERVICE_STOP_PENDING, 7000);
  ReportState(SERVICE_STOP_PENDING, 2000);
  ReportStopped(NO_ERROR, 0);
  EXPECT_EQ(g_fakeServiceManager.breaches, std::vector<std::string>());
  const std::vector<DWORD> expected = {SERVICE_START_PENDING, SERVICE_START_PENDING,
                                       SERVICE_RUNNING,       SERVICE_STOP_PENDING,
                                       SERVICE_STOP_PENDING,  SERVICE_STOPPED};
  EXPECT_EQ(States(), expected);
  std::vector<DWORD> checkpoints;
  for (const SERVICE_STATUS &status : g_fakeServiceManager.statuses)
    checkpoints.push_back(status.dwCheckPoint);
  // Each pending change counts from 1 and grows with each repeat: the two start reports give 1 and
  // 2, running gives 0, the two stop reports start again at 1 and 2, and stopped gives 0.
  EXPECT_EQ(checkpoints, (std::vector<DWORD>{1, 2, 0, 1, 2, 0}));
  // Index 2 is the SERVICE_RUNNING report, the one state here in which controls are accepted.
  EXPECT_EQ(g_fakeServiceManager.statuses[2].dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
}

TEST_F(ServiceStatus, NothingIsReportedAfterTheServiceHasStopped) {
  // A stop request that comes just as the service ends on its own, and a
  // log that fails after the end: neither may follow SERVICE_STOPPED.
  ReportState(SERVICE_START_PENDING, 5000);
  ReportState(SERVICE_RUNNING, 0);
  ReportStopped(NO_ERROR, 3);
  // Both late reports end at the same check in ReportState, which ReportStopped goes through too,
  // so the list below still ends with the first SERVICE_STOPPED.
  ReportState(SERVICE_STOP_PENDING, 7000);
  ReportStopped(NO_ERROR, 0);
  EXPECT_EQ(g_fakeServiceManager.breaches, std::vector<std::string>());
  EXPECT_EQ(States(),
            (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}));
}

// An exit code of 3 must show as ERROR_SERVICE_SPECIFIC_ERROR with 3 in the service-specific
// field; 0 leaves the plain error, here NO_ERROR.
TEST_F(ServiceStatus, TheEndSaysHowTheServiceEndedAndNoErrorShowsWhileItRuns) {
  const struct {
    DWORD serviceExitCode;
    DWORD win32ExitCode;
  } cases[] = {{0, NO_ERROR}, {3, ERROR_SERVICE_SPECIFIC_ERROR}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.serviceExitCode);
    // Begins again for each row: the row before ended in SERVICE_STOPPED, after which every report
    // would be dropped.
    SetUp();
    ReportState(SERVICE_START_PENDING, 5000);
    ReportState(SERVICE_RUNNING, 0);
    ReportState(SERVICE_STOP_PENDING, 2000);
    ReportStopped(NO_ERROR, c.serviceExitCode);
    const SERVICE_STATUS &last = g_fakeServiceManager.statuses.back();
    EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(last.dwWin32ExitCode, c.win32ExitCode);
    EXPECT_EQ(last.dwServiceSpecificExitCode, c.serviceExitCode);
    EXPECT_EQ(g_fakeServiceManager.breaches, std::vector<std::string>());
  }
}

TEST_F(ServiceStatus, TheFakeHoldsToTheProtocol) {
  // What the tests above rely on: the fake sees each breach.
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_START_PENDING;
  status.dwCheckPoint = 1;
  status.dwWaitHint = 1000;
  // Sent past ReportState, which keeps the rules itself and so could not produce these breaches.
  g_serviceManager.SetServiceStatus(nullptr, &status);
  g_serviceManager.SetServiceStatus(nullptr, &status);  // the checkpoint stands still
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;      // accepted before running
  // Raised so that the accepted control is the only thing wrong with the next status.
  status.dwCheckPoint = 2;
  g_serviceManager.SetServiceStatus(nullptr, &status);
  // Cleared so that the first SERVICE_STOPPED carries no checkpoint, wait hint or accepted control
  // and adds no breach.
  status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  g_serviceManager.SetServiceStatus(nullptr, &status);
  g_serviceManager.SetServiceStatus(nullptr, &status);  // after SERVICE_STOPPED
  // Five statuses were sent; the second, third and fifth each break one rule.
  EXPECT_EQ(g_fakeServiceManager.breaches.size(), 3u);
}

}  // namespace
