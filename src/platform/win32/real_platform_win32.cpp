// The table of Windows implementations that g_platform starts with.
#include "platform/win32/win32_platform.h"

// Fills a Platform entry by entry and returns it by value. None of the functions is called here,
// so filling the entries loads no library and starts no watchdog thread.
Platform RealPlatform() {
  Platform p;
  p.OpenChannel = OpenChannelWin32;
  p.WriteChannel = WriteChannelWin32;
  p.ReadChannel = ReadChannelWin32;
  p.CloseChannel = CloseChannelWin32;
  p.IsOpenDescriptor = IsOpenDescriptorWin32;
  p.StartRestarter = StartRestarterWin32;
  p.OpenReports = OpenReportsWin32;
  p.ReadReports = ReadReportsWin32;
  p.RestarterHasEnded = RestarterHasEndedWin32;
  p.StartCommand = StartCommandWin32;
  p.EndIfOutputGone = EndIfOutputGoneWin32;
  p.ProcessId = ProcessIdWin32;
  p.Now = NowWin32;
  p.NowMilliseconds = NowMillisecondsWin32;
  p.ToLocalTime = ToLocalTimeWin32;
  p.SleepMilliseconds = SleepMillisecondsWin32;
  p.Beep = BeepWin32;
  p.LoadNodeLibrary = LoadNodeLibraryWin32;
  p.ReplaceFile = ReplaceFileWin32;
  // A path already held gives kLockHeld at once: a second LockFileEx through a new handle would
  // find the range locked, even in this process.
  p.HoldFileLock = HoldFileLockWin32;
  p.ReportToEventLog = ReportToEventLogWin32;
  p.Exit = ExitWin32;
  p.OpenMissingStandardDescriptors = OpenMissingStandardDescriptorsWin32;
  p.SetUpSignals = SetUpSignalsWin32;
  p.ParentProcessId = ParentProcessIdWin32;
  p.HoldChannelReadEnd = HoldChannelReadEndWin32;
  p.KeepFromCommands = KeepFromCommandsWin32;
  p.StartNodeWatchdog = StartNodeWatchdogWin32;
  // Needs StartNodeWatchdog first, which sets the shell: while that is empty, only the line is
  // prepared and no command.
  p.PrepareNodeWatchdog = PrepareNodeWatchdogWin32;
  p.PrepareNodeWatchdogReport = PrepareNodeWatchdogReportWin32;
  return p;
}
