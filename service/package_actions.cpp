// The custom actions of TETHRA's MSI package (packaging/tethra.wxs), in a
// DLL that the package carries and Windows Installer loads while it
// installs; never installed itself.
#include <windows.h>
// windows.h first: the installer's headers need its types.
#include <msi.h>
#include <msiquery.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "safe_places.h"
#include "service_install.h"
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
// take their permissions from. `missing` says which it is.
std::wstring ExistingFolderOf(std::wstring folder, bool *missing) {
  *missing = false;
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  for (;;) {
    if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return folder;
    const std::size_t slash = folder.find_last_of(L"\\/");
    if (slash == std::wstring::npos || slash < 2) return folder;
    folder.erase(slash == 2 ? 3 : slash);
    *missing = true;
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

// The properties that stand for the service's settings.
const wchar_t *const kSettingProperties[] = {L"ARGUMENTS", L"ENVIRONMENT", L"DEPENDS", L"LOGFILE",
                                             L"DELAYED"};

// Says `line` in the installation's log.
void SayInLog(MSIHANDLE install, const std::string &line) {
  const MSIHANDLE record = MsiCreateRecord(0);
  MsiRecordSetStringW(record, 0, WideFromUtf8(line).c_str());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
  MsiCloseHandle(record);
}

// Sets the properties of the service's settings (ARGUMENTS, ENVIRONMENT,
// DEPENDS, LOGFILE, DELAYED) to `settings`.
bool SetSettingProperties(MSIHANDLE install, const PackageProperties &settings) {
  const struct {
    const wchar_t *name;
    const std::wstring &value;
  } properties[] = {{L"ENVIRONMENT", settings.environment},
                    {L"DEPENDS", settings.depends},
                    {L"LOGFILE", settings.logFile},
                    {L"DELAYED", settings.delayed},
                    {L"ARGUMENTS", settings.arguments}};
  for (const auto &property : properties) {
    if (MsiSetPropertyW(install, property.name, property.value.c_str()) != ERROR_SUCCESS)
      return false;
  }
  return true;
}

// The installation's tethra-service.exe: in INSTALLFOLDER, as resolved.
std::wstring InstalledHost(MSIHANDLE install) {
  std::wstring folder = InstallationText(install, L"INSTALLFOLDER", MsiGetTargetPathW);
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder + L"\\tethra-service.exe";
}

// `install`'s words for the package's settings: --msi and its four values,
// then tethra.exe's arguments split as a command line is.
std::vector<std::wstring> RegistrationWords(const std::wstring &environment,
                                            const std::wstring &depends,
                                            const std::wstring &logFile,
                                            const std::wstring &delayed,
                                            const std::wstring &arguments) {
  std::vector<std::wstring> words = {L"--msi", environment, depends, logFile, delayed, L"--"};
  int count = 0;
  const std::wstring line = L"tethra.exe " + arguments;
  wchar_t **split = CommandLineToArgvW(line.c_str(), &count);
  for (int k = 1; split != nullptr && k < count; ++k) words.push_back(split[k]);
  LocalFree(split);
  return words;
}

// The installation that RegisterService says its lines to, while it runs.
MSIHANDLE g_loggingInstall = 0;

// The host's lines, to the installation's log; a failure's also to the
// administrator, as the installation's error.
void SayLineInLog(bool failure, const std::string &line) {
  if (failure && line.compare(0, 24, "tethra-service: warning:") != 0)
    SayError(g_loggingInstall, line);
  else
    SayInLog(g_loggingInstall, line);
}

}  // namespace

// Refuses, before any file is copied, a program folder that ordinary users
// could change: the package then runs tethra-service.exe from it as
// LocalSystem, and the service runs its programs, so a user who could put
// a program of their own there would have it run as LocalSystem. The host's
// own check comes too late for that, as it runs from the folder. A folder
// that is not there yet is made in the nearest one above it that is, and
// takes its permissions from it: that one is checked, for what the new
// folder and its files inherit too.
extern "C" __declspec(dllexport) UINT __stdcall CheckProgramFolder(MSIHANDLE install) {
  const std::wstring target = InstallationText(install, L"INSTALLFOLDER", MsiGetTargetPathW);
  if (target.empty()) return ERROR_INSTALL_FAILURE;
  bool missing = false;
  const std::wstring folder = ExistingFolderOf(target, &missing);
  // The folders to be made inherit the container entries of that one.
  const PlaceCheck check =
      CheckFolder(folder, missing ? Reach::kAndNewFolders : Reach::kItselfAndFiles);
  if (check.safe) return ERROR_SUCCESS;
  SayError(install, "TETHRA: " + DescribeUnsafePlace("program folder", folder, check));
  return ERROR_INSTALL_FAILURE;
}

// Checks the settings that the registration will be given, before anything
// changes, as the host's install checks them (the same code): a refusal
// says which property, what is wrong and what is accepted, in the
// installation's log and to the administrator, and fails the installation
// (1603). Then hands the registration's words to RegisterService, whole
// (its CustomActionData, JoinWords): the program, and `install`'s words for
// the properties, ARGUMENTS split as a command line is (tethra.exe's
// command line as typed).
extern "C" __declspec(dllexport) UINT __stdcall CheckSettings(MSIHANDLE install) {
  const std::wstring program = InstalledHost(install);
  std::vector<std::wstring> words =
      RegistrationWords(InstallationText(install, L"ENVIRONMENT", MsiGetPropertyW),
                        InstallationText(install, L"DEPENDS", MsiGetPropertyW),
                        InstallationText(install, L"LOGFILE", MsiGetPropertyW),
                        InstallationText(install, L"DELAYED", MsiGetPropertyW),
                        InstallationText(install, L"ARGUMENTS", MsiGetPropertyW));
  InstallRequest request;
  if (!ParseInstallArguments(words, &request)) {
    SayError(install, "TETHRA: the settings given cannot be used: " + Utf8FromWide(request.error));
    return ERROR_INSTALL_FAILURE;
  }
  // The host as it will be installed, for what it finds from its folder.
  std::wstring library;
  std::vector<std::string> warnings;
  const std::string refusal =
      RefusalBeforeRegistering(request, program, false, &library, &warnings);
  for (const std::string &warning : warnings) SayInLog(install, "TETHRA: warning: " + warning);
  if (!refusal.empty()) {
    SayError(install, "TETHRA: " + refusal);
    return ERROR_INSTALL_FAILURE;
  }
  words.insert(words.begin(), program);
  return MsiSetPropertyW(install, L"RegisterService", JoinWords(words).c_str()) == ERROR_SUCCESS
             ? ERROR_SUCCESS
             : ERROR_INSTALL_FAILURE;
}

// As LocalSystem, once the files are in place: registers the service with
// the host's own install, for the words CheckSettings handed over (or
// KeepSettingsForRollback, for a rollback), every line it says going to
// the installation's log.
extern "C" __declspec(dllexport) UINT __stdcall RegisterService(MSIHANDLE install) {
  std::vector<std::wstring> words;
  if (!SplitWords(InstallationText(install, L"CustomActionData", MsiGetPropertyW), &words) ||
      words.empty()) {
    SayError(install, "TETHRA: the registration's settings did not reach it whole");
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring program = words.front();
  words.erase(words.begin());
  g_loggingInstall = install;
  SetLineSink(SayLineInLog);
  const int status = InstallFrom(program, words);
  SetLineSink(nullptr);
  return status == 0 ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

// On a rollback over an installed service: registers it again as it was,
// as RegisterService does; a rollback goes on whatever its actions find.
extern "C" __declspec(dllexport) UINT __stdcall RegisterServiceOnRollback(MSIHANDLE install) {
  RegisterService(install);
  return ERROR_SUCCESS;
}

// For an installation over an installed service TETHRA: sets TETHRASTOPPED
// to 1 when the service is stopped and empties it when not, so that the
// installation leaves it stopped only if it was; and sets ARGUMENTS,
// ENVIRONMENT, DEPENDS, LOGFILE and DELAYED to its settings, so that the
// package registers it again as it was: an upgrade that names no settings
// keeps them, even where the older package's removal took the service away.
// A run of the installed package itself (a repair, a change, a self-repair:
// Installed is set), which Windows lets an ordinary user start, never
// changes what the service runs: the settings given to it are ignored, as
// the log says, and the installed ones are kept; when they cannot be read,
// none are set, and the service is not registered again. An upgrade given
// ARGUMENTS replaces the settings. Settings that cannot be read whole are
// not kept in part; a first installation then goes on as if none were
// there.
extern "C" __declspec(dllexport) UINT __stdcall KeepInstalledSettings(MSIHANDLE install) {
  if (MsiSetPropertyW(install, L"TETHRASTOPPED", IsServiceStopped() ? L"1" : L"") != ERROR_SUCCESS)
    return ERROR_INSTALL_FAILURE;
  const bool maintenance = !InstallationText(install, L"Installed", MsiGetPropertyW).empty();
  if (maintenance) {
    bool given = false;
    for (const wchar_t *name : kSettingProperties)
      given = given || !InstallationText(install, name, MsiGetPropertyW).empty();
    if (given)
      SayInLog(install,
               "TETHRA: a repair or change of the installed package keeps the service's "
               "settings: the ARGUMENTS, ENVIRONMENT, DEPENDS, LOGFILE and DELAYED given are "
               "ignored. An administrator changes them with tethra-service install, or with a "
               "newer package.");
  } else if (!InstallationText(install, L"ARGUMENTS", MsiGetPropertyW).empty()) {
    return ERROR_SUCCESS;
  }
  PackageProperties kept;
  // Not read: nothing of the run's own is used in their place.
  if (!ReadInstalledSettings(&kept) && !maintenance) return ERROR_SUCCESS;
  return SetSettingProperties(install, kept) ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

// On the rollback of a first installation that failed after the service
// was registered: removes the service, its settings and its event source
// again, as the host's uninstall does (with nothing of the installation's
// files: they may be gone by now). A service that is not there is no
// failure: a rollback goes on whatever its actions find.
extern "C" __declspec(dllexport) UINT __stdcall UnregisterServiceOnRollback(MSIHANDLE) {
  Uninstall();
  return ERROR_SUCCESS;
}

// For a run over an installed service TETHRA (an upgrade, a repair, an
// uninstall), once the folders are resolved: hands the service's
// registration as it is before anything changes to the rollback actions
// that register it again so should the run fail after the registration
// changed (their CustomActionData, as CheckSettings hands RegisterService
// its own), and sets TETHRAKEPT. Settings that cannot be read whole hand
// over none: the rollback then leaves the registration as the failed run
// left it.
extern "C" __declspec(dllexport) UINT __stdcall KeepSettingsForRollback(MSIHANDLE install) {
  PackageProperties kept;
  if (!ReadInstalledSettings(&kept)) return ERROR_SUCCESS;
  std::vector<std::wstring> words =
      RegistrationWords(kept.environment, kept.depends, kept.logFile, kept.delayed, kept.arguments);
  words.insert(words.begin(), InstalledHost(install));
  const std::wstring data = JoinWords(words);
  for (const wchar_t *name : {L"RegisterServiceAgainOnRollback", L"RestoreServiceOnRollback"})
    if (MsiSetPropertyW(install, name, data.c_str()) != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
  return MsiSetPropertyW(install, L"TETHRAKEPT", L"1") == ERROR_SUCCESS ? ERROR_SUCCESS
                                                                        : ERROR_INSTALL_FAILURE;
}
