// A fake service control manager and registry for the unit tests, holding
// to what the Win32 documentation requires and Wine does not check: each
// call refused with ERROR_ACCESS_DENIED unless its handle was opened with
// the rights the call needs (ChangeServiceConfig2W with restart actions
// needs SERVICE_START besides SERVICE_CHANGE_CONFIG), and a service's
// status reports checked against the protocol (nothing after
// SERVICE_STOPPED, which comes once; checkpoints that grow while a change
// is pending; controls accepted only while running). Every breach of a rule
// is kept in `breaches`; a test expects none.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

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
  bool deleted = false;
};

struct FakeRegistryValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct FakeServiceManager {
  std::map<std::wstring, FakeService> services;
  // Keys under HKEY_LOCAL_MACHINE by path, each with its values by name.
  std::map<std::wstring, std::map<std::wstring, FakeRegistryValue>> keys;
  // Calls made to fail, by what they do, with the error they give:
  // "OpenSCManager", "CreateService", "OpenService", "ChangeServiceConfig",
  // "description", "failure actions", "delayed start", "DeleteService", or
  // "key " followed by a registry key's path (its creation).
  std::map<std::string, DWORD> failures;
  // The service manager refuses the delayed start's level, as Wine's does.
  bool delayedStartUnknown = false;
  // Handles open now.
  int openHandles = 0;
  // Every ControlService, as "NAME CONTROL".
  std::vector<std::string> controls;
  // Every status reported, in order.
  std::vector<SERVICE_STATUS> statuses;
  std::vector<std::string> breaches;
};

extern FakeServiceManager g_fakeServiceManager;

// Puts the fake in g_serviceManager, fresh; RestoreRealServiceManager puts
// the system's calls back.
void InstallFakeServiceManager();
void RestoreRealServiceManager();

// A value of a key of the fake registry as text (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ with its NULs); empty when it is not there.
std::wstring FakeRegistryText(const std::wstring &key, const std::wstring &name);
