/*
 * Checks the time stamp text against known instants: its layout, its cut at the buffer's size, the
 * local zone, the locale, the shared static buffer and the fallback to universal time. Most tests
 * set the zone to UTC0 first, so that the expected texts do not depend on the machine's own zone.
 * The clock and the local time conversion are replaced through g_fake and g_platform where a test
 * needs to control them.
 */
#include "channel/time_stamp.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "test_support/tethra_fixture.h"
#include "test_support/time_zone.h"

namespace {

std::string Format(std::int64_t seconds) {
  char text[kTimeStampBytes];
  FormatTimeStamp(seconds, text, sizeof text);
  return text;
}

class TimeStamp : public TethraTest {};

TEST_F(TimeStamp, EnglishNamesInLocalTime) {
  ScopedTimeZone utc("UTC0");
  struct Case {
    std::int64_t seconds;
    const char *text;
  } cases[] = {
      {1772701623, "Thu Mar 05 09:07:03 2026\n"},  // a Thursday, 5 March
      {0, "Thu Jan 01 00:00:00 1970\n"},
      {951782400, "Tue Feb 29 00:00:00 2000\n"},
      {2147483648LL, "Tue Jan 19 03:14:08 2038\n"},
      {1798761599, "Thu Dec 31 23:59:59 2026\n"},
      // A fifth digit of the year is printed, and the newline still follows.
      {253402300800LL, "Sat Jan 01 00:00:00 10000\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(Format(c.seconds), c.text) << c.seconds;
}

TEST_F(TimeStamp, WritesNoMoreThanTheBufferItIsGiven) {
  ScopedTimeZone utc("UTC0");
  struct Case {
    std::size_t size;
    const char *text;
  } cases[] = {
      {1, ""},
      {8, "Thu Mar"},
      {25, "Thu Mar 05 09:07:03 2026"},
      {26, "Thu Mar 05 09:07:03 2026\n"},
  };
  for (const Case &c : cases) {
    // Larger than the size passed on and filled with '#', so that a write past `size` shows. The
    // full text is 25 characters: size 26 holds it with its zero, size 25 loses just the newline.
    char text[kTimeStampBytes + 8];
    std::memset(text, '#', sizeof text);
    FormatTimeStamp(1772701623, text, c.size);
    EXPECT_STREQ(text, c.text) << c.size;
    for (std::size_t i = c.size; i < sizeof text; ++i)
      EXPECT_EQ(text[i], '#') << c.size << " " << i;
  }
}

TEST_F(TimeStamp, FollowsTheZoneAndItsDaylightSavingRule) {
#ifdef _WIN32
  GTEST_SKIP() << "the C runtime's TZ variable carries no daylight-saving rule on Windows";
#endif
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2026-03-29 00:59:59 UTC is the last second of winter time in Central Europe.
  EXPECT_EQ(Format(1774745999), "Sun Mar 29 01:59:59 2026\n");
  // One second later the offset goes from +1 to +2 hours, so local time skips from 01:59:59 to
  // 03:00:00.
  EXPECT_EQ(Format(1774746000), "Sun Mar 29 03:00:00 2026\n");
}

TEST_F(TimeStamp, NamesStayEnglishWhateverTheLocale) {
  ScopedTimeZone utc("UTC0");
  // Copied, since a later setlocale call may overwrite the string it returned.
  const std::string old = std::setlocale(LC_ALL, nullptr);
  // A system without the German locale falls back to C.UTF-8, where the names would be English
  // anyway.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(Format(1772701623), "Thu Mar 05 09:07:03 2026\n");
  std::setlocale(LC_ALL, old.c_str());
}

TEST_F(TimeStamp, TextOfTheCurrentTimeInOneBuffer) {
  ScopedTimeZone utc("UTC0");
  g_fake.now = 1772701623;
  const char *first = TimeStampText();
  EXPECT_STREQ(first, "Thu Mar 05 09:07:03 2026\n");
  g_fake.now += 1;
  EXPECT_EQ(TimeStampText(), first);  // the same static buffer, overwritten
  EXPECT_STREQ(first, "Thu Mar 05 09:07:04 2026\n");
}

TEST_F(TimeStamp, UniversalTimeWhenLocalTimeFails) {
  // Every conversion fails, so each case goes through UniversalTime. Second -1 checks the borrow
  // of a day, and 20 February the year's carry: its month index counted from March is 11, which
  // becomes 1 and adds a year.
  g_platform.ToLocalTime = [](std::int64_t, LocalTime *) { return false; };
  struct Case {
    std::int64_t seconds;
    const char *text;
  } cases[] = {
      {1772701623, "Thu Mar 05 09:07:03 2026\n"},
      {-1, "Wed Dec 31 23:59:59 1969\n"},
      // The calendar counts from March: January and February end its year.
      {1767225600, "Thu Jan 01 00:00:00 2026\n"},
      {1771545600, "Fri Feb 20 00:00:00 2026\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(Format(c.seconds), c.text) << c.seconds;
}

}  // namespace
