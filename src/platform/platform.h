// What the program takes from the operating system. Every call goes through
// the table g_platform, which starts with the real implementations of this
// platform; unit tests swap in fakes for the clock, sleep, beep and channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Broken-down local time, as TimeStampText needs it.
struct NodeCallWatch;  // platform/call_watch.h

struct LocalTime {
  int year;        // four digits, e.g. 2026
  int month;       // 0 = January
  int dayOfMonth;  // 1 to 31
  int dayOfWeek;   // 0 = Sunday
  int hour;
  int minute;
  int second;
  int utcOffsetMinutes;  // east of UTC, daylight saving included
};

// What StartCommand did.
enum CommandStart {
  kCommandStarted,  // started, and not waited for
  kCommandBusy,     // not started: `limit` commands were still running
  kCommandFailed,   // could not be started
};

// What HoldFileLock found.
enum FileLock {
  kLockHeld,   // this process holds the lock
  kLockTaken,  // another process holds it
  kLockFailed  // the lock file cannot be opened or locked
};

// The environment variable in which the restarter finds the number of the
// descriptor it reports to the monitor on; the restarter takes it out of
// its environment, so that no command it starts sees it.
constexpr char kRestarterReportsVariable[] = "TETHRA_RESTARTER_REPORTS";

// A node management entry point as the program calls it: `record` is a verb
// record of `length` bytes.
using NodeCall = void (*)(unsigned char *record, std::uint32_t length);

// Why the node library could not be used: the library as it was named, the
// system's own reason, and whether the library loaded but lacks its entry.
struct NodeLibraryFailure {
  std::string library;
  std::string reason;
  bool entryMissing = false;
};

struct Platform {
  // Opens the restart channel: a one-way byte pipe in raw byte mode. The read
  // end can be inherited by the restarter; the write end never is.
  bool (*OpenChannel)(int *readEnd, int *writeEnd);
  // Writes up to `count` bytes; returns the bytes written, or -1. Waits while
  // the channel is full; fails, and never raises a signal, when no reader is
  // left.
  long (*WriteChannel)(int writeEnd, const void *bytes, std::size_t count);
  // Reads up to `count` bytes; returns the bytes read, 0 at the end of the
  // channel, or -1. Waits until at least one byte is there.
  long (*ReadChannel)(int readEnd, void *bytes, std::size_t count);
  // Closes one end of the channel.
  void (*CloseChannel)(int end);
  // True when `descriptor` names an open descriptor of this process.
  bool (*IsOpenDescriptor)(int descriptor);
  // Starts this program's own executable as the restarter, with `argv0`
  // passed on unchanged as argument 0, then the marker and the read end's
  // number; does not wait for it. When `reportEnd` is not -1, the restarter
  // also inherits that descriptor under its number and finds the number in
  // its environment (kRestarterReportsVariable); otherwise that variable is
  // left out. False when it could not be started.
  bool (*StartRestarter)(const char *argv0, const char *marker, int readEnd, int reportEnd);
  // Opens the pipe on which the restarter reports to the monitor: neither
  // end is inherited by anything (the write end is handed to the restarter
  // by StartRestarter alone), and the read end never waits.
  bool (*OpenReports)(int *readEnd, int *writeEnd);
  // Reads up to `count` bytes that are there now; returns the bytes read, 0
  // when none are, or -1 when the pipe has failed or has no writer left.
  long (*ReadReports)(int readEnd, void *bytes, std::size_t count);
  // True once the restarter started by StartRestarter has ended; reaps it,
  // so that it does not stay behind as a zombie.
  bool (*RestarterHasEnded)();
  // Reaps the commands that it started before and that have ended; then,
  // unless `limit` of them still run, starts `command` (text as
  // ReadEnvironmentText gives it) through the system's shell without waiting
  // for it: /bin/sh -c COMMAND in a session of its own on POSIX, cmd.exe
  // /d /s /c "COMMAND" in a process group of its own on Windows. The command
  // gets this process's environment with the `count` "NAME=value" texts of
  // `variables` added (each replacing a variable of that name), standard
  // input from the null device, shares standard output and error, and holds
  // no end of the restart channel.
  CommandStart (*StartCommand)(const char *command, const char *const *variables, int count,
                               int limit);
  // Ends the process as a write on a broken pipe does (SIGPIPE) when standard
  // output is a pipe whose reader has gone, or a stream socket whose peer
  // has gone; does nothing otherwise, and never waits. Does nothing on
  // Windows, where such writes only fail.
  void (*EndIfOutputGone)();
  // This process's id.
  long (*ProcessId)();
  // Calendar time in whole seconds since 1970-01-01 00:00 UTC.
  std::int64_t (*Now)();
  // Calendar time in milliseconds since 1970-01-01 00:00 UTC.
  std::int64_t (*NowMilliseconds)();
  // Converts a calendar time to local time with the machine's time zone and
  // daylight-saving rule, and its offset from UTC; false when it cannot.
  bool (*ToLocalTime)(std::int64_t seconds, LocalTime *local);
  // Sleeps for `milliseconds`.
  void (*SleepMilliseconds)(std::uint32_t milliseconds);
  // Sounds a beep of `frequency` Hz; the call lasts `milliseconds`. Never
  // writes a byte on standard output.
  void (*Beep)(unsigned frequency, unsigned milliseconds);
  // Loads the node management library, the file that TETHRA_NODE_LIBRARY
  // names or else this platform's default, and sets `entry` to a call of its
  // entry point WinVTL through CallEntryPoint (entry_call.h), whichever
  // 32-bit calling convention the library has. `argv0` finds the running executable, beside which a
  // default may lie, where the system cannot name it (FindOwnExecutable).
  // False, with `failure` filled in, when the library or its entry point
  // cannot be found; `entry` is then left as it was.
  bool (*LoadNodeLibrary)(const char *argv0, NodeCall *entry, NodeLibraryFailure *failure);
  // Writes the `count` bytes to a new file at `temporaryPath` (whatever
  // stood there is removed first) and puts it in place of `path` in one
  // step, so that a reader sees the old file or the new one, never a part;
  // both paths are UTF-8 text on Windows. False, with the system's reason in
  // `reason` and no file left at `temporaryPath`, when it cannot.
  bool (*ReplaceFile)(const char *path, const char *temporaryPath, const void *bytes,
                      std::size_t count, std::string *reason);
  // Takes the lock of the file `lockPath` (made when missing, never followed
  // through a link on POSIX, UTF-8 text on Windows) for the rest of the
  // process's life, without waiting: kLockHeld when this process holds it
  // now (also when it held it before), kLockTaken when another process
  // does, kLockFailed with the system's reason when the file cannot be
  // opened. No process started from this one inherits the lock.
  int (*HoldFileLock)(const char *lockPath, std::string *reason);
  // Reports an entry to the system's event log under the event source
  // `source`: the message `id`, of `type` (an EventLogType: information,
  // warning, error), with the `count` insertion strings (text as TETHRA
  // prints it). False, with the system's reason, when the source cannot be
  // opened or the report fails. Null where the system has no such log
  // (POSIX).
  bool (*ReportToEventLog)(const char *source, std::uint16_t id, int type,
                           const char *const *strings, int count, std::string *reason);
  // Ends the process with `status`, standard output flushed. Does not return
  // (a test's fake leaves by throwing).
  void (*Exit)(int status);
  // Opens the null device on whichever of standard input, output and error
  // is not open, so that nothing opened later takes their numbers.
  void (*OpenMissingStandardDescriptors)();
  // Sets up the signals that the program relies on, whatever it inherited:
  // SIGPIPE, SIGTERM, SIGINT, SIGHUP and SIGCHLD unblocked, SIGPIPE and
  // SIGCHLD at their default actions (a SIGPIPE left pending by the parent
  // is dropped); a SIGHUP or SIGINT that the parent ignores stays ignored
  // (nohup, a script's background job). Does nothing on Windows.
  void (*SetUpSignals)();
  // The id of the process that started this one.
  long (*ParentProcessId)();
  // Marks `readEnd` as the restart channel's read end that this process
  // holds (the restarter's, inherited), so that no command started here
  // inherits it.
  void (*HoldChannelReadEnd)(int readEnd);
  // Keeps the inherited `descriptor` (the restarter's report end) from every
  // command started here.
  void (*KeepFromCommands)(int descriptor);
  // Starts the node-call watchdog for calls bounded by `seconds` (above 0),
  // on a thread of its own (on Windows also the thread that will start the
  // prepared command), and waits until it runs, so that no call goes out
  // before it. Returns the record that node calls are begun and ended in
  // (BeginNodeCall, EndNodeCall: unless a call ends within its bound, the
  // watchdog does what was prepared, at the bound or within a second of it),
  // or null when it cannot be started (calls then go unbounded). A second
  // start returns the same record.
  NodeCallWatch *(*StartNodeWatchdog)(std::int32_t seconds);
  // Sets what the node-call watchdog does when a call outlives its bound:
  // write `line` on standard error and, when `command` is not null, start it
  // as StartCommand would, with the `count` "NAME=value" texts of `variables`
  // added, then end the process with status 1. Everything is copied and made
  // ready here, so that the watchdog needs no allocation and no lock that
  // the stuck call could hold. Call it only while the watchdog is disarmed.
  void (*PrepareNodeWatchdog)(const char *line, const char *command, const char *const *variables,
                              int count);
  // Sets the report to the system's event log that the node-call watchdog
  // makes when a call outlives its bound, after its line and command: under
  // `source`, message `id` of `type`, with the `count` insertion strings,
  // as ReportToEventLog takes them; a null source sets none. Everything is
  // copied and made ready here, the source opened included. Call it only
  // while the watchdog is disarmed. Null where the system has no event log.
  void (*PrepareNodeWatchdogReport)(const char *source, std::uint16_t id, int type,
                                    const char *const *strings, int count);
};

extern Platform g_platform;

// The real implementations of this platform.
Platform RealPlatform();

// The fields of a C library time breakdown that the program uses.
LocalTime LocalTimeFromParts(const std::tm &parts);

// The path of this program's own executable file, found from argument 0 the
// way the shell found it where the system cannot name it; "" when not found.
std::string FindOwnExecutable(const char *argv0);

#ifndef _WIN32
// FindOwnExecutable from the given places: the link `selfLink` that names the
// running executable (read first), then argument 0 when it holds a slash
// (relative to `currentDirectory`), else the first executable regular file of
// that name in the directories of `pathValue`; symbolic links on the way are
// resolved, so the folder is the real program's.
std::string FindOwnExecutable(const char *argv0, const char *pathValue,
                              const char *currentDirectory, const char *selfLink);
#endif

// Takes the environment variable `name` out of this process's environment,
// so that no command started from here sees it.
void RemoveEnvironmentVariable(const char *name);

// The value of the environment variable `name`, "" when it is not set: on
// Windows read as the system holds it and given as UTF-8, so that no
// character outside the ANSI code page is lost; elsewhere the bytes as they
// are.
std::string ReadEnvironmentText(const char *name);

// Ends the process through g_platform.Exit.
[[noreturn]] void EndProcess(int status);

// Sleeps for a whole number of seconds, in slices that each fit the
// millisecond argument, so that even an interval above 4,294,967 seconds
// sleeps the full time.
void SleepSeconds(std::int32_t seconds);
