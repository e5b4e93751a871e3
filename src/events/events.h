// Link events: the operator's command, named by TETHRA_EVENT_COMMAND, run at
// every line that reports a loss, a reconnection, a restart request, a move
// in ordered mode, the monitor's own end or a start that the node refused.
#pragma once

#include <cstddef>
#include <cstdint>

// The events, as TETHRA_EVENT names them.
constexpr char kEventLost[] = "lost";
constexpr char kEventReconnected[] = "reconnected";
constexpr char kEventRestart[] = "restart";
constexpr char kEventGiveUp[] = "give-up";
constexpr char kEventNowUsing[] = "now-using";
constexpr char kEventExiting[] = "exiting";
constexpr char kEventRestartRefused[] = "restart-refused";

// Most event commands that run at once; an event that finds this many still
// running is skipped. The first event skipped in a run of them is told at
// once on standard error, and the run's count once it is over.
constexpr int kMaxRunningEventCommands = 4;

// Takes the event command from TETHRA_EVENT_COMMAND; unset or empty, no
// event runs anything.
void LoadEventCommand();

// Sets the event command; null or empty switches events off.
void SetEventCommand(const char *command);

// Sets what runs as the monitor raises its exiting event (TETHRA ends on its
// own), before the event is reported: the metrics file's last write. Null:
// nothing.
void SetExitingHook(void (*hook)());

// Prints the line that `format` and the arguments make on standard output,
// exactly as printf would, then raises `event` for it: `name` is the link's
// 8 name bytes, or null where no link applies.
void PrintEventLine(const char *event, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// PrintEventLine for a line that shows the time: `seconds` is the clock
// reading the line's time stamp was made from, and TETHRA_TIME is made from
// the same reading, so the two never differ.
void PrintEventLineAt(std::int64_t seconds, const char *event, const char *name, const char *format,
                      ...) __attribute__((format(printf, 4, 5)));

// Starts the event command for `event` without waiting for it. Its
// environment gets TETHRA_EVENT, TETHRA_LINK (`name` without its padding),
// TETHRA_TIME (local time, ISO 8601 with the UTC offset), TETHRA_TEXT (`line`
// without leading and trailing newlines) and TETHRA_PID. Does nothing while
// no command is set.
void RaiseEvent(const char *event, const char *name, const char *line);

// Formats `seconds` as local time "2026-03-05T09:07:03+01:00" into `text`
// (at least 32 bytes); empty when the local time cannot be had.
void FormatEventTime(std::int64_t seconds, char *text, std::size_t size);

// The "NAME=value" texts that an event command gets, each in room of its
// own, so that they can be made ready before they are needed.
struct EventVariables {
  char event[32];
  char link[32];
  char time[64];
  char text[272];
  char pid[32];
  const char *list[5];  // the five texts above, in that order
};

// The event command, "" while none is set.
const char *EventCommandText();

// Fills `variables` with the texts that RaiseEvent gives the command for
// `event`, as if it were raised at calendar second `when`.
void FormatEventVariables(const char *event, const char *name, const char *line, std::int64_t when,
                          EventVariables *variables);

// Makes TETHRA_PID name the process `id` instead of this one (the restarter
// names the monitor, its parent); 0 names this process again.
void SetEventProcessId(long id);

// The length of the link name `name` (8 bytes, or null) without its
// padding, up to its first NUL byte: the name as TETHRA_LINK gives it.
int UnpaddedLinkLength(const char *name);

// `line` (null counts as "") without leading and trailing newlines: its
// start, with its length in `length`. The text as TETHRA_TEXT gives it.
const char *TrimNewlines(const char *line, int *length);

// Events skipped so far in the current run of skipped events.
std::int32_t SkippedEventCount();
