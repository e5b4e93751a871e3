// The custom actions of TETHRA's MSI package (packaging/tethra.wxs), in a
// DLL that the package carries and Windows Installer loads while it
// installs; never installed itself.
#include <windows.h>
// windows.h first: the installer's headers need its types.
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

#include "safe_places.h"
#include "service_manager.h"
#include "service_names.h"
#include "stored_settings.h"
#include "windows_shared/system_text.h"

namespace {

// A text of the installation that `get` reads (MsiGetPropertyW for a
// property, MsiGetTargetPathW for a folder's path): asked for its length
// first, then read whole. Empty when it is not set or cannot be read.
std::wstring InstallationText(MSIHANDLE install, const wchar_t *name,
                              UINT(WINAPI *get)(MSIHANDLE, LPCWSTR, LPWSTR, DWORD *)) {
  DWORD length = 0;
  wchar_t none[1] = {L'\0'};
  if (get(install, name, none, &length) != ERROR_MORE_DATA) return std::wstring();
  std::vector<wchar_t> value(length + 1);
  length = static_cast<DWORD>(value.size());
  if (get(install, name, value.data(), &length) != ERROR_SUCCESS) return std::wstring();
  return std::wstring(value.data(), length);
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

// The folder `folder` if it exists, else the nearest folder above it that
// does: the one that the installation makes the missing ones in, which they
// take their permissions from.
std::wstring ExistingFolderOf(std::wstring folder) {
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  for (;;) {
    if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return folder;
    const std::size_t slash = folder.find_last_of(L"\\/");
    if (slash == std::wstring::npos || slash < 2) return folder;
    folder.erase(slash == 2 ? 3 : slash);
  }
}

// Says `line` as an error of the installation: in its log, and to the
// administrator unless it runs without a user interface.
void SayError(MSIHANDLE install, const std::string &line) {
  const MSIHANDLE record = MsiCreateRecord(0);
  MsiRecordSetStringW(record, 0, WideFromUtf8(line).c_str());
  MsiProcessMessage(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK), record);
  MsiCloseHandle(record);
}

}  // namespace

// Refuses, before any file is copied, a program folder that ordinary users
// could change: the package then runs tethra-service.exe from it as
// LocalSystem, and the service runs its programs, so a user who could put
// a program of their own there would have it run as LocalSystem. The host's
// own check comes too late for that, as it runs from the folder. A folder
// that is not there yet is made in the nearest one above it that is, and
// takes its permissions from it: that one is checked.
extern "C" __declspec(dllexport) UINT __stdcall CheckProgramFolder(MSIHANDLE install) {
  const std::wstring target = InstallationText(install, L"INSTALLFOLDER", MsiGetTargetPathW);
  if (target.empty()) return ERROR_INSTALL_FAILURE;
  const std::wstring folder = ExistingFolderOf(target);
  const PlaceCheck check = CheckFolder(folder);
  if (check.safe) return ERROR_SUCCESS;
  SayError(install, "TETHRA: " + DescribeUnsafePlace("program folder", folder, check));
  return ERROR_INSTALL_FAILURE;
}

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
  if (!InstallationText(install, L"ARGUMENTS", MsiGetPropertyW).empty()) return ERROR_SUCCESS;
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
