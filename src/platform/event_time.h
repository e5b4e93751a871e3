// The time of the event that the node-call watchdog raises, made ready
// before a call and filled in by the watchdog as it acts: both systems'
// watchdogs use it.
#pragma once

#include <cstddef>
#include <cstdint>

// Rewrites an event's local time `text` ("YYYY-MM-DDTHH:MM:SS+HH:MM", as
// TETHRA_TIME gives it) to name the calendar second `now` at the text's own
// UTC offset, in place and with nothing but arithmetic: the watchdog fills in
// the second it acts in. A text of another form is left as it is.
template <typename Char>
void RewriteEventTime(Char *text, std::size_t length, std::int64_t now);
