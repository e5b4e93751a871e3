// The table of POSIX implementations that g_platform starts with.
#include "platform/posix/posix_platform.h"

// Builds the table of function pointers through which platform calls reach their POSIX
// implementations. It only fills in the entries and calls none of them, so building it opens,
// starts or changes nothing. Two entries stay null because they have no implementation here.
Platform RealPlatform() {
  // No initialiser is given, so an entry added to Platform but not set below holds only what the
  // type's own defaults provide.
  Platform p;
  p.OpenChannel = OpenChannelPosix;
  p.WriteChannel = WriteChannelPosix;
  p.ReadChannel = ReadChannelPosix;
  p.CloseChannel = CloseChannelPosix;
  p.IsOpenDescriptor = IsOpenDescriptorPosix;
  p.StartRestarter = StartRestarterPosix;
  p.OpenReports = OpenReportsPosix;
  p.ReadReports = ReadReportsPosix;
  p.RestarterHasEnded = RestarterHasEndedPosix;
  p.StartCommand = StartCommandPosix;
  p.EndIfOutputGone = EndIfOutputGonePosix;
  p.ProcessId = ProcessIdPosix;
  p.Now = NowPosix;
  p.NowMilliseconds = NowMillisecondsPosix;
  p.ToLocalTime = ToLocalTimePosix;
  p.SleepMilliseconds = SleepMillisecondsPosix;
  p.Beep = BeepPosix;
  p.LoadNodeLibrary = LoadNodeLibraryPosix;
  p.ReplaceFile = ReplaceFilePosix;
  p.HoldFileLock = HoldFileLockPosix;
  // No event log: systemd's journal takes standard output.
  p.ReportToEventLog = nullptr;
  p.Exit = ExitPosix;
  p.OpenMissingStandardDescriptors = OpenMissingStandardDescriptorsPosix;
  p.SetUpSignals = SetUpSignalsPosix;
  p.ParentProcessId = ParentProcessIdPosix;
  p.HoldChannelReadEnd = HoldChannelReadEndPosix;
  p.KeepFromCommands = KeepFromCommandsPosix;
  p.StartNodeWatchdog = StartNodeWatchdogPosix;
  p.PrepareNodeWatchdog = PrepareNodeWatchdogPosix;
  p.PrepareNodeWatchdogReport = nullptr;
  return p;
}
