// What the Windows files of the platform layer share: the implementations
// that RealPlatform puts in g_platform, one file per concern, and the little
// that one concern needs of another.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "windows_shared/held_way.h"

// The restart channel and the restarter (channel_win32.cpp).
bool OpenChannelWin32(int *readEnd, int *writeEnd);
long WriteChannelWin32(int writeEnd, const void *bytes, std::size_t count);
long ReadChannelWin32(int readEnd, void *bytes, std::size_t count);
void CloseChannelWin32(int end);
bool IsOpenDescriptorWin32(int descriptor);
bool StartRestarterWin32(const char *argv0, const char *marker, int readEnd, int reportEnd);
bool OpenReportsWin32(int *readEnd, int *writeEnd);
long ReadReportsWin32(int readEnd, void *bytes, std::size_t count);
bool RestarterHasEndedWin32();
void HoldChannelReadEndWin32(int readEnd);
void KeepFromCommandsWin32(int descriptor);

// Event commands (commands_win32.cpp).
CommandStart StartCommandWin32(const char *command, const char *const *variables, int count,
                               int limit);
// This process's environment with the `count` "NAME=value" texts of
// `variables` (ANSI code page) in place of those of the same name, as a block
// for CreateProcessW with CREATE_UNICODE_ENVIRONMENT.
std::wstring CommandEnvironment(const char *const *variables, int count);
// The system's cmd.exe by its full path; empty when the system folder
// cannot be named.
std::wstring CommandShell();
// The command line that runs an event command (UTF-8 text) through cmd.exe.
std::wstring EventCommandLine(const char *command);
// The null device, opened for reading as an inheritable handle; null when it
// cannot be opened.
HANDLE OpenInheritableNull();
// An inheritable copy of a standard handle (STD_OUTPUT_HANDLE, ...), or null.
HANDLE InheritableCopy(DWORD which);

// What a command started through StartCommandIn gets: its standard input,
// output and error (inheritable handles, any of them null), and the
// attribute list that lets it inherit these and no other handle of ours.
struct CommandHandles {
  HANDLE standard[3] = {nullptr, nullptr, nullptr};
  HANDLE inherited[3] = {nullptr, nullptr, nullptr};  // the non-null ones, as the list holds them
  std::vector<unsigned char> listStorage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
};
// Opens the null device for input and copies standard output and error into
// `handles`, with their list; false, with nothing left open, when it cannot.
bool OpenCommandHandles(CommandHandles *handles);
// Closes the handles and frees the list.
void CloseCommandHandles(CommandHandles *handles);
// Starts `commandLine` through `shell` with `environment` (a block for
// CREATE_UNICODE_ENVIRONMENT) and `handles`, in a process group of its own;
// closes the new process's thread handle and gives its process handle, or
// null when it could not be started.
HANDLE StartCommandIn(const std::wstring &shell, std::wstring *commandLine,
                      std::wstring *environment, const CommandHandles &handles);

// This process: ids, standard handles, end (process_win32.cpp).
void EndIfOutputGoneWin32();
long ProcessIdWin32();
long ParentProcessIdWin32();
void ExitWin32(int status);
void OpenMissingStandardDescriptorsWin32();
void SetUpSignalsWin32();

// Clock and sleep (clock_win32.cpp).
std::int64_t NowWin32();
std::int64_t NowMillisecondsWin32();
bool ToLocalTimeWin32(std::int64_t seconds, LocalTime *local);
void SleepMillisecondsWin32(std::uint32_t milliseconds);

// Files put in place in one step, and the lock that says which process
// writes one (file_replace_win32.cpp): anywhere, or, as ReplaceFileWin32
// and HoldFileLockWin32 do when this process runs as LocalSystem, only in a
// folder that JudgeFolderOf finds safe: `held` holds the folder of `file`
// from the first look on, judged through `access` at each (every folder
// above it on the way, the folder itself as a place; held_way.h). A folder
// not safe fails the write or the lock, its reason naming the folder, what
// is wrong and the fix, and nothing stays held.
bool JudgeFolderOf(const FolderAccess &access, HeldWay *held, const char *file,
                   std::string *reason);
bool ReplaceFileWin32(const char *path, const char *temporaryPath, const void *bytes,
                      std::size_t count, std::string *reason);
bool ReplaceFileAnywhere(const char *path, const char *temporaryPath, const void *bytes,
                         std::size_t count, std::string *reason);
bool ReplaceFileInHeldFolder(const FolderAccess &access, HeldWay *held, const char *path,
                             const char *temporaryPath, const void *bytes, std::size_t count,
                             std::string *reason);
int HoldFileLockWin32(const char *lockPath, std::string *reason);

// The Windows Event Log (event_log_win32.cpp).
bool ReportToEventLogWin32(const char *source, std::uint16_t id, int type,
                           const char *const *strings, int count, std::string *reason);
// The open event source of that name, opened at its first use and kept;
// null, with the system's reason, when it cannot be opened.
HANDLE EventSourceHandle(const char *source, std::string *reason);
// The entry type of an EventLogType: 0 information, 1 warning, 2 error.
WORD EventLogEntryType(int type);

// The beep (beep_win32.cpp).
void BeepWin32(unsigned frequency, unsigned milliseconds);

// The node management library (node_library_win32.cpp).
bool LoadNodeLibraryWin32(const char *argv0, NodeCall *entry, NodeLibraryFailure *failure);

// The watchdog on node calls (watchdog_win32.cpp).
NodeCallWatch *StartNodeWatchdogWin32(std::int32_t seconds);
// For the tests: the `failing`-th thread that the watchdog's start makes
// from now on cannot be made (0: every one can).
void FailWatchdogThreadForTests(int failing);
// For the tests: how many of the watchdog's threads run.
int WatchdogThreadsForTests();
void PrepareNodeWatchdogWin32(const char *line, const char *command, const char *const *variables,
                              int count);
void PrepareNodeWatchdogReportWin32(const char *source, std::uint16_t id, int type,
                                    const char *const *strings, int count);
