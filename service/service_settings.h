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

// The log file that the service writes when no other is named, as stored.
constexpr const wchar_t *kDefaultLog = L"%ProgramData%\\TETHRA\\tethra.log";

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
// `--msi ENVIRONMENT DEPENDS LOGFILE DELAYED` gives those settings as the
// MSI package's properties hold them (NAME=VALUE items and service names
// each separated by `;`, or each followed by [~] as JoinPackageList joins
// them; the log file, empty or the default as stored for the default;
// DELAYED 1 or empty) and is read as the options they stand for.
// Returns false with request->error set on a bad command line.
bool ParseInstallArguments(const std::vector<std::wstring> &words, InstallRequest *request);

// The services in `dependencies` as the service manager takes them: each
// name ended by a NUL, and one more NUL at the end (an empty list is that
// one NUL: no dependency).
std::wstring DependencyList(const std::vector<std::wstring> &dependencies);

// Whether `setting` is NAME=VALUE with a name that an environment can hold:
// not empty, no `=` in it. The value may hold anything, `=` included.
bool IsEnvironmentSetting(const std::wstring &setting);

// Whether `path` names its place whole, whatever folder it is read from: a
// drive and its root ("C:\\logs\\t.log"), a share ("\\\\server\\share\\t.log"),
// or a variable that stands for such a folder ("%ProgramData%\\t.log").
bool IsWholePath(const std::wstring &path);

// The value that the NAME=VALUE items of `environment` set last for the
// variable `name`, its name in any case (as Windows compares them); "" when
// none sets it.
std::wstring LastSetting(const std::vector<std::wstring> &environment, const std::wstring &name);

// Whether `path` begins with a drive and its root, or with a share: a
// program's or a file's path that no folder it is read from changes.
bool IsDriveOrSharePath(const std::wstring &path);

// `path` read from `folder`: as it is when IsDriveOrSharePath, else on the
// folder's drive when it begins with a backslash, else in the folder.
std::wstring WholePathFrom(const std::wstring &folder, const std::wstring &path);

// Words joined into one text that SplitWords gives back exactly, whatever
// characters they hold: each as its length in decimal, a colon, then the
// word. The package passes the registration's words so, in the
// CustomActionData of its deferred actions, where nothing splits them again.
std::wstring JoinWords(const std::vector<std::wstring> &words);
// False for a text that JoinWords did not make.
bool SplitWords(const std::wstring &text, std::vector<std::wstring> *words);

// The metrics file that tethra.exe writes with the variables
// `environment` (the last TETHRA_METRICS_FILE counting), a name that is not
// whole read from `workingFolder`, tethra.exe's own; "" when it writes none.
std::wstring MetricsFileOf(const std::vector<std::wstring> &environment,
                           const std::wstring &workingFolder);

// Where the system's library search, the current folder left out, looks
// for `library` when tethra.exe in `programFolder` loads it, in order: a
// path (any name with a folder in it) is that file alone, read from the
// program folder when not whole; a bare name is looked for in the program
// folder, then in `systemFolders` (the system's and Windows' own), then in
// each whole folder of `machinePath` (the machine's PATH, expanded).
// What cmd.exe runs first for the event command `command`: its first word
// (quotes removed) in `*program`, and true; false when what runs cannot be
// told from it: its first word is one of cmd.exe's own commands (echo,
// start, call, ...), or it uses cmd.exe's operators (& | < > ^) or its
// variables (%NAME%).
bool EventCommandProgram(const std::wstring &command, std::wstring *program);

// Where cmd.exe, in tethra.exe's working folder `programFolder`, looks for
// the program `program` (EventCommandProgram's), in order: a path as it
// stands (read from the folder when not whole); a bare name in that folder,
// then in each whole folder of `machinePath`. A name without an extension
// is tried with each of `extensions` (PATHEXT's, ".COM;.EXE;.BAT;.CMD").
std::vector<std::wstring> ProgramSearch(const std::wstring &program,
                                        const std::wstring &programFolder,
                                        const std::wstring &machinePath,
                                        const std::wstring &extensions);

std::vector<std::wstring> LibrarySearch(const std::wstring &library,
                                        const std::wstring &programFolder,
                                        const std::vector<std::wstring> &systemFolders,
                                        const std::wstring &machinePath);

// The settings of an installed service as the MSI package passes them to
// `install --msi` when it registers the service again with them.
struct PackageProperties {
  std::wstring arguments;    // tethra's command line, as stored
  std::wstring environment;  // NAME=VALUE items, JoinPackageList
  std::wstring depends;      // service names, JoinPackageList
  std::wstring logFile;      // as stored, variables and all
  std::wstring delayed;      // "1", or empty
};

// The items each followed by [~]: a list that `--msi` reads whole, whatever
// `;` its items hold.
std::wstring JoinPackageList(const std::vector<std::wstring> &items);
