#include "test_support/fake_platform.h"

#include <cstring>

#include "platform/call_watch.h"
#include "platform/event_time.h"

FakePlatform g_fake;

namespace {

bool FakeOpenChannel(int *readEnd, int *writeEnd) {
  // Noted before the failure check, so the order is known even when opening fails.
  g_fake.channelOpenedAfterStandardOnes = g_fake.standardDescriptorsOpened;
  if (g_fake.openFails) return false;
  *readEnd = 3;
  *writeEnd = 4;
  return true;
}

long FakeWriteChannel(int, const void *bytes, std::size_t count) {
  // The write's number is the count of writes that succeeded so far. With failingWrite at 1, the
  // first write succeeds, the second fails and a repeat of it succeeds.
  if (g_fake.failingWrite == static_cast<long>(g_fake.writeSizes.size())) {
    // A failed write adds no size, so without this reset the number would match again and each
    // repeat would fail too.
    g_fake.failingWrite = -1;
    return g_fake.failedWriteResult;
  }
  const auto *at = static_cast<const unsigned char *>(bytes);
  g_fake.written.insert(g_fake.written.end(), at, at + count);
  g_fake.writeSizes.push_back(count);
  return static_cast<long>(count);
}

long FakeReadChannel(int, void *bytes, std::size_t count) {
  // Forces short reads: 12 bytes wanted with readChunk at 5 arrive as 5, 5 and 2.
  if (g_fake.readChunk > 0 && count > g_fake.readChunk) count = g_fake.readChunk;
  std::size_t n = 0;
  auto *at = static_cast<unsigned char *>(bytes);
  while (n < count && !g_fake.input.empty()) {
    at[n++] = g_fake.input.front();
    g_fake.input.pop_front();
  }
  // Zero once the script is used up, which a reader sees as the end of the channel.
  return static_cast<long>(n);
}

void FakeCloseChannel(int end) {
  g_fake.closed.push_back(end);
}

bool FakeIsOpenDescriptor(int) {
  return g_fake.descriptorOpen;
}

bool FakeStartRestarter(const char *, const char *, int, int reportEnd) {
  // Stored even if the start then fails, so -2 means that no start was tried.
  g_fake.restarterReportEnd = reportEnd;
  return !g_fake.startFails;
}

// The report pipe's ends: numbers of their own, apart from the channel's.
constexpr int kFakeReportReadEnd = 7;
constexpr int kFakeReportWriteEnd = 8;

bool FakeOpenReports(int *readEnd, int *writeEnd) {
  if (g_fake.reportsCannotOpen) return false;
  *readEnd = kFakeReportReadEnd;
  *writeEnd = kFakeReportWriteEnd;
  return true;
}

long FakeReadReports(int, void *bytes, std::size_t count) {
  const std::size_t given = count < g_fake.reports.size() ? count : g_fake.reports.size();
  std::memcpy(bytes, g_fake.reports.data(), given);
  // Bytes that did not fit stay for the next call.
  g_fake.reports.erase(0, given);
  return static_cast<long>(given);
}

int FakeHoldFileLock(const char *lockPath, std::string *reason) {
  g_fake.lockedPaths.push_back(lockPath);
  // The reason is touched only for a failed lock; the path is recorded whatever the answer.
  if (g_fake.fileLock == kLockFailed) *reason = g_fake.fileLockFailure;
  return g_fake.fileLock;
}

bool FakeRestarterHasEnded() {
  return g_fake.restarterEnded;
}

CommandStart FakeStartCommand(const char *command, const char *const *variables, int count,
                              int limit) {
  // Busy is tested before failure, so at the limit a command that could not start is still
  // reported as busy. With a limit of 2 and commandsKeepRunning set, the third start is refused.
  if (g_fake.runningCommands >= limit) return kCommandBusy;
  if (g_fake.commandFails) return kCommandFailed;
  // Counted before the recording check, so the count holds even when nothing is kept.
  ++g_fake.commandsStarted;
  if (g_fake.commandsKeepRunning) ++g_fake.runningCommands;
  if (!g_fake.recordCommands) return kCommandStarted;
  StartedCommand started;
  started.command = command;
  // The texts are copied, so the caller's array may go once the call returns.
  for (int k = 0; k < count; ++k) started.variables.emplace_back(variables[k]);
  g_fake.commands.push_back(started);
  return kCommandStarted;
}

long FakeProcessId() {
  return g_fake.processId;
}

std::int64_t FakeNow() {
  // Runs before the time is read, so a change it makes already shows in this reading.
  if (g_fake.onNow != nullptr) g_fake.onNow(g_fake);
  return g_fake.now;
}

std::int64_t FakeNowMilliseconds() {
  // The seconds come from the calendar, the rest from the sleeps: 1500 ms of sleep moves the
  // calendar by 1 second and leaves 500 here.
  return FakeNow() * 1000 + g_fake.millisecondsSlept % 1000;
}

bool FakeReplaceFile(const char *path, const char *temporaryPath, const void *bytes,
                     std::size_t count, std::string *reason) {
  // Failed tries count too, and they also leave their temporary path behind.
  ++g_fake.fileWrites;
  g_fake.lastTemporaryPath = temporaryPath;
  if (!g_fake.replaceFailure.empty()) {
    *reason = g_fake.replaceFailure;
    return false;
  }
  // Built with an explicit length, so zero bytes in the contents are kept.
  g_fake.replacedFiles.emplace_back(path, std::string(static_cast<const char *>(bytes), count));
  return true;
}

bool FakeReportToEventLog(const char *source, std::uint16_t id, int type,
                          const char *const *strings, int count, std::string *reason) {
  if (!g_fake.eventLogFailure.empty()) {
    *reason = g_fake.eventLogFailure;
    return false;
  }
  g_fake.eventLogReports.push_back({source, id, type, {strings, strings + count}});
  return true;
}

void FakePrepareNodeWatchdogReport(const char *source, std::uint16_t id, int type,
                                   const char *const *strings, int count) {
  // A null source is stored as an empty one, which means that no report is prepared; its strings
  // are then not read.
  g_fake.watchdogReport = {source != nullptr ? source : "", id, type, {}};
  if (source != nullptr) g_fake.watchdogReport.strings.assign(strings, strings + count);
}

void FakeSleep(std::uint32_t milliseconds) {
  g_fake.sleeps.push_back(milliseconds);
  // The clock moves by whole seconds as the sleeps add up.
  const std::int64_t before = g_fake.millisecondsSlept / 1000;
  g_fake.millisecondsSlept += milliseconds;
  // Adds only the newly completed seconds: of two 600 ms sleeps the first adds 0 and the second 1.
  // Adding a difference keeps a clock that a test has set.
  g_fake.now += g_fake.millisecondsSlept / 1000 - before;
}

void FakeBeep(unsigned frequency, unsigned milliseconds) {
  g_fake.beeps.emplace_back(frequency, milliseconds);
}

bool FakeLoadNodeLibrary(const char *, NodeCall *, NodeLibraryFailure *failure) {
  ++g_fake.nodeLibraryLoads;
  if (!g_fake.loadFails) return true;
  *failure = g_fake.loadFailure;
  return false;
}

void FakeExit(int status) {
  // Control does not return to the caller, as with a real exit, but the stack unwinds: destructors
  // run, and a handler that catches everything would stop it.
  throw ExitCalled{status};
}

void FakeEndIfOutputGone() {
  if (g_fake.outputGone) throw ExitCalled{kBrokenPipeStatus};
}

void FakeOpenMissingStandardDescriptors() {
  g_fake.standardDescriptorsOpened = true;
}

void FakeSetUpSignals() {
  g_fake.signalsSetUp = true;
}

long FakeParentProcessId() {
  return g_fake.parentProcessId;
}

void FakeHoldChannelReadEnd(int readEnd) {
  g_fake.heldChannelReadEnd = readEnd;
}

void FakePrepareNodeWatchdog(const char *line, const char *command, const char *const *variables,
                             int count) {
  ++g_fake.watchdogPreparations;
  g_fake.watchdogLine = line;
  // An empty text marks that no command is prepared, and the expiry then starts none.
  g_fake.watchdogCommand = command != nullptr ? command : "";
  g_fake.watchdogVariables.assign(variables, variables + count);
  // Called last, so the hook sees the complete preparation.
  if (g_fake.onWatchdogPreparation != nullptr) g_fake.onWatchdogPreparation(g_fake);
}

// Resetting g_fake does not clear this; InstallFakePlatform does so field by field.
NodeCallWatch g_fakeWatch;

// The fake watchdog never parks, and never takes a call that has returned.
void FakeCallWake() {}
void FakeCallYield() {}
void FakeCallPark() {
  throw ExitCalled{1};
}

NodeCallWatch *FakeStartNodeWatchdog(std::int32_t) {
  ++g_fake.watchdogStarts;
  // The attempt is counted even when null is returned because the watchdog cannot start.
  if (g_fake.watchdogCannotStart) return nullptr;
  // As the real one: running, with a tick out, before the first call.
  FakeWatchdogTicks();
  return &g_fakeWatch;
}

}  // namespace

void InstallFakePlatform() {
  g_fake = FakePlatform();
  CallWatch &calls = g_fakeWatch.calls;
  calls.state.store(0);
  calls.taking.store(0);
  calls.taken.store(0);
  calls.attention.store(0);
  calls.tick.store(0);
  calls.began.store(0);
  calls.bound.store(0);
  calls.lookedAt = 0;
  calls.timedCall = 0;
  g_fakeWatch.wake = FakeCallWake;
  g_fakeWatch.yield = FakeCallYield;
  g_fakeWatch.park = FakeCallPark;
  Platform fake = RealPlatform();  // local time stays real; tests set TZ
  fake.OpenChannel = FakeOpenChannel;
  fake.WriteChannel = FakeWriteChannel;
  fake.ReadChannel = FakeReadChannel;
  fake.CloseChannel = FakeCloseChannel;
  fake.IsOpenDescriptor = FakeIsOpenDescriptor;
  fake.StartRestarter = FakeStartRestarter;
  fake.OpenReports = FakeOpenReports;
  fake.ReadReports = FakeReadReports;
  fake.RestarterHasEnded = FakeRestarterHasEnded;
  fake.StartCommand = FakeStartCommand;
  fake.EndIfOutputGone = FakeEndIfOutputGone;
  fake.ProcessId = FakeProcessId;
  fake.Now = FakeNow;
  fake.NowMilliseconds = FakeNowMilliseconds;
  fake.ReplaceFile = FakeReplaceFile;
  fake.HoldFileLock = FakeHoldFileLock;
  fake.ReportToEventLog = FakeReportToEventLog;
  fake.PrepareNodeWatchdogReport = FakePrepareNodeWatchdogReport;
  fake.SleepMilliseconds = FakeSleep;
  fake.Beep = FakeBeep;
  fake.LoadNodeLibrary = FakeLoadNodeLibrary;
  fake.Exit = FakeExit;
  fake.OpenMissingStandardDescriptors = FakeOpenMissingStandardDescriptors;
  fake.SetUpSignals = FakeSetUpSignals;
  fake.ParentProcessId = FakeParentProcessId;
  fake.HoldChannelReadEnd = FakeHoldChannelReadEnd;
  fake.KeepFromCommands = [](int descriptor) { g_fake.keptFromCommands.push_back(descriptor); };
  fake.StartNodeWatchdog = FakeStartNodeWatchdog;
  fake.PrepareNodeWatchdog = FakePrepareNodeWatchdog;
  g_platform = fake;
}

void FakeWatchdogSeesNodeCall() {
  const std::uint32_t state = g_fakeWatch.calls.state.load();
  if ((state & 1u) == 0 || static_cast<int>((state + 1) / 2) != g_fake.watchdogExpiresAtArm) return;
  // The call never returns: the watchdog does what was prepared.
  g_fake.watchdogLines += g_fake.watchdogLine;
  if (!g_fake.watchdogReport.source.empty())
    g_fake.eventLogReports.push_back(g_fake.watchdogReport);
  if (!g_fake.watchdogCommand.empty()) {
    ++g_fake.commandsStarted;
    // As the real watchdog: the event's time is the second it acts in, the
    // bound after the call on the fake's calendar.
    std::vector<std::string> variables = g_fake.watchdogVariables;
    const std::string name = "TETHRA_TIME=";
    for (std::string &variable : variables)
      if (variable.rfind(name, 0) == 0)
        RewriteEventTime(variable.data() + name.size(), variable.size() - name.size(),
                         g_fake.now + g_fakeWatch.calls.bound.load() / 1'000'000'000);
    g_fake.commands.push_back({g_fake.watchdogCommand, variables});
  }
  // The process ends here: a run that a test starts next begins with a
  // record of its own, as a new process would.
  g_fakeWatch.calls.state.store(0);
  throw ExitCalled{1};
}

void FakeWatchdogTicks() {
  PublishCallTick(g_fakeWatch.calls, g_fake.now);
}

NodeCallWatch &FakeNodeCallWatch() {
  return g_fakeWatch;
}

int FakeWatchedCallsEnded() {
  // Rounds down, so a call in progress is left out: state 5 means two calls ended and a third
  // under way.
  return static_cast<int>(g_fakeWatch.calls.state.load() / 2);
}

std::int32_t FakeWatchedBound() {
  return static_cast<std::int32_t>(g_fakeWatch.calls.bound.load() / 1'000'000'000);
}

// What g_fake has recorded stays readable afterwards.
void RestoreRealPlatform() {
  g_platform = RealPlatform();
}
