// The service's stored settings: the arguments for tethra.exe, its extra
// environment and the install command line that fills them. Plain C++, so
// that the tests run on every platform.
#pragma once

#include <string>
#include <vector>

// The command lines and environment blocks that the service builds for
// tethra.exe, and the registry multi-strings that store the settings.
#include "windows_shared/command_line_quoting.h"
#include "windows_shared/environment_block.h"

// What `tethra-service install` was asked to store; `error` is the one line
// that tells why the command line was refused, empty when it was accepted.
struct InstallRequest {
  std::vector<std::wstring> arguments;     // for tethra.exe, exactly as given
  std::vector<std::wstring> environment;   // NAME=VALUE, in the order given
  std::wstring logFile;                    // empty: the default log file
  std::vector<std::wstring> dependencies;  // services to start after, in the order given
  bool delayed = false;                    // automatic start, delayed
  std::wstring error;
};

// Reads the words after `install`: --env NAME=VALUE and --depend SERVICE
// (each repeatable), --log FILE and --delayed come first; `--` or the first
// other word starts tethra's arguments, which are never read as options.
// Returns false with request->error set on a bad command line.
bool ParseInstallArguments(const std::vector<std::wstring> &words, InstallRequest *request);

// The services in `dependencies` as the service manager takes them: each
// name ended by a NUL, and one more NUL at the end (an empty list is that
// one NUL: no dependency).
std::wstring DependencyList(const std::vector<std::wstring> &dependencies);

// Whether `setting` is NAME=VALUE with a name that an environment can hold:
// not empty, no `=` in it. The value may hold anything, `=` included.
bool IsEnvironmentSetting(const std::wstring &setting);
