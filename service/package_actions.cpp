// The custom action of TETHRA's MSI package (packaging/tethra.wxs), in a
// DLL that the package carries and Windows Installer loads while it
// installs; never installed itself.
#include <windows.h>
// windows.h first: the installer's headers need its types.
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

#include "service_manager.h"
#include "service_names.h"
#include "stored_settings.h"

namespace {

// A property of the installation; empty when it is not set or cannot be
// read.
std::wstring PropertyOf(MSIHANDLE install, const wchar_t *name) {
  DWORD length = 0;
  wchar_t none[1] = {L'\0'};
  UINT result = MsiGetPropertyW(install, name, none, &length);
  if (result != ERROR_MORE_DATA) return std::wstring();
  std::vector<wchar_t> value(length + 1);
  length = static_cast<DWORD>(value.size());
  result = MsiGetPropertyW(install, name, value.data(), &length);
  return result == ERROR_SUCCESS ? std::wstring(value.data(), length) : std::wstring();
}

// Whether the service TETHRA is installed and stopped now.
bool IsServiceStopped() {
  SC_HANDLE manager = g_serviceManager.OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  SC_HANDLE service = g_serviceManager.OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  const bool stopped = service != nullptr &&
                       g_serviceManager.QueryServiceStatus(service, &status) &&
                       status.dwCurrentState == SERVICE_STOPPED;
  if (service != nullptr) g_serviceManager.CloseServiceHandle(service);
  g_serviceManager.CloseServiceHandle(manager);
  return stopped;
}

}  // namespace

// For an installation over an installed service TETHRA: sets TETHRASTOPPED
// to 1 when the service is stopped, so that the installation leaves it
// stopped; and when the installation is given no ARGUMENTS, sets ARGUMENTS,
// ENVIRONMENT, DEPENDS, LOGFILE and DELAYED to its settings, so that the
// package registers it again as it was: an upgrade that names no settings
// keeps them, even where the older package's removal took the service away.
// Settings that cannot be read whole are not kept in part; the installation
// then goes on as if none were there.
extern "C" __declspec(dllexport) UINT __stdcall KeepInstalledSettings(MSIHANDLE install) {
  if (IsServiceStopped() && MsiSetPropertyW(install, L"TETHRASTOPPED", L"1") != ERROR_SUCCESS)
    return ERROR_INSTALL_FAILURE;
  if (!PropertyOf(install, L"ARGUMENTS").empty()) return ERROR_SUCCESS;
  PackageProperties kept;
  if (!ReadInstalledSettings(&kept)) return ERROR_SUCCESS;
  const struct {
    const wchar_t *name;
    const std::wstring &value;
  } properties[] = {{L"ENVIRONMENT", kept.environment},
                    {L"DEPENDS", kept.depends},
                    {L"LOGFILE", kept.logFile},
                    {L"DELAYED", kept.delayed},
                    {L"ARGUMENTS", kept.arguments}};
  for (const auto &property : properties) {
    if (MsiSetPropertyW(install, property.name, property.value.c_str()) != ERROR_SUCCESS)
      return ERROR_INSTALL_FAILURE;
  }
  return ERROR_SUCCESS;
}
