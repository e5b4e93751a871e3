// Calendar time, local time and sleeping on Windows.
#include <time.h>
#include <windows.h>

#include "platform/win32/win32_platform.h"

namespace {

// Days from 1970-01-01 to a civil date (month 1 to 12), proleptic Gregorian.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

std::int64_t NowWin32() {
  return static_cast<std::int64_t>(_time64(nullptr));
}

std::int64_t NowMillisecondsWin32() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // 100 ns ticks since 1601-01-01; 11,644,473,600 s lie between then and 1970.
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return ticks / 10000 - 11644473600000LL;
}

bool ToLocalTimeWin32(std::int64_t seconds, LocalTime *local) {
  const __time64_t when = static_cast<__time64_t>(seconds);
  struct tm parts;
  if (_localtime64_s(&parts, &when) != 0) return false;
  *local = LocalTimeFromParts(parts);
  // The local fields read as universal time, less the calendar time itself;
  // by hand, since the C runtime's _mkgmtime64 refuses times before 1970,
  // which local time west of Greenwich reaches at the calendar's start.
  const std::int64_t asUniversal =
      DaysFromCivil(local->year, local->month + 1, local->dayOfMonth) * 86400 + local->hour * 3600 +
      local->minute * 60 + local->second;
  local->utcOffsetMinutes = static_cast<int>((asUniversal - seconds) / 60);
  return true;
}

void SleepMillisecondsWin32(std::uint32_t milliseconds) {
  Sleep(milliseconds);
}
