// The time stamp text of the start line and of the change reports.
#pragma once

#include <cstdint>

// Formats a local time as "Thu Mar 05 09:07:03 2026\n" (24 characters and
// the newline) with English names whatever the locale, into `text` (26 bytes).
void FormatTimeStamp(std::int64_t seconds, char *text);

// The current local time as time stamp text, in one static buffer that the
// next call overwrites.
const char *TimeStampText();
