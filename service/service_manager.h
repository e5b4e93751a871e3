// The calls into the service control manager, the registry and the
// processes of tethra.exe that the install, the uninstall and the service
// make, as one table of function pointers: the real ones in the program, a
// fake in the unit tests that holds to what the Win32 documentation
// requires of them (the access rights each call needs on its handle, the
// status protocol, the controls a service accepts), which Wine does not
// check.
#pragma once

#include <windows.h>

#include <string>

#include "tethra_run.h"
#include "windows_shared/security_verdict.h"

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
  BOOL(WINAPI *QueryServiceConfigW)
  (SC_HANDLE service, QUERY_SERVICE_CONFIGW *config, DWORD size, DWORD *needed);
  BOOL(WINAPI *QueryServiceConfig2W)
  (SC_HANDLE service, DWORD level, BYTE *buffer, DWORD size, DWORD *needed);
  BOOL(WINAPI *QueryServiceStatus)(SC_HANDLE service, SERVICE_STATUS *status);
  BOOL(WINAPI *ControlService)(SC_HANDLE service, DWORD control, SERVICE_STATUS *status);
  BOOL(WINAPI *DeleteService)(SC_HANDLE service);
  BOOL(WINAPI *CloseServiceHandle)(SC_HANDLE handle);
  // The service's own control handler and status, as
  // RegisterServiceCtrlHandlerExW and SetServiceStatus.
  SERVICE_STATUS_HANDLE(WINAPI *RegisterServiceCtrlHandlerExW)
  (const wchar_t *name, LPHANDLER_FUNCTION_EX handler, void *context);
  BOOL(WINAPI *SetServiceStatus)(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS *status);
  // The registry, under HKEY_LOCAL_MACHINE, as RegCreateKeyExW (with no
  // class, options or security), RegOpenKeyExW, RegQueryValueExW,
  // RegSetValueExW, RegSetKeyValueW, RegDeleteTreeW and RegCloseKey.
  LSTATUS(WINAPI *RegCreateKeyExW)
  (HKEY root, const wchar_t *subKey, DWORD reserved, wchar_t *keyClass, DWORD options,
   REGSAM access, SECURITY_ATTRIBUTES *security, HKEY *key, DWORD *disposition);
  LSTATUS(WINAPI *RegOpenKeyExW)
  (HKEY root, const wchar_t *subKey, DWORD options, REGSAM access, HKEY *key);
  LSTATUS(WINAPI *RegQueryValueExW)
  (HKEY key, const wchar_t *name, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size);
  LSTATUS(WINAPI *RegSetValueExW)
  (HKEY key, const wchar_t *name, DWORD reserved, DWORD type, const BYTE *data, DWORD size);
  LSTATUS(WINAPI *RegSetKeyValueW)
  (HKEY root, const wchar_t *subKey, const wchar_t *name, DWORD type, const void *data, DWORD size);
  LSTATUS(WINAPI *RegDeleteTreeW)(HKEY root, const wchar_t *subKey);
  LSTATUS(WINAPI *RegCloseKey)(HKEY key);
  // The Event Log's source, as RegisterEventSourceW, ReportEventW and
  // DeregisterEventSource.
  HANDLE(WINAPI *RegisterEventSourceW)(const wchar_t *server, const wchar_t *source);
  BOOL(WINAPI *ReportEventW)
  (HANDLE source, WORD type, WORD category, DWORD id, PSID user, WORD count, DWORD dataSize,
   const wchar_t **strings, void *data);
  BOOL(WINAPI *DeregisterEventSource)(HANDLE source);
  // A pause between two looks at the service's status, as Sleep.
  void(WINAPI *Sleep)(DWORD milliseconds);
  // The file now at the log's path, opened only to tell whether it is still
  // the log that the host holds open (OpenFileAtLogPath of service_log.h).
  HANDLE (*OpenFileAtLogPath)(const std::wstring &path);
  // Files' and folders' security (safe_places): the owner, access list and
  // link attribute of `path` (ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND
  // when nothing is there), a folder made with the protected descriptor,
  // the account this process runs as when it is the system's or an
  // administrator's ("" otherwise), and an account's name.
  bool (*ReadSecurity)(const std::wstring &path, SecurityFacts *facts, DWORD *error);
  bool (*MakeProtectedFolder)(const std::wstring &path, DWORD *error);
  std::wstring (*OwnTrustedAccount)();
  std::string (*AccountName)(const std::wstring &sid);
  // Folders held while they are used, judged by their handles (held_way.h):
  // as HoldFolderAt, ReadSecurityOfHandle and ReleaseFolderHandle.
  HANDLE (*HoldFolder)(const std::wstring &path, SecurityFacts *facts, DWORD *error);
  bool (*ReadHeldSecurity)(HANDLE folder, SecurityFacts *facts, DWORD *error);
  void (*ReleaseFolder)(HANDLE folder);
  // The log's rotation renaming and removing files, as MoveFileExW and
  // DeleteFileW.
  BOOL(WINAPI *MoveFileExW)(const wchar_t *from, const wchar_t *to, DWORD flags);
  BOOL(WINAPI *DeleteFileW)(const wchar_t *path);
  // tethra.exe's runs: the functions of tethra_run.h.
  HANDLE (*MakeTethraJob)();
  bool (*StartTethraRun)(HANDLE job, const TethraStart &start, TethraRun *run, DWORD *error);
  void (*ResumeTethraRun)(TethraRun *run);
  DWORD (*TethraExitStatus)(const TethraRun &run);
  bool (*WaitForTheRestOfTheRun)(const TethraRun &run, HANDLE stop, DWORD milliseconds);
  void (*EndTethraRun)(HANDLE job, TethraRun *run);
};

extern ServiceManager g_serviceManager;

// The system's own calls.
ServiceManager RealServiceManager();
