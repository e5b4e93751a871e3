// The monitor's command line: options, link names and the usage exits.
#pragma once

#include <cstdint>

// Reads the arguments after the program name, left to right, into the
// settings and the watched-link table. Returns once both closing checks have
// passed; on every error it sends the start word on `writeEnd` and ends the
// monitor (status 1, or 3 for a negative /T or /W).
void ParseCommandLine(int count, char *const *arguments, int writeEnd);

// Reads the number after an option letter: leading white space, an optional
// sign, then decimal digits up to the first other character; 0 without a
// digit. A value beyond the 32-bit signed range stops at its nearest end.
std::int32_t ReadOptionNumber(const char *text);
