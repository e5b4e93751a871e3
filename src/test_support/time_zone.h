// Time-zone control for tests that look at local time.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// Sets the TZ variable (nullopt removes it) and makes the C library read it
// again.
void SetTimeZoneVariable(const std::optional<std::string> &zone);

// The TZ variable as it stands, or nullopt.
std::optional<std::string> TimeZoneVariable();

// Universal time broken down by the C library.
std::tm UniversalTimeParts(std::int64_t seconds);

// Sets TZ for one scope and puts the old setting back after it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char *zone) : saved_(TimeZoneVariable()) {
    SetTimeZoneVariable(std::string(zone));
  }
  ~ScopedTimeZone() { SetTimeZoneVariable(saved_); }
  ScopedTimeZone(const ScopedTimeZone &) = delete;
  ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

 private:
  std::optional<std::string> saved_;
};
