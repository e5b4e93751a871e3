// What the POSIX files of the platform layer share: the implementations that
// RealPlatform puts in g_platform, one file per concern, and the little that
// one concern needs of another.
#pragma once

#include <spawn.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

// The restart channel and the restarter (channel_posix.cpp).
bool OpenChannelPosix(int *readEnd, int *writeEnd);
long WriteChannelPosix(int writeEnd, const void *bytes, std::size_t count);
long ReadChannelPosix(int readEnd, void *bytes, std::size_t count);
void CloseChannelPosix(int end);
bool IsOpenDescriptorPosix(int descriptor);
bool StartRestarterPosix(const char *argv0, const char *marker, int readEnd, int reportEnd);
bool OpenReportsPosix(int *readEnd, int *writeEnd);
long ReadReportsPosix(int readEnd, void *bytes, std::size_t count);
bool RestarterHasEndedPosix();
void HoldChannelReadEndPosix(int readEnd);
void KeepFromCommandsPosix(int descriptor);
// The restart channel's read end while this process holds it, so that no
// command started here inherits it; -1 otherwise.
extern int g_channelReadEnd;

// Event commands and their reaping (commands_posix.cpp).
CommandStart StartCommandPosix(const char *command, const char *const *variables, int count,
                               int limit);
// Sets up a spawn as every command's: no signal blocked, SIGPIPE and SIGCHLD
// at their default actions, a session of its own, standard input from the
// null device, no end of the restart channel. False, with nothing left to
// destroy, when it cannot.
bool SetUpCommandSpawn(posix_spawn_file_actions_t *actions, posix_spawnattr_t *attributes);
// This process's environment without the variables that `variables` sets,
// then `variables`; the pointers are borrowed from both.
std::vector<char *> CommandEnvironment(const char *const *variables, int count);

// This process: ids, standard descriptors, environment, end
// (process_posix.cpp).
void EndIfOutputGonePosix();
long ProcessIdPosix();
long ParentProcessIdPosix();
void ExitPosix(int status);
void OpenMissingStandardDescriptorsPosix();
void SetUpSignalsPosix();

// Clock and sleep (clock_posix.cpp).
std::int64_t NowPosix();
std::int64_t NowMillisecondsPosix();
bool ToLocalTimePosix(std::int64_t seconds, LocalTime *local);
void SleepMillisecondsPosix(std::uint32_t milliseconds);

// Files put in place in one step (file_replace_posix.cpp).
bool ReplaceFilePosix(const char *path, const char *temporaryPath, const void *bytes,
                      std::size_t count, std::string *reason);
int HoldFileLockPosix(const char *lockPath, std::string *reason);

// The beep (beep_posix.cpp).
void BeepPosix(unsigned frequency, unsigned milliseconds);

// The node management library (node_library_posix.cpp).
bool LoadNodeLibraryPosix(const char *argv0, NodeCall *entry, NodeLibraryFailure *failure);

// The watchdog on node calls (watchdog_posix.cpp).
NodeCallWatch *StartNodeWatchdogPosix(std::int32_t seconds);
void PrepareNodeWatchdogPosix(const char *line, const char *command, const char *const *variables,
                              int count);
