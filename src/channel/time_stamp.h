// The time stamp text of the start line and of the change reports.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes that hold any time stamp text with its terminating zero: 24 characters
// and the newline for the years 0 to 9999, up to 7 more for a year with more
// digits or a sign, which is printed in full.
constexpr std::size_t kTimeStampBytes = 33;

// Formats a local time as "Thu Mar 05 09:07:03 2026\n" with English names
// whatever the locale, into `text` of `size` bytes; a text longer than
// `size` - 1 characters is cut short there and still ends in a zero.
void FormatTimeStamp(std::int64_t seconds, char *text, std::size_t size);

// The current local time as time stamp text, in one static buffer that the
// next call overwrites.
const char *TimeStampText();

// The local time `seconds` as time stamp text, in the same static buffer as
// TimeStampText's.
const char *TimeStampTextAt(std::int64_t seconds);
