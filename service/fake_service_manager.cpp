#include "fake_service_manager.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "service_log.h"
#include "service_manager.h"
#include "windows_shared/place_judgement.h"
#include "windows_shared/system_text.h"

// The one state behind the calls below, open to a test for setting up and for looking at
// afterwards. InstallFakeServiceManager assigns it anew, so no pointer or reference into it may be
// kept across that call.
FakeServiceManager g_fakeServiceManager;

namespace {

// What a fake handle stands for: the service manager, a service, or a key.
struct FakeHandle {
  enum Kind { kManager, kService, kKey, kFolder } kind;
  DWORD access;
  std::wstring name;  // the service's name, or the key's or held folder's path
};

// The address of a FakeHandle is the handle value given out, so each one is allocated on its own:
// the vector may move its elements as it grows or shrinks, but the addresses stay.
std::vector<std::unique_ptr<FakeHandle>> g_handles;

// Held by every call that a service on a thread of its own and a test may
// make at once.
std::recursive_mutex g_fakeLock;
using Hold = std::lock_guard<std::recursive_mutex>;

// The handle the fake gives a registered control handler.
SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5e7);

// The way every service manager, service and key handle is made. It raises openHandles, which the
// two close functions lower, so a count above zero at the end shows a handle left open.
FakeHandle *NewHandle(FakeHandle::Kind kind, DWORD access, const std::wstring &name) {
  g_handles.push_back(std::make_unique<FakeHandle>(FakeHandle{kind, access, name}));
  ++g_fakeServiceManager.openHandles;
  return g_handles.back().get();
}

// The handle behind `handle` when it is one of ours of `kind`, still open.
FakeHandle *Find(void *handle, FakeHandle::Kind kind) {
  // Only addresses are compared and the caller's value is never followed, so a null, foreign or
  // closed handle is simply not found.
  for (const auto &held : g_handles)
    if (held.get() == handle && held->kind == kind) return held.get();
  return nullptr;
}

// False, with the error set, when the call is to fail: by injection, or
// because `handle` lacks one of `needed`.
bool Allowed(const std::string &call, const FakeHandle *handle, DWORD needed) {
  // An injected failure comes before the look at the handle, and stays in force for later calls,
  // since nothing is erased here.
  const auto failure = g_fakeServiceManager.failures.find(call);
  if (failure != g_fakeServiceManager.failures.end()) {
    SetLastError(failure->second);
    return false;
  }
  // Null is what Find returns for a handle that is closed, foreign or of another kind.
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Every needed bit must be there, not just one. With SERVICE_CHANGE_CONFIG (0x2) and
  // SERVICE_START (0x10) needed, a handle opened with 0x2 leaves 0x2, which is not 0x12, and is
  // refused. Generic rights are not mapped to specific ones.
  if ((handle->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// A text of NUL-ended names up to the empty one, whole.
std::wstring MultiText(const wchar_t *text) {
  // No list at all gives an empty string, while an empty list gives a string of one NUL.
  if (text == nullptr) return std::wstring();
  // Each step skips one name and its NUL. For A, NUL, B, C, NUL, NUL the end moves from 0 to 2 to
  // 5, where the empty name stands, and the result is all 6 characters with the last NUL included.
  const wchar_t *end = text;
  while (*end != L'\0') end += std::wcslen(end) + 1;
  return std::wstring(text, end + 1);
}

// Where the service manager keeps a service's dependencies, written when
// QueryServiceConfigW does not report them.
void KeepDependencies(const std::wstring &name, const std::wstring &dependencies) {
  // In the ordinary case QueryServiceConfigW reports the list itself, and no registry copy is
  // made.
  if (!g_fakeServiceManager.dependenciesUnreported) return;
  FakeRegistryValue &value =
      g_fakeServiceManager
          .keys[L"SYSTEM\\CurrentControlSet\\Services\\" + name][L"DependOnService"];
  value.type = REG_MULTI_SZ;
  // The registry holds bytes, not characters: a list of 6 characters of 2 bytes each is stored as
  // 12 bytes, its NULs included.
  const auto *bytes = reinterpret_cast<const BYTE *>(dependencies.data());
  value.data.assign(bytes, bytes + dependencies.size() * sizeof(wchar_t));
}

// Looks up its injected failure itself, because Allowed would refuse the null handle that is all
// there is before the first open.
SC_HANDLE WINAPI FakeOpenSCManager(const wchar_t *, const wchar_t *, DWORD access) {
  const auto failure = g_fakeServiceManager.failures.find("OpenSCManager");
  if (failure != g_fakeServiceManager.failures.end()) {
    SetLastError(failure->second);
    return nullptr;
  }
  return reinterpret_cast<SC_HANDLE>(NewHandle(FakeHandle::kManager, access, L""));
}

SC_HANDLE WINAPI FakeCreateService(SC_HANDLE manager, const wchar_t *name,
                                   const wchar_t *displayName, DWORD access, DWORD, DWORD startType,
                                   DWORD, const wchar_t *binaryPath, const wchar_t *, DWORD *,
                                   const wchar_t *dependencies, const wchar_t *, const wchar_t *) {
  if (!Allowed("CreateService", Find(manager, FakeHandle::kManager), SC_MANAGER_CREATE_SERVICE))
    return nullptr;
  // Looked for before the indexing below, which would make the service. A refused call thus leaves
  // the map as it was.
  const auto existing = g_fakeServiceManager.services.find(name);
  if (existing != g_fakeServiceManager.services.end()) {
    // Documented: a service marked for deletion, not yet removed, cannot be
    // made again.
    SetLastError(existing->second.deleted ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  FakeService &service = g_fakeServiceManager.services[name];
  service.displayName = displayName;
  service.binaryPath = binaryPath;
  service.dependencies = MultiText(dependencies);
  KeepDependencies(name, service.dependencies);
  service.startType = startType;
  return reinterpret_cast<SC_HANDLE>(NewHandle(FakeHandle::kService, access, name));
}

// A service marked for deletion can still be opened as long as it is in the map, and the new
// handle then delays its removal.
SC_HANDLE WINAPI FakeOpenService(SC_HANDLE manager, const wchar_t *name, DWORD access) {
  if (!Allowed("OpenService", Find(manager, FakeHandle::kManager), SC_MANAGER_CONNECT))
    return nullptr;
  if (g_fakeServiceManager.services.count(name) == 0) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return reinterpret_cast<SC_HANDLE>(NewHandle(FakeHandle::kService, access, name));
}

// The pointer leads into the map and lasts as long as the entry. Callers that have passed Allowed
// use it without a null check: RemoveDeletedServices keeps a service while a handle to it is open.
FakeService *ServiceOf(const FakeHandle *handle) {
  if (handle == nullptr) return nullptr;
  const auto found = g_fakeServiceManager.services.find(handle->name);
  return found == g_fakeServiceManager.services.end() ? nullptr : &found->second;
}

// Changes only what the caller names: a null text or SERVICE_NO_CHANGE leaves the old value. The
// service type, error control, load order group, tag, account and password are ignored.
BOOL WINAPI FakeChangeServiceConfig(SC_HANDLE handle, DWORD, DWORD startType, DWORD,
                                    const wchar_t *binaryPath, const wchar_t *, DWORD *,
                                    const wchar_t *dependencies, const wchar_t *, const wchar_t *,
                                    const wchar_t *displayName) {
  FakeHandle *service = Find(handle, FakeHandle::kService);
  if (!Allowed("ChangeServiceConfig", service, SERVICE_CHANGE_CONFIG)) return FALSE;
  FakeService *entry = ServiceOf(service);
  if (startType != SERVICE_NO_CHANGE) entry->startType = startType;
  if (binaryPath != nullptr) entry->binaryPath = binaryPath;
  // A pointer to an empty list is not null, so it replaces the old dependencies with a list of
  // none. The registry copy is written again as well, so that the two agree.
  if (dependencies != nullptr) {
    entry->dependencies = MultiText(dependencies);
    KeepDependencies(service->name, entry->dependencies);
  }
  if (displayName != nullptr) entry->displayName = displayName;
  return TRUE;
}

// Each level has a failure name of its own, so a test can let one setting fail while the others go
// through.
BOOL WINAPI FakeChangeServiceConfig2(SC_HANDLE handle, DWORD level, void *info) {
  FakeHandle *service = Find(handle, FakeHandle::kService);
  switch (level) {
    case SERVICE_CONFIG_DESCRIPTION: {
      if (!Allowed("description", service, SERVICE_CHANGE_CONFIG)) return FALSE;
      const auto *description = static_cast<SERVICE_DESCRIPTIONW *>(info);
      ServiceOf(service)->description = description->lpDescription;
      return TRUE;
    }
    case SERVICE_CONFIG_FAILURE_ACTIONS: {
      // Read before the rights are checked, because the rights needed depend on the actions.
      const auto *failure = static_cast<SERVICE_FAILURE_ACTIONSW *>(info);
      const SC_ACTION *begin = failure->lpsaActions;
      const SC_ACTION *end = begin + failure->cActions;
      // Documented: an action that restarts the service needs SERVICE_START.
      const bool restarts = std::any_of(
          begin, end, [](const SC_ACTION &action) { return action.Type == SC_ACTION_RESTART; });
      const DWORD needed = SERVICE_CHANGE_CONFIG | (restarts ? SERVICE_START : 0);
      if (!Allowed("failure actions", service, needed)) return FALSE;
      // A copy, replacing the earlier actions. A count of 0 leaves the service with none.
      ServiceOf(service)->failureActions.assign(begin, end);
      return TRUE;
    }
    case SERVICE_CONFIG_DELAYED_AUTO_START_INFO: {
      // An unknown level is refused before the handle or an injected failure is looked at.
      if (g_fakeServiceManager.delayedStartUnknown) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
      }
      if (!Allowed("delayed start", service, SERVICE_CHANGE_CONFIG)) return FALSE;
      const auto *delayed = static_cast<SERVICE_DELAYED_AUTO_START_INFO *>(info);
      ServiceOf(service)->delayedStart = delayed->fDelayedAutostart != FALSE;
      return TRUE;
    }
    default:
      SetLastError(ERROR_INVALID_LEVEL);
      return FALSE;
  }
}

// Documented: the configuration with its strings after it in the caller's
// buffer, at most 8 KiB; a buffer too small is ERROR_INSUFFICIENT_BUFFER
// with the size needed. Needs SERVICE_QUERY_CONFIG.
BOOL WINAPI FakeQueryServiceConfig(SC_HANDLE handle, QUERY_SERVICE_CONFIGW *config, DWORD size,
                                   DWORD *needed) {
  // A caller usually asks twice, first without a buffer to learn the size, then with one that
  // large. Both calls come through here and need the same right.
  FakeHandle *service = Find(handle, FakeHandle::kService);
  if (!Allowed("QueryServiceConfig", service, SERVICE_QUERY_CONFIG)) return FALSE;
  const FakeService *entry = ServiceOf(service);
  const std::wstring account = L"LocalSystem";
  const std::wstring group;
  // No dependency is the empty list: one NUL, then the text's own.
  const std::wstring dependencies =
      entry->dependencies.empty() || g_fakeServiceManager.dependenciesUnreported
          ? std::wstring(1, L'\0')
          : entry->dependencies;
  // These must be the same five texts that are placed below. One placed but not counted here would
  // be written past the size the caller was told.
  const std::vector<const std::wstring *> texts = {&entry->binaryPath, &group, &dependencies,
                                                   &account, &entry->displayName};
  // The structure plus each text with one ending NUL. With 2-byte characters LocalSystem takes (11
  // + 1) * 2 = 24 bytes, the empty group 2, and an empty dependency list 4.
  DWORD bytes = sizeof(QUERY_SERVICE_CONFIGW);
  for (const std::wstring *text : texts)
    bytes += static_cast<DWORD>(text->size() + 1) * sizeof(wchar_t);
  *needed = bytes;
  // The size needed has been stored by now, so the caller has it on failure too. A size above 8192
  // is a wrong parameter even when the texts would fit.
  if (size > 8192 || config == nullptr || size < bytes) {
    SetLastError(size > 8192 ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Also provides the ending NULs: `place` copies only the characters and steps over one more,
  // which must already be zero.
  ZeroMemory(config, size);
  // The texts begin directly behind the structure, in the caller's buffer, so the pointers stored
  // in the structure are good only as long as that buffer.
  wchar_t *next = reinterpret_cast<wchar_t *>(config + 1);
  // Copies one text to the next free spot and returns where it starts. A text of 5 characters
  // moves the spot on by 6.
  const auto place = [&next](const std::wstring &text) {
    wchar_t *at = next;
    std::copy(text.begin(), text.end(), at);
    next += text.size() + 1;
    return at;
  };
  config->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  config->dwStartType = entry->startType;
  config->dwErrorControl = SERVICE_ERROR_NORMAL;
  config->lpBinaryPathName = place(entry->binaryPath);
  config->lpLoadOrderGroup = place(group);
  config->lpDependencies = place(dependencies);
  config->lpServiceStartName = place(account);
  config->lpDisplayName = place(entry->displayName);
  return TRUE;
}

// Only the delayed start's level, which the install sets; unknown to a
// service manager that refuses it when it is set (Wine's).
BOOL WINAPI FakeQueryServiceConfig2(SC_HANDLE handle, DWORD level, BYTE *buffer, DWORD size,
                                    DWORD *needed) {
  FakeHandle *service = Find(handle, FakeHandle::kService);
  // The level is judged before handle and rights, as when the setting is made, so a service
  // manager without the delayed start gives the same error to both.
  if (level != SERVICE_CONFIG_DELAYED_AUTO_START_INFO || g_fakeServiceManager.delayedStartUnknown) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (!Allowed("QueryServiceConfig2", service, SERVICE_QUERY_CONFIG)) return FALSE;
  *needed = sizeof(SERVICE_DELAYED_AUTO_START_INFO);
  if (buffer == nullptr || size < *needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO *>(buffer)->fDelayedAutostart =
      ServiceOf(service)->delayedStart ? TRUE : FALSE;
  return TRUE;
}

// Asking is what moves a pending service on, so a caller that polls sees it change after a set
// number of queries and no real time passes.
BOOL WINAPI FakeQueryServiceStatus(SC_HANDLE handle, SERVICE_STATUS *status) {
  FakeHandle *service = Find(handle, FakeHandle::kService);
  if (!Allowed("QueryServiceStatus", service, SERVICE_QUERY_STATUS)) return FALSE;
  // The count drops before it is compared: with queriesUntilStopped at 2 the first query leaves 1
  // and still reports SERVICE_STOP_PENDING, the second leaves 0 and reports SERVICE_STOPPED. A
  // count of 1 or less ends the wait at the first query. Starting works the same way with its own
  // count.
  FakeService *entry = ServiceOf(service);
  if (entry->state == SERVICE_STOP_PENDING && --entry->queriesUntilStopped <= 0)
    entry->state = SERVICE_STOPPED;
  if (entry->state == SERVICE_START_PENDING && --entry->queriesUntilRunning <= 0)
    entry->state = SERVICE_RUNNING;
  ZeroMemory(status, sizeof *status);
  status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status->dwCurrentState = entry->state;
  return TRUE;
}

BOOL WINAPI FakeControlService(SC_HANDLE handle, DWORD control, SERVICE_STATUS *status) {
  FakeHandle *service = Find(handle, FakeHandle::kService);
  // Documented: a stop needs SERVICE_STOP, an interrogation
  // SERVICE_INTERROGATE, the others SERVICE_USER_DEFINED_CONTROL.
  const DWORD needed = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                       : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                                : SERVICE_USER_DEFINED_CONTROL;
  if (!Allowed("ControlService", service, needed)) return FALSE;
  // Recorded once the rights are in order but before the state is looked at, so a control refused
  // because the service is still starting is in the list, and one refused for lack of rights is
  // not. A stop, which is control 1, is kept as the name, a space and 1.
  g_fakeServiceManager.controls.push_back(AnsiFromWide(service->name) + " " +
                                          std::to_string(control));
  FakeService *entry = ServiceOf(service);
  // A service that is still starting accepts no control yet.
  if (entry->state == SERVICE_START_PENDING && control != SERVICE_CONTROL_INTERROGATE) {
    SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return FALSE;
  }
  // A running service only begins to stop here; the later calls of FakeQueryServiceStatus bring it
  // to SERVICE_STOPPED.
  if (control == SERVICE_CONTROL_STOP && entry->state == SERVICE_RUNNING)
    entry->state = SERVICE_STOP_PENDING;
  ZeroMemory(status, sizeof *status);
  status->dwCurrentState = entry->state;
  return TRUE;
}

// Only marks the service. The caller's own handle is still open at this point, so the removal has
// to wait at least until that is closed.
BOOL WINAPI FakeDeleteService(SC_HANDLE handle) {
  FakeHandle *service = Find(handle, FakeHandle::kService);
  if (!Allowed("DeleteService", service, DELETE)) return FALSE;
  ServiceOf(service)->deleted = true;
  return TRUE;
}

// The service manager removes a service marked for deletion once it has
// stopped and no handle to it is open.
void RemoveDeletedServices() {
  // Runs when a handle is closed, not when a service stops. A marked service that reaches
  // SERVICE_STOPPED in a query stays in the map until the next close, which is usually that of the
  // handle it was queried with.
  auto &services = g_fakeServiceManager.services;
  for (auto at = services.begin(); at != services.end();) {
    // Any handle to the service counts, whoever opened it, so with two open the first close
    // removes nothing.
    const bool held = std::any_of(g_handles.begin(), g_handles.end(), [&](const auto &handle) {
      return handle->kind == FakeHandle::kService && handle->name == at->first;
    });
    if (at->second.deleted && at->second.state == SERVICE_STOPPED && !held) {
      // Erasing ends the iterator's life, so the loop goes on from the one that `erase` returns.
      at = services.erase(at);
    } else {
      ++at;
    }
  }
}

BOOL WINAPI FakeCloseServiceHandle(SC_HANDLE handle) {
  for (auto at = g_handles.begin(); at != g_handles.end(); ++at) {
    if (at->get() == static_cast<void *>(handle) &&
        ((*at)->kind == FakeHandle::kManager || (*at)->kind == FakeHandle::kService)) {
      g_handles.erase(at);
      --g_fakeServiceManager.openHandles;
      RemoveDeletedServices();
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

SERVICE_STATUS_HANDLE WINAPI FakeRegisterServiceCtrlHandlerEx(const wchar_t *,
                                                              LPHANDLER_FUNCTION_EX handler,
                                                              void *context) {
  const Hold hold(g_fakeLock);
  const auto failure = g_fakeServiceManager.failures.find("RegisterServiceCtrlHandler");
  if (failure != g_fakeServiceManager.failures.end()) {
    SetLastError(failure->second);
    return nullptr;
  }
  // Kept for FakeSendControl, which calls the handler with this context. A later registration
  // replaces both.
  g_fakeServiceManager.handler = handler;
  g_fakeServiceManager.handlerContext = context;
  return kStatusHandle;
}

// Checks each report against those before it. A broken rule goes into `breaches` and the call
// still succeeds, so the service runs on and a test sees all the breaches of a run together.
BOOL WINAPI FakeSetServiceStatus(SERVICE_STATUS_HANDLE, SERVICE_STATUS *status) {
  const Hold hold(g_fakeLock);
  std::vector<SERVICE_STATUS> &seen = g_fakeServiceManager.statuses;
  std::vector<std::string> &breaches = g_fakeServiceManager.breaches;
  // Looks through the whole history, not just the last report, so every report after the first
  // SERVICE_STOPPED is a breach.
  const bool stoppedBefore = std::any_of(
      seen.begin(), seen.end(),
      [](const SERVICE_STATUS &earlier) { return earlier.dwCurrentState == SERVICE_STOPPED; });
  if (stoppedBefore) breaches.push_back("a status reported after SERVICE_STOPPED");
  const DWORD state = status->dwCurrentState;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                       state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
  // Checkpoints are compared only between two reports in a row of the same pending state.
  // Checkpoint 1 followed by 1 is a breach and by 2 is not; on a change of state the count may
  // start again.
  if (pending && !seen.empty() && seen.back().dwCurrentState == state &&
      status->dwCheckPoint <= seen.back().dwCheckPoint)
    breaches.push_back("a checkpoint that did not grow while " + std::to_string(state) +
                       " was pending");
  if (pending && status->dwWaitHint == 0) breaches.push_back("a pending state without a wait hint");
  // Only a running service may accept controls here, so a service has to drop its accepted
  // controls in the same report that says it is stopping.
  if (state != SERVICE_RUNNING && status->dwControlsAccepted != 0)
    breaches.push_back("controls accepted in state " + std::to_string(state));
  if (status->dwServiceType != SERVICE_WIN32_OWN_PROCESS)
    breaches.push_back("a service type other than its own process");
  // Documented: an exit code is for a service that has stopped.
  if (state != SERVICE_STOPPED && status->dwWin32ExitCode != NO_ERROR)
    breaches.push_back("an exit code reported in state " + std::to_string(state));
  std::vector<std::uint64_t> &times = g_fakeServiceManager.statusTimes;
  // The fake's clock in milliseconds, which FakeSleep and FakeEndTethraRun move on. Real time has
  // no part in the check of the wait hint.
  const std::uint64_t now = g_fakeServiceManager.clock;
  if (!seen.empty()) {
    const SERVICE_STATUS &last = seen.back();
    const bool lastPending =
        last.dwCurrentState == SERVICE_START_PENDING || last.dwCurrentState == SERVICE_STOP_PENDING;
    // Reaching the wait hint is allowed, passing it is not. After a report at 1000 with a hint of
    // 3000, the next one at 4000 is in time and one at 4001 is a breach.
    if (lastPending && now - times.back() > last.dwWaitHint)
      breaches.push_back("state " + std::to_string(last.dwCurrentState) + " pending for " +
                         std::to_string(now - times.back()) + " ms, past its wait hint of " +
                         std::to_string(last.dwWaitHint) + " ms");
  }
  // Added only after the checks, which take the last element to be the previous report. Both lists
  // grow together, so a time always belongs to the status at the same place.
  seen.push_back(*status);
  times.push_back(now);
  return TRUE;
}

FakeHandle *KeyOf(HKEY key) {
  return Find(key, FakeHandle::kKey);
}

// Failures for keys are injected under "key " and the path, and hit creating and opening alike.
// The error is returned, not set as the last error, as is usual for registry functions.
LSTATUS WINAPI FakeRegCreateKeyEx(HKEY root, const wchar_t *subKey, DWORD, wchar_t *, DWORD,
                                  REGSAM access, SECURITY_ATTRIBUTES *, HKEY *key, DWORD *) {
  if (root != HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  const auto failure = g_fakeServiceManager.failures.find("key " + AnsiFromWide(subKey));
  if (failure != g_fakeServiceManager.failures.end()) return static_cast<LSTATUS>(failure->second);
  // The indexing alone makes the key, without values, when it is missing; an existing key keeps
  // what it holds.
  g_fakeServiceManager.keys[subKey];
  *key = reinterpret_cast<HKEY>(NewHandle(FakeHandle::kKey, access, subKey));
  return ERROR_SUCCESS;
}

LSTATUS WINAPI FakeRegOpenKeyEx(HKEY root, const wchar_t *subKey, DWORD, REGSAM access, HKEY *key) {
  const Hold hold(g_fakeLock);
  if (root != HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  const auto failure = g_fakeServiceManager.failures.find("key " + AnsiFromWide(subKey));
  if (failure != g_fakeServiceManager.failures.end()) return static_cast<LSTATUS>(failure->second);
  // Counted rather than indexed, since indexing would make the key that is being asked for.
  if (g_fakeServiceManager.keys.count(subKey) == 0) return ERROR_FILE_NOT_FOUND;
  *key = reinterpret_cast<HKEY>(NewHandle(FakeHandle::kKey, access, subKey));
  return ERROR_SUCCESS;
}

// As documented: without a buffer, the size it needs; with one too small,
// ERROR_MORE_DATA and the size it needs; else the bytes and their number.
LSTATUS WINAPI FakeRegQueryValueEx(HKEY key, const wchar_t *name, DWORD *, DWORD *type, BYTE *data,
                                   DWORD *size) {
  const Hold hold(g_fakeLock);
  FakeHandle *handle = KeyOf(key);
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  if ((handle->access & KEY_QUERY_VALUE) != KEY_QUERY_VALUE) return ERROR_ACCESS_DENIED;
  const auto &values = g_fakeServiceManager.keys[handle->name];
  // A null name means the key's default value, which is kept under the empty name, as in
  // StoreValue.
  const auto found = values.find(name != nullptr ? name : L"");
  if (found == values.end()) return ERROR_FILE_NOT_FOUND;
  const FakeRegistryValue &value = found->second;
  // Set before the size is checked, so the caller learns the type even when the answer is
  // ERROR_MORE_DATA.
  if (type != nullptr) *type = value.type;
  // Without a place for the size a caller may only ask whether the value exists and of what type
  // it is.
  if (size == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  const DWORD needed = static_cast<DWORD>(value.data.size());
  // For a value of 12 bytes and a buffer of 8, nothing is copied and the size becomes 12, so the
  // caller can try again.
  if (data != nullptr && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr) std::copy(value.data.begin(), value.data.end(), data);
  *size = needed;
  // A size asked for, then the value changed before the read.
  auto &growing = g_fakeServiceManager.growAfterSizeQuery;
  const auto grows = growing.find(found->first);
  // Only a call for the size alone sets this off, and the old size has been given out by then. If
  // the new value is longer, a read with a buffer of the old size gets ERROR_MORE_DATA.
  if (data == nullptr && grows != growing.end()) {
    g_fakeServiceManager.keys[handle->name][found->first] = grows->second;
    // Happens once for each entry, so a caller that asks for the size again gets the right one and
    // its retries come to an end.
    growing.erase(grows);
  }
  return ERROR_SUCCESS;
}

// Makes the key and the value as needed and replaces an old value whole. The size is in bytes, and
// an ending NUL is stored only if the caller counted it.
void StoreValue(const std::wstring &key, const wchar_t *name, DWORD type, const void *data,
                DWORD size) {
  FakeRegistryValue &value = g_fakeServiceManager.keys[key][name != nullptr ? name : L""];
  value.type = type;
  const auto *bytes = static_cast<const BYTE *>(data);
  value.data.assign(bytes, bytes + size);
}

LSTATUS WINAPI FakeRegSetValueEx(HKEY key, const wchar_t *name, DWORD, DWORD type, const BYTE *data,
                                 DWORD size) {
  FakeHandle *handle = KeyOf(key);
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  if ((handle->access & KEY_SET_VALUE) != KEY_SET_VALUE) return ERROR_ACCESS_DENIED;
  StoreValue(handle->name, name, type, data, size);
  return ERROR_SUCCESS;
}

// Works from the root and a path instead of an open key, so there is no handle whose rights could
// be checked, and a missing key is made.
LSTATUS WINAPI FakeRegSetKeyValue(HKEY root, const wchar_t *subKey, const wchar_t *name, DWORD type,
                                  const void *data, DWORD size) {
  if (root != HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  StoreValue(subKey, name, type, data, size);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI FakeRegDeleteTree(HKEY root, const wchar_t *subKey) {
  if (root != HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  const std::wstring path = subKey;
  bool found = false;
  auto &keys = g_fakeServiceManager.keys;
  for (auto at = keys.begin(); at != keys.end();) {
    // The backslash keeps keys apart that only begin alike: deleting A\B also removes A\B\C, but
    // not A\BC.
    if (at->first == path || at->first.rfind(path + L"\\", 0) == 0) {
      at = keys.erase(at);
      found = true;
    } else {
      ++at;
    }
  }
  return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Takes the lock, unlike FakeCloseServiceHandle, since a service on its own thread also opens and
// reads keys.
LSTATUS WINAPI FakeRegCloseKey(HKEY key) {
  const Hold hold(g_fakeLock);
  for (auto at = g_handles.begin(); at != g_handles.end(); ++at) {
    if (at->get() == static_cast<void *>(key) && (*at)->kind == FakeHandle::kKey) {
      g_handles.erase(at);
      --g_fakeServiceManager.openHandles;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_HANDLE;
}

// The security of `path` as `places` gives it, or the protected folder's.
SecurityFacts FakeFactsOf(const std::wstring &path) {
  const auto found = g_fakeServiceManager.places.find(path);
  return found != g_fakeServiceManager.places.end()
             ? found->second
             : SecurityFacts{L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)", false};
}

bool FakeReadSecurity(const std::wstring &path, SecurityFacts *facts, DWORD *error) {
  const Hold hold(g_fakeLock);
  if (g_fakeServiceManager.missingPlaces.count(path) != 0) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  *facts = FakeFactsOf(path);
  return true;
}

HANDLE FakeHoldFolder(const std::wstring &path, SecurityFacts *facts, DWORD *error) {
  const Hold hold(g_fakeLock);
  if (!FakeReadSecurity(path, facts, error)) return INVALID_HANDLE_VALUE;
  g_fakeServiceManager.heldFolders.insert(path);
  return NewHandle(FakeHandle::kFolder, READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                   path);
}

bool FakeReadHeldSecurity(HANDLE folder, SecurityFacts *facts, DWORD *error) {
  const Hold hold(g_fakeLock);
  const FakeHandle *held = Find(folder, FakeHandle::kFolder);
  if (held == nullptr) {
    g_fakeServiceManager.breaches.push_back("a folder's security read through a handle not held");
    *error = ERROR_INVALID_HANDLE;
    return false;
  }
  // What its descriptor is now; a held folder cannot go missing.
  *facts = FakeFactsOf(held->name);
  return true;
}

void FakeReleaseFolder(HANDLE folder) {
  const Hold hold(g_fakeLock);
  for (auto at = g_handles.begin(); at != g_handles.end(); ++at) {
    if (at->get() == static_cast<void *>(folder) && (*at)->kind == FakeHandle::kFolder) {
      auto &held = g_fakeServiceManager.heldFolders;
      held.erase(held.find((*at)->name));
      g_handles.erase(at);
      --g_fakeServiceManager.openHandles;
      return;
    }
  }
  g_fakeServiceManager.breaches.push_back("a folder let go that was not held");
}

// Records a change of the file `path`: whether every folder on its way is
// held. False, with ERROR_SHARING_VIOLATION, when `path` is itself held.
bool FakeFileChanged(const std::wstring &path) {
  const Hold hold(g_fakeLock);
  const auto &held = g_fakeServiceManager.heldFolders;
  if (held.count(path) != 0) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  const std::wstring folder = path.substr(0, path.find_last_of(L"\\/"));
  bool wayHeld = true;
  for (const std::wstring &above : WayTo(folder)) wayHeld = wayHeld && held.count(above) != 0;
  g_fakeServiceManager.fileChanges.push_back(FakeFileChange{path, wayHeld});
  return true;
}

BOOL WINAPI FakeMoveFileEx(const wchar_t *from, const wchar_t *to, DWORD flags) {
  if (!FakeFileChanged(from)) return FALSE;
  return MoveFileExW(from, to, flags);
}

BOOL WINAPI FakeDeleteFile(const wchar_t *path) {
  if (!FakeFileChanged(path)) return FALSE;
  return DeleteFileW(path);
}

bool FakeMakeProtectedFolder(const std::wstring &path, DWORD *error) {
  const Hold hold(g_fakeLock);
  const auto failure = g_fakeServiceManager.failures.find("MakeProtectedFolder");
  if (failure != g_fakeServiceManager.failures.end()) {
    *error = failure->second;
    return false;
  }
  // Erasing both asks and acts. Only a path listed as missing can be made, and once it is off the
  // list FakeReadSecurity finds it and a second call gets ERROR_ALREADY_EXISTS.
  if (g_fakeServiceManager.missingPlaces.erase(path) == 0) {
    *error = ERROR_ALREADY_EXISTS;
    return false;
  }
  g_fakeServiceManager.madeFolders.push_back(path);
  return true;
}

std::wstring FakeOwnTrustedAccount() {
  return g_fakeServiceManager.ownAccount;
}

std::string FakeAccountName(const std::wstring &sid) {
  const std::wstring known = WellKnownAccountName(sid);
  // Where no well-known name is found, the SID's own text stands for the account, so the result is
  // not empty for an unknown one.
  return Utf8FromWide(known.empty() ? sid : known);
}

HANDLE FakeMakeTethraJob() {
  const Hold hold(g_fakeLock);
  const auto failure = g_fakeServiceManager.failures.find("MakeTethraJob");
  if (failure != g_fakeServiceManager.failures.end()) {
    SetLastError(failure->second);
    return nullptr;
  }
  // Something the service may close as it closes a job.
  return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The run that `run` stands for: its process id is its place, from 1000.
FakeRun *RunOf(const TethraRun &run) {
  // Process id 1002 gives place 2. An id below 1000 wraps round to a huge index and so finds no
  // run. The pointer leads into the vector and is good only until the next run is added, so it is
  // used under the lock.
  const std::size_t index = run.processId - 1000;
  return index < g_fakeServiceManager.runs.size() ? &g_fakeServiceManager.runs[index] : nullptr;
}

bool FakeStartTethraRun(HANDLE, const TethraStart &start, TethraRun *run, DWORD *error) {
  const Hold hold(g_fakeLock);
  std::vector<FakeRun> &runs = g_fakeServiceManager.runs;
  if (!runs.empty() && !runs.back().ended)
    g_fakeServiceManager.breaches.push_back("a run started while the last one was not ended");
  std::vector<DWORD> &failed = g_fakeServiceManager.failedStarts;
  if (!failed.empty()) {
    *error = failed.front();
    failed.erase(failed.begin());
    return false;
  }
  FakeRun started;
  started.programsHeld = true;
  for (const std::wstring &folder : WayTo(start.folder))
    started.programsHeld =
        started.programsHeld && g_fakeServiceManager.heldFolders.count(folder) != 0;
  started.commandLine = start.commandLine;
  started.environment = start.environment;
  started.process = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  runs.push_back(started);
  *run = TethraRun();
  run->process = started.process;
  run->processId = static_cast<DWORD>(1000 + runs.size() - 1);
  return true;
}

void FakeResumeTethraRun(TethraRun *run) {
  const Hold hold(g_fakeLock);
  if (FakeRun *fake = RunOf(*run)) fake->resumed = true;
}

DWORD FakeTethraExitStatus(const TethraRun &run) {
  const Hold hold(g_fakeLock);
  // A run that is unknown, or whose status is still STILL_ACTIVE, counts as running. FakeEndRun or
  // FakeEndTethraRun has to give it a status first.
  FakeRun *fake = RunOf(run);
  if (fake == nullptr || fake->status == STILL_ACTIVE) {
    g_fakeServiceManager.breaches.push_back("an exit status read while tethra.exe ran");
    return STILL_ACTIVE;
  }
  return fake->status;
}

bool FakeWaitForTheRestOfTheRun(const TethraRun &, HANDLE stop, DWORD) {
  bool waitsForStop = false;
  {
    // Held only for this block. Kept during the wait below, it would block FakeSendControl on the
    // test's thread, and the stop could not arrive before the 60 seconds are over.
    const Hold hold(g_fakeLock);
    if (!g_fakeServiceManager.restOfRunWaitsForStop) return !g_fakeServiceManager.outputOutlivesRun;
    waitsForStop = true;
    // Lets a test see that the service has come to this wait, so that it can send the stop at that
    // point.
    g_fakeServiceManager.waitingForRest = true;
  }
  // Outside the fake's lock: the stop comes through FakeSendControl.
  return waitsForStop && WaitForSingleObject(stop, 60000) == WAIT_OBJECT_0;
}

// The one event source the fake hands out.
HANDLE const kFakeEventSource = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0xE5));

HANDLE WINAPI FakeRegisterEventSource(const wchar_t *server, const wchar_t *source) {
  const Hold hold(g_fakeLock);
  // A null server name means this machine.
  if (server != nullptr || std::wstring(source) != L"TETHRA") {
    g_fakeServiceManager.breaches.push_back("an event source other than TETHRA on this machine");
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  g_fakeServiceManager.eventSourceOpen = true;
  return kFakeEventSource;
}

// Whether `source` is the registered source; a breach, `what` named, if not.
// Under the fake's lock.
bool SourceRegistered(HANDLE source, const char *what) {
  // A closed source keeps its value, so the flag is needed as well: using it after
  // FakeDeregisterEventSource is a breach too.
  if (source == kFakeEventSource && g_fakeServiceManager.eventSourceOpen) return true;
  g_fakeServiceManager.breaches.push_back(std::string(what) + " through a source not registered");
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

BOOL WINAPI FakeReportEvent(HANDLE source, WORD type, WORD, DWORD id, PSID, WORD count, DWORD,
                            const wchar_t **strings, void *) {
  const Hold hold(g_fakeLock);
  if (!SourceRegistered(source, "an entry")) return FALSE;
  FakeEntry entry;
  entry.id = id;
  entry.type = type;
  // Copies each text, since the caller's strings need not outlive the call.
  for (WORD k = 0; k < count; ++k) entry.strings.emplace_back(strings[k]);
  g_fakeServiceManager.entries.push_back(entry);
  return TRUE;
}

BOOL WINAPI FakeDeregisterEventSource(HANDLE source) {
  const Hold hold(g_fakeLock);
  if (!SourceRegistered(source, "a deregistration")) return FALSE;
  g_fakeServiceManager.eventSourceOpen = false;
  return TRUE;
}

HANDLE FakeOpenFileAtLogPath(const std::wstring &path) {
  {
    const Hold hold(g_fakeLock);
    // Erasing makes the refusal happen once: the first open of the path fails with
    // ERROR_ACCESS_DENIED, and the next goes on to the real function.
    if (g_fakeServiceManager.deletePending.erase(path) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  // Opens a real file, after the fake's lock has been let go.
  return OpenFileAtLogPath(path);
}

// A pause takes its time on the fake's clock, none on the real one.
void WINAPI FakeSleep(DWORD milliseconds) {
  const Hold hold(g_fakeLock);
  g_fakeServiceManager.clock += milliseconds;
}

void FakeEndTethraRun(HANDLE, TethraRun *run) {
  const Hold hold(g_fakeLock);
  // Ending a run can take its time too. A large value here lets a service overrun the wait hint of
  // its last pending report, which FakeSetServiceStatus then notes.
  g_fakeServiceManager.clock += g_fakeServiceManager.endRunMilliseconds;
  // A status already set by FakeEndRun is kept; only a run still going is given one here.
  if (FakeRun *fake = RunOf(*run)) {
    // Ending the job ends tethra.exe with status 1.
    if (fake->status == STILL_ACTIVE) fake->status = 1;
    fake->ended = true;
    // Set before the handle is closed, so that a wait already begun on the process ends.
    SetEvent(fake->process);
    CloseHandle(fake->process);
  }
  *run = TethraRun();
}

}  // namespace

void InstallFakeServiceManager() {
  const Hold hold(g_fakeLock);
  g_fakeServiceManager = FakeServiceManager();
  g_handles.clear();
  ServiceManager fake;
  fake.OpenSCManagerW = FakeOpenSCManager;
  fake.CreateServiceW = FakeCreateService;
  fake.OpenServiceW = FakeOpenService;
  fake.ChangeServiceConfigW = FakeChangeServiceConfig;
  fake.ChangeServiceConfig2W = FakeChangeServiceConfig2;
  fake.QueryServiceConfigW = FakeQueryServiceConfig;
  fake.QueryServiceConfig2W = FakeQueryServiceConfig2;
  fake.QueryServiceStatus = FakeQueryServiceStatus;
  fake.ControlService = FakeControlService;
  fake.DeleteService = FakeDeleteService;
  fake.CloseServiceHandle = FakeCloseServiceHandle;
  fake.RegisterServiceCtrlHandlerExW = FakeRegisterServiceCtrlHandlerEx;
  fake.SetServiceStatus = FakeSetServiceStatus;
  fake.RegCreateKeyExW = FakeRegCreateKeyEx;
  fake.RegOpenKeyExW = FakeRegOpenKeyEx;
  fake.RegQueryValueExW = FakeRegQueryValueEx;
  fake.RegSetValueExW = FakeRegSetValueEx;
  fake.RegSetKeyValueW = FakeRegSetKeyValue;
  fake.RegDeleteTreeW = FakeRegDeleteTree;
  fake.RegCloseKey = FakeRegCloseKey;
  fake.RegisterEventSourceW = FakeRegisterEventSource;
  fake.ReportEventW = FakeReportEvent;
  fake.DeregisterEventSource = FakeDeregisterEventSource;
  fake.Sleep = FakeSleep;
  fake.OpenFileAtLogPath = FakeOpenFileAtLogPath;
  fake.ReadSecurity = FakeReadSecurity;
  fake.MakeProtectedFolder = FakeMakeProtectedFolder;
  fake.HoldFolder = FakeHoldFolder;
  fake.ReadHeldSecurity = FakeReadHeldSecurity;
  fake.ReleaseFolder = FakeReleaseFolder;
  fake.MoveFileExW = FakeMoveFileEx;
  fake.DeleteFileW = FakeDeleteFile;
  fake.OwnTrustedAccount = FakeOwnTrustedAccount;
  fake.AccountName = FakeAccountName;
  fake.MakeTethraJob = FakeMakeTethraJob;
  fake.StartTethraRun = FakeStartTethraRun;
  fake.ResumeTethraRun = FakeResumeTethraRun;
  fake.TethraExitStatus = FakeTethraExitStatus;
  fake.WaitForTheRestOfTheRun = FakeWaitForTheRestOfTheRun;
  fake.EndTethraRun = FakeEndTethraRun;
  g_serviceManager = fake;
}

// Changes only the table. What the fake has recorded stays readable until the next install.
void RestoreRealServiceManager() {
  g_serviceManager = RealServiceManager();
}

// Looks without making anything. A missing key, a missing value and an empty value all give an
// empty text, so a test that must tell them apart has to look in `keys` itself.
std::wstring FakeRegistryText(const std::wstring &key, const std::wstring &name) {
  const auto found = g_fakeServiceManager.keys.find(key);
  if (found == g_fakeServiceManager.keys.end()) return std::wstring();
  const auto value = found->second.find(name);
  if (value == found->second.end()) return std::wstring();
  const std::vector<BYTE> &data = value->second.data;
  // Whole characters only: 7 bytes at 2 bytes each give 3 characters, and the odd byte is left
  // out.
  std::wstring text(reinterpret_cast<const wchar_t *>(data.data()), data.size() / sizeof(wchar_t));
  // A string's ending NUL is not part of its text; a list keeps its NULs.
  if (value->second.type != REG_MULTI_SZ && !text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// Plays the service manager's part towards the service: it refuses what the last reported status
// does not allow, then calls the registered handler on the caller's thread and returns its answer.
DWORD FakeSendControl(DWORD control) {
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void *context = nullptr;
  {
    const Hold hold(g_fakeLock);
    const std::vector<SERVICE_STATUS> &seen = g_fakeServiceManager.statuses;
    const bool running = !seen.empty() && seen.back().dwCurrentState == SERVICE_RUNNING;
    // Only an interrogation gets through to a service that has reported nothing yet or is not
    // running.
    if (control != SERVICE_CONTROL_INTERROGATE && !running) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    const DWORD accepted = seen.empty() ? 0 : seen.back().dwControlsAccepted;
    // Stop and shutdown must have been accepted in the last report; other controls reach the
    // handler without such a check.
    if ((control == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP) == 0) ||
        (control == SERVICE_CONTROL_SHUTDOWN && (accepted & SERVICE_ACCEPT_SHUTDOWN) == 0))
      return ERROR_INVALID_SERVICE_CONTROL;
    // Copied under the lock and called after it. A handler that waited for the service's thread
    // would otherwise hang as soon as that thread reported a status, since the lock is recursive
    // only for its own thread.
    handler = g_fakeServiceManager.handler;
    context = g_fakeServiceManager.handlerContext;
  }
  // As the service manager's dispatcher does, outside any lock of ours.
  return handler == nullptr ? ERROR_SERVICE_NOT_ACTIVE : handler(control, 0, nullptr, context);
}

// The state last reported; a service that has reported nothing counts as stopped.
DWORD FakeState() {
  const Hold hold(g_fakeLock);
  const std::vector<SERVICE_STATUS> &seen = g_fakeServiceManager.statuses;
  return seen.empty() ? SERVICE_STOPPED : seen.back().dwCurrentState;
}

// Returns a copy, so the caller can look through it while the service adds or changes runs. The
// process handles in it are not duplicated and are closed when the run is ended.
std::vector<FakeRun> FakeRuns() {
  const Hold hold(g_fakeLock);
  return g_fakeServiceManager.runs;
}

std::vector<FakeEntry> FakeEntries() {
  const Hold hold(g_fakeLock);
  return g_fakeServiceManager.entries;
}

// Arms one refusal for the path. Doing it again before the next open changes nothing, so it cannot
// queue up two.
void FakeDeletePending(const std::wstring &path) {
  const Hold hold(g_fakeLock);
  g_fakeServiceManager.deletePending.insert(path);
}

// Lets tethra.exe of the latest run finish by itself. There must be a run, as the last element of
// an empty list may not be used, and its handle must still be open, so this belongs before
// FakeEndTethraRun.
void FakeEndRun(DWORD status) {
  const Hold hold(g_fakeLock);
  FakeRun &run = g_fakeServiceManager.runs.back();
  // Set before the event, so that whoever the event wakes finds the exit status and not
  // STILL_ACTIVE. The run is not marked as ended, which is left to FakeEndTethraRun.
  run.status = status;
  SetEvent(run.process);
}
