// Link events in the system's event log (the Windows Event Log), for the
// source that TETHRA_EVENT_LOG names: each event with an ID and a type of its
// own, and the link's name and TETHRA's line as its two insertion strings.
#pragma once

#include <cstdint>

// An entry's type, as the event log shows it.
enum EventLogType : int {
  kEventLogInformation = 0,
  kEventLogWarning = 1,
  kEventLogError = 2,
};

// The ID and type an event is reported with. The IDs are an interface:
// monitoring rules match them (the message table of the Windows build holds
// their texts, and its tests check that the two agree).
struct EventLogEntry {
  std::uint16_t id;  // 0: not an event of the table
  EventLogType type;
};

// The entry of the event that TETHRA_EVENT names `event`; {0, information}
// for a name that is none.
EventLogEntry EventLogEntryOf(const char *event);

// Takes the source from TETHRA_EVENT_LOG (empty counts as unset) where the
// platform has an event log; elsewhere the variable is not read.
void LoadEventLog();

// Sets the source; null or empty switches the reports off.
void SetEventLogSource(const char *source);

// Reports `event` for the link `name` (8 name bytes, or null) with `line`,
// what TETHRA printed, without leading and trailing newlines. Does nothing
// while no source is set. A report that fails is one line on standard error,
// the first time only; TETHRA goes on.
void ReportToEventLog(const char *event, const char *name, const char *line);

// Makes ready, for the node-call watchdog, the report of `event` that
// ReportToEventLog would make, so that an expiry reports it too; sets none
// while no source is set.
void PrepareWatchdogReport(const char *event, const char *name, const char *line);
