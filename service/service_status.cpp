#include "service_status.h"

#include "service_manager.h"

namespace {

struct StatusState {
  StatusState() { InitializeCriticalSection(&lock); }
  CRITICAL_SECTION lock;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status = {};
  bool stopped = false;  // SERVICE_STOPPED has been reported
};
StatusState g_state;

// Tells the service manager the status as it stands; under the lock.
void Send() {
  g_serviceManager.SetServiceStatus(g_state.handle, &g_state.status);
}

}  // namespace

void BeginServiceStatus(SERVICE_STATUS_HANDLE handle) {
  EnterCriticalSection(&g_state.lock);
  g_state.handle = handle;
  ZeroMemory(&g_state.status, sizeof g_state.status);
  g_state.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_state.stopped = false;
  LeaveCriticalSection(&g_state.lock);
}

void ReportState(DWORD state, DWORD waitHint) {
  EnterCriticalSection(&g_state.lock);
  if (!g_state.stopped) {
    SERVICE_STATUS &status = g_state.status;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // A checkpoint counts the steps of one pending change: it grows while
    // the same change goes on, and starts again with another.
    status.dwCheckPoint = !pending                         ? 0
                          : status.dwCurrentState == state ? status.dwCheckPoint + 1
                                                           : 1;
    status.dwCurrentState = state;
    status.dwWaitHint = pending ? waitHint : 0;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_state.stopped = state == SERVICE_STOPPED;
    Send();
  }
  LeaveCriticalSection(&g_state.lock);
}

void ReportStopped(DWORD error, DWORD serviceExitCode) {
  EnterCriticalSection(&g_state.lock);
  g_state.status.dwWin32ExitCode = serviceExitCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : error;
  g_state.status.dwServiceSpecificExitCode = serviceExitCode;
  LeaveCriticalSection(&g_state.lock);
  ReportState(SERVICE_STOPPED, 0);
}
