// The calls into the service control manager and the registry that the
// install, the uninstall and the service's status make, as one table of
// function pointers: the real ones in the program, a fake in the unit tests
// that holds to what the Win32 documentation requires of them (the access
// rights each call needs on its handle, the status protocol), which Wine
// does not check.
#pragma once

#include <windows.h>

struct ServiceManager {
  // The service control manager: as OpenSCManagerW, CreateServiceW and the
  // rest, with the same arguments and results (GetLastError on failure).
  SC_HANDLE(WINAPI *OpenSCManagerW)(const wchar_t *machine, const wchar_t *database, DWORD access);
  SC_HANDLE(WINAPI *CreateServiceW)
  (SC_HANDLE manager, const wchar_t *name, const wchar_t *displayName, DWORD access,
   DWORD serviceType, DWORD startType, DWORD errorControl, const wchar_t *binaryPath,
   const wchar_t *loadOrderGroup, DWORD *tagId, const wchar_t *dependencies, const wchar_t *account,
   const wchar_t *password);
  SC_HANDLE(WINAPI *OpenServiceW)(SC_HANDLE manager, const wchar_t *name, DWORD access);
  BOOL(WINAPI *ChangeServiceConfigW)
  (SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
   const wchar_t *binaryPath, const wchar_t *loadOrderGroup, DWORD *tagId,
   const wchar_t *dependencies, const wchar_t *account, const wchar_t *password,
   const wchar_t *displayName);
  BOOL(WINAPI *ChangeServiceConfig2W)(SC_HANDLE service, DWORD level, void *info);
  BOOL(WINAPI *QueryServiceStatus)(SC_HANDLE service, SERVICE_STATUS *status);
  BOOL(WINAPI *ControlService)(SC_HANDLE service, DWORD control, SERVICE_STATUS *status);
  BOOL(WINAPI *DeleteService)(SC_HANDLE service);
  BOOL(WINAPI *CloseServiceHandle)(SC_HANDLE handle);
  // The service's own status, as SetServiceStatus.
  BOOL(WINAPI *SetServiceStatus)(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS *status);
  // The registry, under HKEY_LOCAL_MACHINE, as RegCreateKeyExW (with no
  // class, options or security), RegSetValueExW, RegSetKeyValueW,
  // RegDeleteTreeW and RegCloseKey.
  LSTATUS(WINAPI *RegCreateKeyExW)
  (HKEY root, const wchar_t *subKey, DWORD reserved, wchar_t *keyClass, DWORD options,
   REGSAM access, SECURITY_ATTRIBUTES *security, HKEY *key, DWORD *disposition);
  LSTATUS(WINAPI *RegSetValueExW)
  (HKEY key, const wchar_t *name, DWORD reserved, DWORD type, const BYTE *data, DWORD size);
  LSTATUS(WINAPI *RegSetKeyValueW)
  (HKEY root, const wchar_t *subKey, const wchar_t *name, DWORD type, const void *data, DWORD size);
  LSTATUS(WINAPI *RegDeleteTreeW)(HKEY root, const wchar_t *subKey);
  LSTATUS(WINAPI *RegCloseKey)(HKEY key);
};

extern ServiceManager g_serviceManager;

// The system's own calls.
ServiceManager RealServiceManager();
