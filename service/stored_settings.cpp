#include "stored_settings.h"

#include <cwchar>

#include "service_manager.h"
#include "service_names.h"
#include "service_settings.h"
#include "windows_shared/system_text.h"

namespace {

// The values under Parameters that only the tests set.
constexpr const wchar_t *kTestRestartWait = L"TestRestartWaitSeconds";
constexpr const wchar_t *kTestLogLimit = L"TestLogRotateBytes";
constexpr const wchar_t *kTestShowHandles = L"TestShowHandleCount";

// How a stored value was read.
enum class ValueRead { kWhole, kMissing, kBad };

// A value as it is stored, read whole: its type and its text in UTF-16
// units. A value that changes between the reading of its size and of its
// bytes is read again. kBad, with `problem` set, when it cannot be read
// whole or its size is no whole number of units; kMissing when it is not
// there (`problem` says so too).
ValueRead ReadValue(HKEY key, const wchar_t *name, DWORD *type, std::vector<wchar_t> *data,
                    std::string *problem) {
  const std::string which = "the value " + Utf8FromWide(name);
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = 0;
    LSTATUS result = g_serviceManager.RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    if (result == ERROR_FILE_NOT_FOUND) {
      *problem = which + " is missing.";
      return ValueRead::kMissing;
    }
    if (result != ERROR_SUCCESS) break;
    // Room for two more units than asked: a value grown since is seen as
    // such (ERROR_MORE_DATA), and read again.
    std::vector<BYTE> bytes(size + 2 * sizeof(wchar_t));
    DWORD got = static_cast<DWORD>(bytes.size());
    result = g_serviceManager.RegQueryValueExW(key, name, nullptr, type, bytes.data(), &got);
    if (result == ERROR_MORE_DATA) continue;
    if (result != ERROR_SUCCESS) break;
    if (got % sizeof(wchar_t) != 0) {
      *problem = which + " has " + std::to_string(got) + " bytes, which is no text.";
      return ValueRead::kBad;
    }
    data->assign(reinterpret_cast<const wchar_t *>(bytes.data()),
                 reinterpret_cast<const wchar_t *>(bytes.data()) + got / sizeof(wchar_t));
    return ValueRead::kWhole;
  }
  *problem = which + " cannot be read whole.";
  return ValueRead::kBad;
}

// A REG_SZ or REG_EXPAND_SZ value's text, expanded for the latter unless
// `asStored`; one of another type is kBad, with `problem` set.
ValueRead ReadText(HKEY key, const wchar_t *name, bool expandable, std::wstring *text,
                   std::string *problem, bool asStored = false) {
  DWORD type = REG_NONE;
  std::vector<wchar_t> data;
  const ValueRead read = ReadValue(key, name, &type, &data, problem);
  if (read != ValueRead::kWhole) return read;
  if (type != REG_SZ && !(expandable && type == REG_EXPAND_SZ)) {
    *problem = "the value " + Utf8FromWide(name) + " is not a REG_SZ" +
               (expandable ? " or REG_EXPAND_SZ." : ".");
    return ValueRead::kBad;
  }
  *text = std::wstring(data.data(), data.size());
  *text = text->substr(0, text->find(L'\0'));
  if (type == REG_EXPAND_SZ && !asStored) *text = ExpandVariables(*text);
  return ValueRead::kWhole;
}

bool ReadNumber(HKEY key, const wchar_t *name, DWORD *number) {
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (g_serviceManager.RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value),
                                        &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return false;
  }
  *number = value;
  return true;
}

// The values of the open Parameters key.
void ReadValues(HKEY key, StoredSettings *settings) {
  // Arguments that cannot be read as stored would be made up: nothing is
  // started with them.
  if (ReadText(key, L"Arguments", false, &settings->arguments, &settings->problem) !=
      ValueRead::kWhole)
    settings->usable = false;
  DWORD type = REG_NONE;
  std::vector<wchar_t> environment;
  std::string unread;
  const ValueRead read = ReadValue(key, L"Environment", &type, &environment, &unread);
  if (read == ValueRead::kBad) {
    if (settings->problem.empty()) settings->problem = unread;
    settings->usable = false;
  }
  for (const std::wstring &setting : DecodeMultiString(environment.data(), environment.size())) {
    if (type == REG_MULTI_SZ && IsEnvironmentSetting(setting))
      settings->environment.push_back(setting);
    else if (settings->problem.empty())
      settings->problem = "the value Environment holds \"" + Utf8FromWide(setting) +
                          "\", which is no NAME=VALUE of a REG_MULTI_SZ; it is left out.";
  }
  std::wstring log;
  std::string logProblem;
  const ValueRead logRead = ReadText(key, L"LogFile", true, &log, &logProblem);
  if (logRead == ValueRead::kWhole && !log.empty()) {
    settings->logPath = log;
  } else if (logRead == ValueRead::kBad) {
    // The lines go to the default log then, this one among them.
    if (settings->problem.empty()) settings->problem = logProblem;
    settings->usable = false;
  }
  // Not there in a registration of an earlier version: looked for at start.
  std::wstring library;
  std::string libraryProblem;
  if (ReadText(key, L"NodeLibrary", false, &library, &libraryProblem) == ValueRead::kWhole)
    settings->nodeLibrary = library;
  DWORD number = 0;
  // At most a day, so that the wait in milliseconds fits its type.
  if (ReadNumber(key, kTestRestartWait, &number))
    settings->restartWait = number < 86400 ? number : 86400;
  if (ReadNumber(key, kTestLogLimit, &number) && number > 0) settings->logLimit = number;
  settings->showHandles = ReadNumber(key, kTestShowHandles, &number) && number != 0;
}

}  // namespace

StoredSettings ReadStoredSettings() {
  StoredSettings settings;
  settings.logPath = kDefaultLog;
  HKEY key = nullptr;
  const LSTATUS opened =
      g_serviceManager.RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, &key);
  if (opened != ERROR_SUCCESS) {
    settings.problem = "the key " + Utf8FromWide(kParametersKey) +
                       " cannot be read: " + SystemReason(static_cast<DWORD>(opened));
    settings.usable = false;
  } else {
    ReadValues(key, &settings);
    g_serviceManager.RegCloseKey(key);
  }
  settings.logPath = ExpandVariables(settings.logPath);
  return settings;
}

std::wstring ReadMachineVariable(const wchar_t *name) {
  HKEY key = nullptr;
  if (g_serviceManager.RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineEnvironmentKey, 0, KEY_QUERY_VALUE,
                                     &key) != ERROR_SUCCESS)
    return L"";
  std::wstring value;
  std::string problem;
  if (ReadText(key, name, true, &value, &problem) != ValueRead::kWhole) value.clear();
  g_serviceManager.RegCloseKey(key);
  return value;
}

namespace {

// The services in DependOnService of the service's key, where the service
// manager keeps them: for one whose QueryServiceConfigW names none while
// there are some (Wine's). False when the value is there but cannot be
// read whole as a REG_MULTI_SZ.
bool ReadKeptDependencies(std::vector<std::wstring> *dependencies) {
  HKEY key = nullptr;
  const LSTATUS opened =
      g_serviceManager.RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE, &key);
  if (opened != ERROR_SUCCESS) return opened == ERROR_FILE_NOT_FOUND;
  DWORD type = REG_NONE;
  std::vector<wchar_t> data;
  std::string problem;
  const ValueRead read = ReadValue(key, L"DependOnService", &type, &data, &problem);
  g_serviceManager.RegCloseKey(key);
  if (read == ValueRead::kMissing) return true;
  if (read != ValueRead::kWhole || type != REG_MULTI_SZ) return false;
  *dependencies = DecodeMultiString(data.data(), data.size());
  return true;
}

// The services that the installed service starts after, and whether it
// starts delayed, as the service manager holds them; false when it cannot
// tell.
bool ReadServiceConfiguration(std::vector<std::wstring> *dependencies, bool *delayed) {
  SC_HANDLE manager = g_serviceManager.OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  SC_HANDLE service = g_serviceManager.OpenServiceW(manager, kServiceName, SERVICE_QUERY_CONFIG);
  bool read = false;
  if (service != nullptr) {
    // At most 8 KiB, as documented.
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    auto *config = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buffer.data());
    read = g_serviceManager.QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()),
                                                &needed) != FALSE;
    if (read && config->lpDependencies != nullptr) {
      for (const wchar_t *name = config->lpDependencies; *name != L'\0';
           name += std::wcslen(name) + 1)
        dependencies->emplace_back(name);
    }
    if (read && dependencies->empty()) read = ReadKeptDependencies(dependencies);
    // Load order groups (SC_GROUP_IDENTIFIER before the name) are not
    // install's to keep.
    std::erase_if(*dependencies,
                  [](const std::wstring &name) { return name[0] == SC_GROUP_IDENTIFIERW; });
    SERVICE_DELAYED_AUTO_START_INFO info{};
    if (read && g_serviceManager.QueryServiceConfig2W(
                    service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                    reinterpret_cast<BYTE *>(&info), sizeof info, &needed)) {
      *delayed = info.fDelayedAutostart != FALSE;
    } else if (read && GetLastError() == ERROR_INVALID_LEVEL) {
      // Where install writes it for a service manager that does not know
      // the level.
      HKEY key = nullptr;
      DWORD number = 0;
      if (g_serviceManager.RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE,
                                         &key) == ERROR_SUCCESS) {
        *delayed = ReadNumber(key, L"DelayedAutostart", &number) && number != 0;
        g_serviceManager.RegCloseKey(key);
      }
    } else {
      read = false;
    }
    g_serviceManager.CloseServiceHandle(service);
  }
  g_serviceManager.CloseServiceHandle(manager);
  return read;
}

}  // namespace

bool ReadInstalledSettings(PackageProperties *properties) {
  *properties = PackageProperties();
  HKEY key = nullptr;
  if (g_serviceManager.RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE,
                                     &key) != ERROR_SUCCESS)
    return false;
  std::string problem;
  bool whole =
      ReadText(key, L"Arguments", false, &properties->arguments, &problem) == ValueRead::kWhole;
  DWORD type = REG_NONE;
  std::vector<wchar_t> environment;
  const ValueRead environmentRead = ReadValue(key, L"Environment", &type, &environment, &problem);
  if (environmentRead == ValueRead::kWhole && type == REG_MULTI_SZ) {
    properties->environment =
        JoinPackageList(DecodeMultiString(environment.data(), environment.size()));
  } else if (environmentRead != ValueRead::kMissing) {
    whole = false;
  }
  if (ReadText(key, L"LogFile", true, &properties->logFile, &problem, true) == ValueRead::kBad)
    whole = false;
  g_serviceManager.RegCloseKey(key);
  std::vector<std::wstring> dependencies;
  bool delayed = false;
  // Settings kept in part would be a service other than the one installed.
  if (!whole || !ReadServiceConfiguration(&dependencies, &delayed)) {
    *properties = PackageProperties();
    return false;
  }
  properties->depends = JoinPackageList(dependencies);
  properties->delayed = delayed ? L"1" : L"";
  return true;
}
