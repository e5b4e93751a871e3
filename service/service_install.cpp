#include "service_install.h"

#include <windows.h>

#include <cstdio>

#include "restart_policy.h"
#include "safe_places.h"
#include "service_manager.h"
#include "service_names.h"
#include "service_settings.h"
#include "stored_settings.h"
#include "windows_shared/system_text.h"

namespace {

// How long the recovery action waits after the host itself crashed,
// milliseconds.
constexpr DWORD kRecoveryDelay = kRestartWaitSeconds * 1000;

// What install asks of the service's handle, each right for the calls that
// the documentation says need it: SERVICE_CHANGE_CONFIG for
// ChangeServiceConfigW and ChangeServiceConfig2W, SERVICE_START for
// recovery actions that restart the service, and DELETE, on a service that
// this install creates, to remove it again when it cannot be set up.
constexpr DWORD kUpdateAccess = SERVICE_CHANGE_CONFIG | SERVICE_START;
constexpr DWORD kCreateAccess = kUpdateAccess | DELETE;

LSTATUS WriteString(HKEY key, const wchar_t *name, DWORD type, const std::wstring &data) {
  return g_serviceManager.RegSetValueExW(
      key, name, 0, type, reinterpret_cast<const BYTE *>(data.data()),
      static_cast<DWORD>((data.size() + (type == REG_MULTI_SZ ? 0 : 1)) * sizeof(wchar_t)));
}

// The log as stored: the default, or --log's file made absolute (the
// service runs in the system folder: a relative name means the folder it was
// given from). A name that begins with a variable stays as given: the
// variable stands for its folder, and is expanded where the log is used.
std::wstring StoredLogPath(const InstallRequest &request) {
  if (request.logFile.empty()) return kDefaultLog;
  if (request.logFile[0] == L'%' && IsWholePath(request.logFile)) return request.logFile;
  std::vector<wchar_t> full(32768);
  const DWORD length = GetFullPathNameW(request.logFile.c_str(), static_cast<DWORD>(full.size()),
                                        full.data(), nullptr);
  return length > 0 && length < full.size() ? std::wstring(full.data(), length) : request.logFile;
}

// The log's folder, as the service will use it.
std::wstring LogFolderOf(const InstallRequest &request) {
  return FolderOf(ExpandVariables(StoredLogPath(request)));
}

// The programs, when accounts other than the system's own can change them:
// the service would run them as LocalSystem.
std::string UnsafePrograms(const std::wstring &program) {
  std::wstring unsafe;
  const PlaceCheck check = CheckPrograms(program, &unsafe);
  return check.safe ? "" : DescribeUnsafePlace("program", unsafe, check);
}

// The log folder, when it or one above it is not safe; one that is not
// there is made once the service is registered.
std::string UnsafeLogFolder(const std::wstring &folder) {
  const PlaceCheck check = CheckFolderAsFarAsThere(folder);
  return check.safe ? "" : DescribeUnsafePlace("log folder", folder, check);
}

// The metrics file's folder, when it is not safe: tethra.exe replaces the
// file there as LocalSystem. A folder that is not there is tethra.exe's to
// report; the folders above it are judged.
std::string UnsafeMetricsFolder(const InstallRequest &request, const std::wstring &program) {
  const std::wstring file = MetricsFileOf(request.environment, FolderOf(program));
  if (file.empty()) return "";
  const std::wstring folder = FolderOf(file);
  const PlaceCheck check = CheckFolderAsFarAsThere(folder);
  return check.safe ? "" : DescribeUnsafePlace("metrics file's folder", folder, check);
}

// The node library as the service's tethra.exe would load it, found
// through the machine's PATH (not this account's), when ordinary users
// could change it: it would be loaded as LocalSystem. `*library` gets its
// whole path ("" when there is none yet).
std::string UnsafeNodeLibrary(const InstallRequest &request, const std::wstring &program,
                              std::wstring *library) {
  const PlaceCheck check = FindNodeLibrary(request.environment, FolderOf(program),
                                           ReadMachineVariable(L"Path"), library);
  return check.safe ? "" : DescribeUnsafePlace("node library", *library, check);
}

// The event command's program, when ordinary users could change it or the
// machine's PATH would find it only later: the service runs it as
// LocalSystem. One that runs through cmd.exe's own commands or operators
// is a warning: what it runs is not judged.
std::string UnsafeEventCommand(const InstallRequest &request, const std::wstring &program,
                               std::vector<std::string> *warnings) {
  const std::wstring command = LastSetting(request.environment, L"TETHRA_EVENT_COMMAND");
  if (command.empty()) return "";
  std::wstring runs;
  bool told = false;
  const PlaceCheck check =
      FindEventProgram(command, FolderOf(program), ReadMachineVariable(L"Path"),
                       ReadMachineVariable(L"PATHEXT"), &runs, &told);
  if (!told) {
    warnings->push_back("the event command " + Utf8FromWide(command) +
                        " runs through cmd.exe's own commands, operators or variables, so what "
                        "it runs is not judged: keep what it starts where only administrators "
                        "can change it");
    return "";
  }
  return check.safe ? "" : DescribeUnsafePlace("event command's program", runs, check);
}

}  // namespace

std::string RefusalBeforeRegistering(const InstallRequest &request, const std::wstring &program,
                                     bool withPrograms, std::wstring *library,
                                     std::vector<std::string> *warnings) {
  std::string refusal = withPrograms ? UnsafePrograms(program) : "";
  if (refusal.empty()) refusal = UnsafeLogFolder(LogFolderOf(request));
  if (refusal.empty()) refusal = UnsafeMetricsFolder(request, program);
  if (refusal.empty()) refusal = UnsafeNodeLibrary(request, program, library);
  if (refusal.empty()) refusal = UnsafeEventCommand(request, program, warnings);
  return refusal;
}

namespace {

int StoreParameters(const InstallRequest &request, const std::wstring &library) {
  HKEY key = nullptr;
  LSTATUS result = g_serviceManager.RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr,
                                                    0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) {
    return FailWithError("could not store the service's settings", static_cast<DWORD>(result));
  }
  const std::wstring log = StoredLogPath(request);
  result = WriteString(key, L"Arguments", REG_SZ, JoinArguments(request.arguments));
  if (result == ERROR_SUCCESS) {
    result = WriteString(key, L"Environment", REG_MULTI_SZ, EncodeMultiString(request.environment));
  }
  if (result == ERROR_SUCCESS) result = WriteString(key, L"LogFile", REG_EXPAND_SZ, log);
  if (result == ERROR_SUCCESS) result = WriteString(key, L"NodeLibrary", REG_SZ, library);
  g_serviceManager.RegCloseKey(key);
  if (result != ERROR_SUCCESS) {
    return FailWithError("could not store the service's settings", static_cast<DWORD>(result));
  }
  return 0;
}

int SetDescription(SC_HANDLE service) {
  SERVICE_DESCRIPTIONW description;
  description.lpDescription = const_cast<wchar_t *>(kDescription);
  if (!g_serviceManager.ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
    return FailWithError("could not set the service's description", GetLastError());
  }
  return 0;
}

// Recovery: the service control manager starts the host again 30 s after
// it crashed. An end that the host reports itself (status 3) is not a crash
// and is left alone.
int SetRecoveryActions(SC_HANDLE service) {
  SC_ACTION actions[3];
  for (SC_ACTION &action : actions) {
    action.Type = SC_ACTION_RESTART;
    action.Delay = kRecoveryDelay;
  }
  SERVICE_FAILURE_ACTIONSW failure;
  ZeroMemory(&failure, sizeof failure);
  failure.dwResetPeriod = 24 * 60 * 60;  // seconds without a crash that count again from 1
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!g_serviceManager.ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return FailWithError("could not set the service's recovery actions", GetLastError());
  }
  return 0;
}

// Registers the event source TETHRA under the Application log, its
// messages in `messageFile`.
int RegisterEventSourceKey(const std::wstring &messageFile) {
  HKEY key = nullptr;
  LSTATUS result = g_serviceManager.RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr,
                                                    0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (result == ERROR_SUCCESS) {
    result = WriteString(key, L"EventMessageFile", REG_EXPAND_SZ, messageFile);
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    if (result == ERROR_SUCCESS)
      result =
          g_serviceManager.RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE *>(&types), sizeof types);
    g_serviceManager.RegCloseKey(key);
  }
  if (result != ERROR_SUCCESS)
    return FailWithError("could not register the event source TETHRA", static_cast<DWORD>(result));
  return 0;
}

// Refuses a dependency on a service that is not installed, or on TETHRA
// itself; one line and status 1.
int CheckDependencies(SC_HANDLE manager, const std::vector<std::wstring> &dependencies) {
  for (const std::wstring &name : dependencies) {
    if (CompareStringOrdinal(name.c_str(), -1, kServiceName, -1, TRUE) == CSTR_EQUAL)
      return Fail("the service TETHRA cannot depend on itself");
    SC_HANDLE service = g_serviceManager.OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr) {
      const DWORD error = GetLastError();
      if (error == ERROR_SERVICE_DOES_NOT_EXIST)
        return Fail("no service is named " + Utf8FromWide(name) + " (--depend)");
      return FailWithError("could not look up the service " + Utf8FromWide(name), error);
    }
    g_serviceManager.CloseServiceHandle(service);
  }
  return 0;
}

// Automatic start, delayed or not: set on every install, so that a new
// install without --delayed takes it back. A service manager that does not
// know the setting (Wine's) refuses its level; the value is then written
// where the service manager keeps it, DelayedAutostart in the service's key.
int SetDelayedStart(SC_HANDLE service, bool delayed) {
  SERVICE_DELAYED_AUTO_START_INFO info;
  info.fDelayedAutostart = delayed ? TRUE : FALSE;
  if (g_serviceManager.ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                             &info))
    return 0;
  DWORD error = GetLastError();
  if (error == ERROR_INVALID_LEVEL) {
    const DWORD value = delayed ? 1 : 0;
    error = static_cast<DWORD>(g_serviceManager.RegSetKeyValueW(
        HKEY_LOCAL_MACHINE, kServiceKey, L"DelayedAutostart", REG_DWORD, &value, sizeof value));
    if (error == ERROR_SUCCESS) return 0;
  }
  return FailWithError("could not set the service's delayed start", error);
}

// Makes the log's folder, and any missing one above it, with the protected
// descriptor, and checks it once more.
int MakeLogFolder(const std::wstring &folder) {
  const PlaceCheck check = MakeSafeFolder(folder);
  if (!check.safe) return Fail(DescribeUnsafePlace("log folder", folder, check));
  return 0;
}

// Sets up the service that `service` holds, created or updated: the
// settings first, so that no start of the service finds it without them,
// then the rest, the log's folder last. Returns the first failure's status.
int SetUpService(SC_HANDLE service, const InstallRequest &request, const std::wstring &program,
                 const std::wstring &library, const std::wstring &logFolder) {
  int status = StoreParameters(request, library);
  if (status == 0) status = SetDescription(service);
  if (status == 0) status = SetRecoveryActions(service);
  if (status == 0) status = SetDelayedStart(service, request.delayed);
  if (status == 0) status = RegisterEventSourceKey(FolderOf(program) + L"\\tethra.exe");
  if (status == 0) status = MakeLogFolder(logFolder);
  return status;
}

// Removes a service that this install created and could not set up, and
// what of its settings was stored: a failed install leaves nothing behind.
void RemoveUnfinishedService(SC_HANDLE service) {
  g_serviceManager.DeleteService(service);
  g_serviceManager.RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParametersKey);
  g_serviceManager.RegDeleteTreeW(HKEY_LOCAL_MACHINE, kEventSourceKey);
}

}  // namespace

int Install(const std::vector<std::wstring> &words) {
  const std::wstring program = OwnModulePath();
  if (program.empty()) return FailWithError("could not find this program's path", GetLastError());
  return InstallFrom(program, words);
}

int InstallFrom(const std::wstring &program, const std::vector<std::wstring> &words) {
  InstallRequest request;
  if (!ParseInstallArguments(words, &request)) return Fail(Utf8FromWide(request.error));
  // Nothing is registered for programs or a log folder that other accounts
  // could change.
  std::wstring library;
  std::vector<std::string> warnings;
  const std::string refusal = RefusalBeforeRegistering(request, program, true, &library, &warnings);
  if (!refusal.empty()) return Fail(refusal);
  for (const std::string &warning : warnings) SayLine(true, "tethra-service: warning: " + warning);
  // Quoted even without blanks: an unquoted path is the kind that the
  // system could read as a shorter one.
  const std::wstring command = L"\"" + program + L"\" " + kRunWord;

  SC_HANDLE manager = g_serviceManager.OpenSCManagerW(
      nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr)
    return FailWithError("could not open the service manager", GetLastError());
  const int refused = CheckDependencies(manager, request.dependencies);
  if (refused != 0) {
    g_serviceManager.CloseServiceHandle(manager);
    return refused;
  }
  // An empty list takes away the dependencies of an earlier install.
  const std::wstring dependencies = DependencyList(request.dependencies);
  bool updated = false;
  SC_HANDLE service = g_serviceManager.CreateServiceW(
      manager, kServiceName, kDisplayName, kCreateAccess, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
      dependencies.c_str(), nullptr, nullptr);
  if (service == nullptr && GetLastError() == ERROR_SERVICE_EXISTS) {
    service = g_serviceManager.OpenServiceW(manager, kServiceName, kUpdateAccess);
    if (service == nullptr) {
      const DWORD error = GetLastError();
      g_serviceManager.CloseServiceHandle(manager);
      return FailWithError("could not open the service TETHRA", error);
    }
    if (!g_serviceManager.ChangeServiceConfigW(
            service, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
            command.c_str(), nullptr, nullptr, dependencies.c_str(), L"LocalSystem", L"",
            kDisplayName)) {
      const DWORD error = GetLastError();
      g_serviceManager.CloseServiceHandle(service);
      g_serviceManager.CloseServiceHandle(manager);
      return FailWithError("could not update the service TETHRA", error);
    }
    updated = true;
  }
  if (service == nullptr) {
    const DWORD error = GetLastError();
    g_serviceManager.CloseServiceHandle(manager);
    return FailWithError("could not create the service TETHRA", error);
  }
  const int status = SetUpService(service, request, program, library, LogFolderOf(request));
  // An update that failed half-way is left for the next install to finish:
  // the service was there before, and is not this install's to remove.
  if (status != 0 && !updated) RemoveUnfinishedService(service);
  g_serviceManager.CloseServiceHandle(service);
  g_serviceManager.CloseServiceHandle(manager);
  if (status != 0) return status;
  SayLine(false, std::string(updated ? "Updated" : "Installed") + " the service TETHRA: " +
                     Utf8FromWide(program) + " " + Utf8FromWide(JoinArguments(request.arguments)));
  std::string after;
  for (const std::wstring &name : request.dependencies)
    after += (after.empty() ? "" : ", ") + Utf8FromWide(name);
  if (!after.empty()) SayLine(false, "It starts after: " + after + ".");
  if (request.delayed) SayLine(false, "It starts with the system, delayed.");
  if (updated) SayLine(false, "The new settings take effect when the service starts again.");
  return 0;
}

namespace {

// How long uninstall waits for the service to stop, and how often it looks,
// milliseconds.
constexpr DWORD kStopBound = 30000;
constexpr DWORD kStopLook = 100;

// Stops the service unless it is stopped, sending the stop again while the
// service is still starting (it accepts no control until it runs), within
// kStopBound; true once it shows as stopped.
bool StopService(SC_HANDLE service) {
  SERVICE_STATUS status;
  ZeroMemory(&status, sizeof status);
  status.dwCurrentState = SERVICE_STOPPED;
  bool sent = false;
  for (DWORD waited = 0;; waited += kStopLook) {
    if (!g_serviceManager.QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    if (waited >= kStopBound) return false;
    if (!sent) {
      sent = g_serviceManager.ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE;
      // Already stopping: nothing more to send.
      if (!sent && GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) sent = true;
    }
    g_serviceManager.Sleep(kStopLook);
  }
}

}  // namespace

int Uninstall() {
  SC_HANDLE manager = g_serviceManager.OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr)
    return FailWithError("could not open the service manager", GetLastError());
  // SERVICE_STOP for ControlService, SERVICE_QUERY_STATUS for
  // QueryServiceStatus, DELETE for DeleteService.
  SC_HANDLE service = g_serviceManager.OpenServiceW(manager, kServiceName,
                                                    SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (service == nullptr) {
    const DWORD error = GetLastError();
    g_serviceManager.CloseServiceHandle(manager);
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return Fail("the service TETHRA is not installed");
    return FailWithError("could not open the service TETHRA", error);
  }
  // In this order, each step only once the one before has gone through: a
  // failure leaves a service that still starts as before.
  const bool stopped = StopService(service);
  const BOOL deleted = g_serviceManager.DeleteService(service);
  const DWORD error = GetLastError();
  g_serviceManager.CloseServiceHandle(service);
  g_serviceManager.CloseServiceHandle(manager);
  if (!deleted) return FailWithError("could not remove the service TETHRA", error);
  // A service that has not stopped is marked for removal: the service
  // manager removes it once it stops. Its settings and event source stay
  // until then, as it still runs and reports.
  if (!stopped) {
    return Fail("the service TETHRA did not stop within 30 s; it will be removed once it stops");
  }
  g_serviceManager.RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParametersKey);
  const LSTATUS source = g_serviceManager.RegDeleteTreeW(HKEY_LOCAL_MACHINE, kEventSourceKey);
  if (source != ERROR_SUCCESS && source != ERROR_FILE_NOT_FOUND) {
    return FailWithError("removed the service TETHRA, but could not remove its event source",
                         static_cast<DWORD>(source));
  }
  SayLine(false, "Removed the service TETHRA.");
  return 0;
}
