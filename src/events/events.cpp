#include "events/events.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/link_name.h"
#include "events/event_log.h"
#include "platform/platform.h"

namespace {

std::string g_eventCommand;
std::int32_t g_skippedEvents = 0;
// The process that TETHRA_PID names; 0 for this one.
long g_eventProcessId = 0;
void (*g_exitingHook)() = nullptr;

// The longest line an event reports, with room to spare.
constexpr std::size_t kLineSize = 256;
// TETHRA_TEXT holds a whole line after its name.
static_assert(sizeof(EventVariables::text) >= kLineSize + 16);

// Says how many events were skipped since the last one that was started, if
// any were, and starts counting again.
void ReportSkippedEvents() {
  if (g_skippedEvents == 0) return;
  std::fprintf(stderr, "TETHRA skipped the event command for %ld event(s): %d were still running\n",
               static_cast<long>(g_skippedEvents), kMaxRunningEventCommands);
  g_skippedEvents = 0;
}

// Raises `event` with TETHRA_TIME from the clock reading `*seconds`, or from
// a reading of its own when `seconds` is null.
void RaiseEventAt(const std::int64_t *seconds, const char *event, const char *name,
                  const char *line) {
  if (g_exitingHook != nullptr && std::strcmp(event, kEventExiting) == 0) g_exitingHook();
  ReportToEventLog(event, name, line);
  if (g_eventCommand.empty()) return;
  EventVariables variables;
  FormatEventVariables(event, name, line, seconds != nullptr ? *seconds : g_platform.Now(),
                       &variables);
  const CommandStart result = g_platform.StartCommand(
      g_eventCommand.c_str(), variables.list, sizeof variables.list / sizeof variables.list[0],
      kMaxRunningEventCommands);
  if (result == kCommandBusy) {
    // Told at once: commands that never end hold every slot, and then no
    // event would ever start to close the run and say so.
    if (g_skippedEvents == 0)
      std::fprintf(stderr,
                   "TETHRA is skipping the event command for the %s event: %d are still running\n",
                   event, kMaxRunningEventCommands);
    ++g_skippedEvents;
    // The monitor's end closes the run: nothing comes after it to say so.
    if (std::strcmp(event, kEventExiting) == 0) ReportSkippedEvents();
    return;
  }
  ReportSkippedEvents();
  if (result == kCommandFailed)
    std::fprintf(stderr, "TETHRA could not start the event command for the %s event\n", event);
}

void PrintEventLineWith(const std::int64_t *seconds, const char *event, const char *name,
                        const char *format, va_list arguments) {
  char line[kLineSize];
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  if (length >= 0) {
    if (static_cast<std::size_t>(length) < sizeof line) {
      std::fwrite(line, 1, static_cast<std::size_t>(length), stdout);
    } else {
      // Longer than any line the program makes; printed whole all the same.
      std::vprintf(format, again);
    }
    RaiseEventAt(seconds, event, name, line);
  }
  va_end(again);
}

}  // namespace

void LoadEventCommand() {
  SetEventCommand(ReadEnvironmentText("TETHRA_EVENT_COMMAND").c_str());
}

void SetEventCommand(const char *command) {
  g_eventCommand = command != nullptr ? command : "";
  g_skippedEvents = 0;
}

const char *EventCommandText() {
  return g_eventCommand.c_str();
}

void SetExitingHook(void (*hook)()) {
  g_exitingHook = hook;
}

void SetEventProcessId(long id) {
  g_eventProcessId = id;
}

void FormatEventVariables(const char *event, const char *name, const char *line, std::int64_t when,
                          EventVariables *variables) {
  char time[48];
  FormatEventTime(when, time, sizeof time);
  int textLength = 0;
  line = TrimNewlines(line, &textLength);
  std::snprintf(variables->event, sizeof variables->event, "TETHRA_EVENT=%s", event);
  std::snprintf(variables->link, sizeof variables->link, "TETHRA_LINK=%.*s",
                UnpaddedLinkLength(name), name != nullptr ? name : "");
  std::snprintf(variables->time, sizeof variables->time, "TETHRA_TIME=%s", time);
  std::snprintf(variables->text, sizeof variables->text, "TETHRA_TEXT=%.*s", textLength, line);
  std::snprintf(variables->pid, sizeof variables->pid, "TETHRA_PID=%ld",
                g_eventProcessId != 0 ? g_eventProcessId : g_platform.ProcessId());
  variables->list[0] = variables->event;
  variables->list[1] = variables->link;
  variables->list[2] = variables->time;
  variables->list[3] = variables->text;
  variables->list[4] = variables->pid;
}

int UnpaddedLinkLength(const char *name) {
  if (name == nullptr) return 0;
  int length = 0;
  while (length < static_cast<int>(kLinkNameLength) && name[length] != '\0') ++length;
  while (length > 0 && name[length - 1] == ' ') --length;
  return length;
}

const char *TrimNewlines(const char *line, int *length) {
  const auto isNewline = [](char c) { return c == '\n' || c == '\r'; };
  if (line == nullptr) line = "";
  while (isNewline(*line)) ++line;
  int end = static_cast<int>(std::strlen(line));
  while (end > 0 && isNewline(line[end - 1])) --end;
  *length = end;
  return line;
}

std::int32_t SkippedEventCount() {
  return g_skippedEvents;
}

void FormatEventTime(std::int64_t seconds, char *text, std::size_t size) {
  LocalTime t;
  if (!g_platform.ToLocalTime(seconds, &t)) {
    if (size > 0) text[0] = '\0';
    return;
  }
  const int offset = t.utcOffsetMinutes < 0 ? -t.utcOffsetMinutes : t.utcOffsetMinutes;
  std::snprintf(text, size, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.year, t.month + 1,
                t.dayOfMonth, t.hour, t.minute, t.second, t.utcOffsetMinutes < 0 ? '-' : '+',
                offset / 60, offset % 60);
}

void PrintEventLine(const char *event, const char *name, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintEventLineWith(nullptr, event, name, format, arguments);
  va_end(arguments);
}

void PrintEventLineAt(std::int64_t seconds, const char *event, const char *name, const char *format,
                      ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintEventLineWith(&seconds, event, name, format, arguments);
  va_end(arguments);
}

void RaiseEvent(const char *event, const char *name, const char *line) {
  RaiseEventAt(nullptr, event, name, line);
}
