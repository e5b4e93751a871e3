// The settings that `install` stored under the service's Parameters key,
// read at each start of the service through g_serviceManager: every value
// read whole and checked to be of its type, so that nothing is made up.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log_rotation.h"
#include "restart_policy.h"
#include "service_settings.h"

struct StoredSettings {
  // What of them could not be used; empty when all could.
  std::string problem;
  // False when tethra.exe must not be started: its arguments or its log
  // could not be read as stored, and would be made up.
  bool usable = true;
  std::wstring arguments;
  std::vector<std::wstring> environment;  // NAME=VALUE
  std::wstring logPath;                   // expanded
  // The node library's whole path as install found it; "" when it found
  // none (the host looks at each start then).
  std::wstring nodeLibrary;
  // Values that only the tests set: a shorter wait before a new start
  // (whole seconds), a smaller size for the log's rotation, and the number
  // of the host's handles on each "started" line.
  DWORD restartWait = kRestartWaitSeconds;
  std::uint64_t logLimit = kLogRotateBytes;
  bool showHandles = false;
};

StoredSettings ReadStoredSettings();

// A variable of the machine's own environment (PATH, PATHEXT), as the
// system keeps it for every account (the service's among them), expanded;
// "" when it cannot be read.
std::wstring ReadMachineVariable(const wchar_t *name);

// The installed service's settings as install was given them (the log as
// stored, not expanded), with the services it starts after and its delayed
// start as the service manager holds them: for the MSI package, which
// registers the service again with them when no other settings are given.
// False, with `properties` empty, when there are no stored arguments or a
// setting cannot be read whole.
bool ReadInstalledSettings(PackageProperties *properties);
