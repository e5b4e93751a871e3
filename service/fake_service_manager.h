// A fake service control manager, registry and tethra.exe for the unit
// tests, holding to what the Win32 documentation requires and Wine does not
// check: each call refused with ERROR_ACCESS_DENIED unless its handle was
// opened with the rights the call needs (ChangeServiceConfig2W with restart
// actions needs SERVICE_START besides SERVICE_CHANGE_CONFIG, a value is read
// through a key opened with KEY_QUERY_VALUE), a service's status reports
// checked against the protocol (nothing after SERVICE_STOPPED, which comes
// once; checkpoints that grow while a change is pending; controls accepted
// only while running), and controls sent only as the service accepts them.
// Every breach of a rule is kept in `breaches`; a test expects none. A
// service may run on a thread of its own while a test sends it controls:
// what the two share is taken under the fake's lock (FakeRuns, FakeState).
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "windows_shared/security_verdict.h"

struct FakeFileChange {
  std::wstring path;
  bool wayHeld = false;
};

struct FakeService {
  std::wstring displayName;
  std::wstring binaryPath;
  std::wstring dependencies;  // as given: each name ended by a NUL, and one NUL more
  DWORD startType = 0;
  std::wstring description;
  std::vector<SC_ACTION> failureActions;
  bool delayedStart = false;
  DWORD state = SERVICE_STOPPED;
  // Queries of its status after a stop until it shows as stopped.
  int queriesUntilStopped = 2;
  // Queries of its status while it starts until it runs (controls are
  // refused until then, as the service manager refuses them).
  int queriesUntilRunning = 0;
  bool deleted = false;
};

struct FakeRegistryValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// One start of tethra.exe.
struct FakeRun {
  std::wstring commandLine;
  std::wstring environment;  // the block, NULs and all
  HANDLE process = nullptr;  // an event, set once the run has ended
  DWORD status = STILL_ACTIVE;
  bool resumed = false;
  bool ended = false;  // by EndTethraRun: its job ended, its handles closed
  // Whether, as it was started, its program folder and every folder above
  // it were held (heldFolders).
  bool programsHeld = false;
};

// One entry reported to the Event Log.
struct FakeEntry {
  DWORD id = 0;
  WORD type = 0;
  std::vector<std::wstring> strings;
};

struct FakeServiceManager {
  std::map<std::wstring, FakeService> services;
  // Keys under HKEY_LOCAL_MACHINE by path, each with its values by name.
  std::map<std::wstring, std::map<std::wstring, FakeRegistryValue>> keys;
  // Calls made to fail, by what they do, with the error they give:
  // "OpenSCManager", "CreateService", "OpenService", "ChangeServiceConfig",
  // "description", "failure actions", "delayed start", "DeleteService",
  // "RegisterServiceCtrlHandler", "MakeTethraJob", or "key " followed by a
  // registry key's path (its creation or opening).
  std::map<std::string, DWORD> failures;
  // The service manager refuses the delayed start's level, as Wine's does.
  bool delayedStartUnknown = false;
  // QueryServiceConfigW names no dependency, as Wine's does; they are in the
  // DependOnService value of the service's key, where the service manager
  // keeps them.
  bool dependenciesUnreported = false;
  // Handles open now.
  int openHandles = 0;
  // Every ControlService, as "NAME CONTROL".
  std::vector<std::string> controls;
  // Every status reported, in order.
  std::vector<SERVICE_STATUS> statuses;
  std::vector<std::string> breaches;
  // The service's control handler, once it registered one.
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void *handlerContext = nullptr;
  // tethra.exe's runs, in the order they were started.
  std::vector<FakeRun> runs;
  // Errors that the next starts of tethra.exe fail with, one each.
  std::vector<DWORD> failedStarts;
  // The rest of each run holds its output past the wait for it.
  bool outputOutlivesRun = false;
  // The rest of each run that ended on its own goes on until a stop comes
  // (the wait for it ends only by the stop); `waitingForRest` says when the
  // service waits for it.
  bool restOfRunWaitsForStop = false;
  bool waitingForRest = false;
  // The fake's clock, milliseconds: it moves only as the fake's calls take
  // time (EndTethraRun takes `endRunMilliseconds`, Sleep what it is given).
  // A pending state that lasts longer than its wait hint without progress
  // (its next status comes later than that) is a breach, as the service
  // manager would take such a service for hung.
  std::uint64_t clock = 0;
  DWORD endRunMilliseconds = 0;
  std::vector<std::uint64_t> statusTimes;
  // Files and folders as ReadSecurity finds them: those in `places` as
  // given, those in `missingPlaces` not there (until MakeProtectedFolder
  // makes them), any other with the protected folder's descriptor.
  std::map<std::wstring, SecurityFacts> places;
  std::set<std::wstring> missingPlaces;
  // The folders that MakeProtectedFolder made, in order.
  std::vector<std::wstring> madeFolders;
  // The folders held now (HoldFolder), each as often as it is held. While
  // one is held, a rename or removal of it is refused with
  // ERROR_SHARING_VIOLATION, as Windows refuses an open for deleting that
  // the holder's sharing does not allow (Wine allows it).
  std::multiset<std::wstring> heldFolders;
  // Every file that MoveFileExW or DeleteFileW renamed or removed, with
  // whether each folder on its way was held at that moment.
  std::vector<FakeFileChange> fileChanges;
  // The account OwnTrustedAccount names ("" for none).
  std::wstring ownAccount;
  // The Event Log: whether the source TETHRA is registered now, and every
  // entry reported, in order (an entry through a source that is not
  // registered is a breach).
  bool eventSourceOpen = false;
  std::vector<FakeEntry> entries;
  // Paths whose file was deleted while the host held it open: the next look
  // at each answers ERROR_ACCESS_DENIED, as Windows answers while the delete
  // is pending (Wine opens the file as if nothing had happened); the host
  // then closes its handle, which ends the delete. Set through
  // FakeDeletePending.
  std::set<std::wstring> deletePending;
  // Values that grow once their size has been asked for, by name: the data
  // they hold from then on (an install that stores them meanwhile).
  std::map<std::wstring, FakeRegistryValue> growAfterSizeQuery;
};

extern FakeServiceManager g_fakeServiceManager;

// Puts the fake in g_serviceManager, fresh; RestoreRealServiceManager puts
// the system's calls back.
void InstallFakeServiceManager();
void RestoreRealServiceManager();

// Sends a control to the service as the service manager does: refused with
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL unless the service runs (or the control
// is SERVICE_CONTROL_INTERROGATE), with ERROR_INVALID_SERVICE_CONTROL
// unless its last status accepts it; else the handler's answer.
DWORD FakeSendControl(DWORD control);

// The state the service last reported (SERVICE_STOPPED before any), and its
// runs of tethra.exe so far; taken under the fake's lock.
DWORD FakeState();
std::vector<FakeRun> FakeRuns();

// The entries reported to the Event Log so far; taken under the fake's lock.
std::vector<FakeEntry> FakeEntries();

// Marks the file at `path` as deleted while the host holds it open.
void FakeDeletePending(const std::wstring &path);

// Ends the last run of tethra.exe with `status`, as if it had exited.
void FakeEndRun(DWORD status);

// A value of a key of the fake registry as text (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ with its NULs); empty when it is not there.
std::wstring FakeRegistryText(const std::wstring &key, const std::wstring &name);
