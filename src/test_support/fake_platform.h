// A fake platform for unit tests: a clock that only sleeps move, beeps and
// channel bytes recorded, channel input from a script, and an exit that
// throws instead of ending the test program.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

// One command started through StartCommand: the command text and its added
// "NAME=value" variables, in order.
struct StartedCommand {
  std::string command;
  std::vector<std::string> variables;
};

struct FakePlatform {
  std::int64_t now = 1'800'000'000;                  // the fake calendar time
  std::int64_t millisecondsSlept = 0;                // all sleeps added up
  std::vector<std::uint32_t> sleeps;                 // each sleep, in milliseconds
  std::vector<std::pair<unsigned, unsigned>> beeps;  // frequency, milliseconds
  std::vector<unsigned char> written;                // every byte written on the channel
  std::vector<std::size_t> writeSizes;               // the size of each write call
  std::deque<unsigned char> input;                   // bytes the channel will yield
  std::size_t readChunk = 0;                         // >0: a read yields at most this many
  long failingWrite = -1;       // >=0: the write call of this number (from 0) fails
  long failedWriteResult = -1;  // what that failing call returns: -1, or 0 bytes
  bool openFails = false;
  bool startFails = false;
  bool restarterEnded = false;
  bool descriptorOpen = true;
  // The descriptors that KeepFromCommands was asked to keep from commands.
  std::vector<int> keptFromCommands;
  std::vector<int> closed;                      // channel ends closed
  bool standardDescriptorsOpened = false;       // OpenMissingStandardDescriptors was called
  bool signalsSetUp = false;                    // SetUpSignals was called
  bool channelOpenedAfterStandardOnes = false;  // ... before the channel was opened
  // Loading the node library leaves the node entry as the test set it, or
  // fails with this failure when `loadFails` is set.
  int nodeLibraryLoads = 0;
  bool loadFails = false;
  NodeLibraryFailure loadFailure;
  std::vector<StartedCommand> commands;  // commands started, none of them run
  bool recordCommands = true;            // false: commands only counted, nothing kept
  std::size_t commandsStarted = 0;
  bool commandsKeepRunning = false;  // started commands run until a test ends them
  int runningCommands = 0;           // commands that still run
  bool commandFails = false;         // StartCommand cannot start a command
  long processId = 4242;
  long parentProcessId = 4141;
  int heldChannelReadEnd = -1;  // what HoldChannelReadEnd was told
  // The node-call watchdog: what was prepared last, and the call begun in
  // its record (FakeNodeCallWatch) that the watchdog lets expire, from 1: when
  // the fake node sees that call, the watchdog writes the prepared line to
  // `watchdogLines`, starts the prepared command as StartCommand would, and
  // ends with status 1.
  std::string watchdogLine;
  std::string watchdogCommand;  // "" when none was prepared
  std::vector<std::string> watchdogVariables;
  int watchdogStarts = 0;
  int watchdogPreparations = 0;
  int watchdogExpiresAtArm = 0;  // 0: never
  bool watchdogCannotStart = false;
  std::string watchdogLines;
  // Files put in place through ReplaceFile: the path and contents of each
  // write that succeeded, the temporary path of the last write tried, the
  // writes tried, and a reason that makes every write fail while it is not
  // empty.
  std::vector<std::pair<std::string, std::string>> replacedFiles;
  std::string lastTemporaryPath;
  int fileWrites = 0;
  std::string replaceFailure;
  // File locks: what HoldFileLock answers (kLockHeld unless a test says
  // otherwise), the reason given with kLockFailed, and the paths asked for.
  int fileLock = kLockHeld;
  std::string fileLockFailure;
  std::vector<std::string> lockedPaths;
  // The restarter's reports: bytes that the next ReadReports calls give,
  // the report end handed to StartRestarter (-2: never started), and
  // whether OpenReports fails.
  std::string reports;
  int restarterReportEnd = -2;
  bool reportsCannotOpen = false;
  // Reports to the event log: each one's source, ID, type and strings, and a
  // reason that makes every report fail while it is not empty.
  struct EventLogReport {
    std::string source;
    std::uint16_t id;
    int type;
    std::vector<std::string> strings;
  };
  std::vector<EventLogReport> eventLogReports;
  // What PrepareNodeWatchdogReport made ready ("" source: none); an expiry
  // adds it to eventLogReports.
  EventLogReport watchdogReport;
  std::string eventLogFailure;
  bool outputGone = false;  // standard output's reader has gone: EndIfOutputGone exits
  // Called at every clock reading, e.g. to set the clock back once.
  void (*onNow)(FakePlatform &) = nullptr;
  // Called as the watchdog's expiry is made ready, e.g. to let it tick.
  void (*onWatchdogPreparation)(FakePlatform &) = nullptr;
};

extern FakePlatform g_fake;

// The status that the fake EndIfOutputGone exits with: a shell's for SIGPIPE.
constexpr int kBrokenPipeStatus = 141;

// Thrown by the fake Exit, so a test sees the status of an ending.
struct ExitCalled {
  int status;
};

// Resets g_fake and points g_platform at the fake.
void InstallFakePlatform();

// Called by the fake node as a call reaches it: the fake watchdog lets the
// chosen call expire (see watchdogExpiresAtArm).
void FakeWatchdogSeesNodeCall();

// The fake watchdog publishes a tick for the calendar second `now`, as the
// real one does each time it wakes (and as it starts).
void FakeWatchdogTicks();

// The fake watchdog's record of node calls, as the caller leaves it.
NodeCallWatch &FakeNodeCallWatch();
// The calls ended in it since the fake platform was installed.
int FakeWatchedCallsEnded();
// The bound of the latest call begun in it, seconds.
std::int32_t FakeWatchedBound();

// Puts the real platform back.
void RestoreRealPlatform();
