/*
 * Turns a count of seconds since 1970 into one line of text with a fixed layout. FormatTimeStamp
 * asks the platform for the local time and falls back to UniversalTime's own arithmetic when that
 * fails. TimeStampText reads the clock and goes through TimeStampTextAt, which formats into the
 * one static buffer both return.
 */
#include "channel/time_stamp.h"

#include <cstdio>

#include "platform/platform.h"

namespace {

constexpr const char *kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char g_timeStamp[kTimeStampBytes];

// Universal time, for the rare clock value that local time cannot convert.
LocalTime UniversalTime(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so a time before 1970 is moved back a day: -1 gives day -1 and
  // 86399 seconds, 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  LocalTime t;
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  t.dayOfWeek = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Civil date from a day count (the days-from-civil algorithm, inverted).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  t.dayOfMonth = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Months count from March here: mp 0 is March (2, zero-based), mp 10 is January (0), which
  // belongs to the next year.
  t.month = static_cast<int>(mp < 10 ? mp + 2 : mp - 10);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 1 ? 1 : 0));
  return t;
}

}  // namespace

void FormatTimeStamp(std::int64_t seconds, char *text, std::size_t size) {
  LocalTime t;
  if (!g_platform.ToLocalTime(seconds, &t)) t = UniversalTime(seconds);
  // The double remainder keeps even a negative index inside the name tables.
  std::snprintf(text, size, "%s %s %02d %02d:%02d:%02d %04d\n",
                kDayNames[(t.dayOfWeek % 7 + 7) % 7], kMonthNames[(t.month % 12 + 12) % 12],
                t.dayOfMonth, t.hour, t.minute, t.second, t.year);
}

const char *TimeStampText() {
  return TimeStampTextAt(g_platform.Now());
}

const char *TimeStampTextAt(std::int64_t seconds) {
  FormatTimeStamp(seconds, g_timeStamp, sizeof g_timeStamp);
  return g_timeStamp;
}
