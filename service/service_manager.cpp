#include "service_manager.h"

#include "safe_places.h"
#include "service_log.h"
#include "windows_shared/held_way.h"

ServiceManager RealServiceManager() {
  ServiceManager calls;
  calls.OpenSCManagerW = ::OpenSCManagerW;
  calls.CreateServiceW = ::CreateServiceW;
  calls.OpenServiceW = ::OpenServiceW;
  calls.ChangeServiceConfigW = ::ChangeServiceConfigW;
  calls.ChangeServiceConfig2W = ::ChangeServiceConfig2W;
  calls.QueryServiceConfigW = ::QueryServiceConfigW;
  calls.QueryServiceConfig2W = ::QueryServiceConfig2W;
  calls.QueryServiceStatus = ::QueryServiceStatus;
  calls.ControlService = ::ControlService;
  calls.DeleteService = ::DeleteService;
  calls.CloseServiceHandle = ::CloseServiceHandle;
  calls.RegisterServiceCtrlHandlerExW = ::RegisterServiceCtrlHandlerExW;
  calls.SetServiceStatus = ::SetServiceStatus;
  calls.RegCreateKeyExW = ::RegCreateKeyExW;
  calls.RegOpenKeyExW = ::RegOpenKeyExW;
  calls.RegQueryValueExW = ::RegQueryValueExW;
  calls.RegSetValueExW = ::RegSetValueExW;
  calls.RegSetKeyValueW = ::RegSetKeyValueW;
  calls.RegDeleteTreeW = ::RegDeleteTreeW;
  calls.RegCloseKey = ::RegCloseKey;
  calls.RegisterEventSourceW = ::RegisterEventSourceW;
  calls.ReportEventW = ::ReportEventW;
  calls.DeregisterEventSource = ::DeregisterEventSource;
  calls.Sleep = ::Sleep;
  calls.OpenFileAtLogPath = OpenFileAtLogPath;
  calls.ReadSecurity = ReadSecurityOfPath;
  calls.MakeProtectedFolder = MakeProtectedFolderAt;
  calls.HoldFolder = HoldFolderAt;
  calls.ReadHeldSecurity = ReadSecurityOfHandle;
  calls.ReleaseFolder = ReleaseFolderHandle;
  calls.MoveFileExW = ::MoveFileExW;
  calls.DeleteFileW = ::DeleteFileW;
  calls.OwnTrustedAccount = OwnTrustedAccount;
  calls.AccountName = NameOfAccount;
  calls.MakeTethraJob = MakeTethraJob;
  calls.StartTethraRun = StartTethraRun;
  calls.ResumeTethraRun = ResumeTethraRun;
  calls.TethraExitStatus = TethraExitStatus;
  calls.WaitForTheRestOfTheRun = WaitForTheRestOfTheRun;
  calls.EndTethraRun = EndTethraRun;
  return calls;
}

// Filled during static initialization, whose order between source files is not fixed: another
// file's static initializer must not count on these pointers.
ServiceManager g_serviceManager = RealServiceManager();
