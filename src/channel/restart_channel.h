// The restart channel's messages, written by the monitor: the start word, the
// go-ahead and the restart requests. Integers are little-endian, and each
// field goes out in a write of its own.
#pragma once

#include <cstdint>

// First argument that makes a process the restarter.
constexpr char kRestarterMarker[] = "/%^&";

// Whether a restarter was started; without one no restart request is written,
// since nothing would read it.
extern bool g_restarterStarted;

// Writes the 4-byte start word; a restarter ends with a non-zero one as its
// exit status.
void SendStartWord(int writeEnd, std::int32_t status);

// Writes start word 0, then the restart wait in seconds as an 8-byte double.
void SendGoAhead(int writeEnd, double restartWait);

// Prints that the restarter has ended and ends the monitor with status 1.
[[noreturn]] void ExitRestarterGone();

// Writes the 8 name bytes, then reads the clock and writes the 4-byte time
// stamp. When the restarter has ended, or a write of the request fails,
// ends the monitor through ExitRestarterGone.
void SendRestartRequest(int writeEnd, const char *name);
