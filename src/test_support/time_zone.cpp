/*
 * Reads and changes the process's TZ variable and breaks seconds down into universal time, on
 * Windows and POSIX alike.
 */
#include "test_support/time_zone.h"

#include <cstdlib>
#include <ctime>

void SetTimeZoneVariable(const std::optional<std::string> &zone) {
#ifdef _WIN32
  _putenv_s("TZ", zone ? zone->c_str() : "");
  _tzset();
#else
  if (zone)
    setenv("TZ", zone->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
#endif
}

std::optional<std::string> TimeZoneVariable() {
  const char *zone = std::getenv("TZ");
  if (zone == nullptr) return std::nullopt;
  // Copied at once, since a later change of TZ may invalidate getenv's pointer.
  return std::string(zone);
}

std::tm UniversalTimeParts(std::int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &when);
#else
  gmtime_r(&when, &parts);
#endif
  return parts;
}
