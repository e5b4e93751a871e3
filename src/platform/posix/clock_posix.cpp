// Calendar time, local time and sleeping on POSIX.
#include <errno.h>
#include <time.h>

#include "platform/posix/posix_platform.h"

// Reads the wall clock in whole seconds or milliseconds, splits a time into local parts with its
// offset from UTC, and sleeps for a given number of milliseconds.
std::int64_t NowPosix() {
  return static_cast<std::int64_t>(time(nullptr));
}

std::int64_t NowMillisecondsPosix() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool ToLocalTimePosix(std::int64_t seconds, LocalTime *local) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm parts;
  if (localtime_r(&when, &parts) == nullptr) return false;
  *local = LocalTimeFromParts(parts);
  local->utcOffsetMinutes = static_cast<int>(parts.tm_gmtoff / 60);
  return true;
}

void SleepMillisecondsPosix(std::uint32_t milliseconds) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(milliseconds / 1000u);
  left.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
  // A handled signal ends nanosleep early with EINTR and the unslept rest in left, so the loop
  // resumes from there.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
