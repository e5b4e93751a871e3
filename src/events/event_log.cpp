/*
 * Turns link events into entries of the system's event log. A fixed table gives each event its ID
 * and type, and the link's name and the printed line become the two insertion strings. The direct
 * report and the one made ready for the watchdog share the table, the strings and the source, and
 * an empty source switches both off. The platform's function pointers may be null, so each is
 * tested before it is called.
 */
#include "events/event_log.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "events/events.h"
#include "platform/platform.h"

namespace {

struct NamedEntry {
  const char *event;
  EventLogEntry entry;
};

// A loss and a give-up are warnings, an end and a refused start errors.
constexpr NamedEntry kEntries[] = {
    {kEventLost, {1001, kEventLogWarning}},
    {kEventReconnected, {1002, kEventLogInformation}},
    {kEventRestart, {1003, kEventLogInformation}},
    {kEventGiveUp, {1004, kEventLogWarning}},
    {kEventNowUsing, {1005, kEventLogInformation}},
    {kEventExiting, {1006, kEventLogError}},
    {kEventRestartRefused, {1007, kEventLogError}},
};

std::string g_source;
// Set by the first failed report and not cleared by a later success; only setting the source again
// lets another failure be told.
bool g_failureTold = false;

}  // namespace

EventLogEntry EventLogEntryOf(const char *event) {
  for (const NamedEntry &named : kEntries)
    if (std::strcmp(named.event, event) == 0) return named.entry;
  return {0, kEventLogInformation};
}

void LoadEventLog() {
  if (g_platform.ReportToEventLog == nullptr) return;
  SetEventLogSource(ReadEnvironmentText("TETHRA_EVENT_LOG").c_str());
}

void SetEventLogSource(const char *source) {
  g_source = source != nullptr ? source : "";
  g_failureTold = false;
}

namespace {

// The insertion strings of a report: the link's name without its padding,
// and the line without its newlines.
struct ReportStrings {
  ReportStrings(const char *name, const char *line)
      : link(name != nullptr ? name : "", UnpaddedLinkLength(name)) {
    int length = 0;
    const char *start = TrimNewlines(line, &length);
    text.assign(start, length);
    // The list points into this object's own strings, so it is valid only while the object lives,
    // and a copy's list would still point into the original.
    list[0] = link.c_str();
    list[1] = text.c_str();
  }
  std::string link;
  std::string text;
  const char *list[2];
};

}  // namespace

void PrepareWatchdogReport(const char *event, const char *name, const char *line) {
  if (g_platform.PrepareNodeWatchdogReport == nullptr) return;
  const EventLogEntry entry = EventLogEntryOf(event);
  if (g_source.empty() || entry.id == 0) {
    // The platform is called even when there is nothing to report; a plain return would not tell
    // it that this event has no report.
    g_platform.PrepareNodeWatchdogReport(nullptr, 0, 0, nullptr, 0);
    return;
  }
  const ReportStrings strings(name, line);
  g_platform.PrepareNodeWatchdogReport(g_source.c_str(), entry.id, entry.type, strings.list, 2);
}

void ReportToEventLog(const char *event, const char *name, const char *line) {
  if (g_source.empty() || g_platform.ReportToEventLog == nullptr) return;
  const EventLogEntry entry = EventLogEntryOf(event);
  if (entry.id == 0) return;
  const ReportStrings report(name, line);
  const char *const *strings = report.list;
  std::string reason;
  if (g_platform.ReportToEventLog(g_source.c_str(), entry.id, entry.type, strings, 2, &reason))
    return;
  if (g_failureTold) return;
  g_failureTold = true;
  std::fprintf(stderr, "TETHRA could not report the %s event to the event log source %s: %s\n",
               event, g_source.c_str(), reason.c_str());
}
