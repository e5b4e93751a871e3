#include "service_manager.h"

ServiceManager RealServiceManager() {
  ServiceManager calls;
  calls.OpenSCManagerW = ::OpenSCManagerW;
  calls.CreateServiceW = ::CreateServiceW;
  calls.OpenServiceW = ::OpenServiceW;
  calls.ChangeServiceConfigW = ::ChangeServiceConfigW;
  calls.ChangeServiceConfig2W = ::ChangeServiceConfig2W;
  calls.QueryServiceStatus = ::QueryServiceStatus;
  calls.ControlService = ::ControlService;
  calls.DeleteService = ::DeleteService;
  calls.CloseServiceHandle = ::CloseServiceHandle;
  calls.SetServiceStatus = ::SetServiceStatus;
  calls.RegCreateKeyExW = ::RegCreateKeyExW;
  calls.RegSetValueExW = ::RegSetValueExW;
  calls.RegSetKeyValueW = ::RegSetKeyValueW;
  calls.RegDeleteTreeW = ::RegDeleteTreeW;
  calls.RegCloseKey = ::RegCloseKey;
  return calls;
}

ServiceManager g_serviceManager = RealServiceManager();
