// Tests of the time of the watchdog's event, filled in as it acts: the
// second it names at the text's own UTC offset, across a day, a year and a
// leap day, east and west, in narrow and wide text; a text of another form
// left as it is.
#include "platform/event_time.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EventTime, IsRewrittenToTheSecondTheWatchdogActsInAtItsOwnOffset) {
  const struct {
    const char *prepared;
    std::int64_t now;  // calendar seconds
    const char *filled;
  } cases[] = {
      // 1800000000 is 2027-01-15 08:00:00 UTC.
      {"2027-01-15T08:00:00+00:00", 1800000000, "2027-01-15T08:00:00+00:00"},
      {"2027-01-15T08:00:00+00:00", 1800000003, "2027-01-15T08:00:03+00:00"},
      {"2027-01-15T09:00:00+01:00", 1800000000 + 3600, "2027-01-15T10:00:00+01:00"},
      // Across midnight, the year's end and a leap day, east and west.
      {"2027-01-15T03:00:00-05:00", 1799971200 - 1, "2027-01-14T18:59:59-05:00"},
      {"2000-01-01T05:30:00+05:30", 946664999, "1999-12-31T23:59:59+05:30"},
      {"2028-02-28T23:59:59+14:00", 1835344800, "2028-02-29T00:00:00+14:00"},
      {"2028-02-29T00:00:00+14:00", 1835344800 + 86400, "2028-03-01T00:00:00+14:00"},
      // Not of the form: left as it is.
      {"", 1800000000, ""},
      {"2027-01-15 08:00:00+00:00", 1800000000, "2027-01-15 08:00:00+00:00"},
      {"2027-01-15T08:00:00+0000", 1800000000, "2027-01-15T08:00:00+0000"},
      {"2027-01-15T08:00:00+xx:00", 1800000000, "2027-01-15T08:00:00+xx:00"},
  };
  for (const auto &c : cases) {
    std::string text = c.prepared;
    RewriteEventTime(text.data(), text.size(), c.now);
    EXPECT_EQ(text, c.filled) << c.prepared << " at " << c.now;
    std::wstring wide(text.begin(), text.end());
    std::wstring preparedWide(c.prepared, c.prepared + std::string(c.prepared).size());
    RewriteEventTime(preparedWide.data(), preparedWide.size(), c.now);
    EXPECT_EQ(preparedWide, wide) << c.prepared;
  }
}

}  // namespace
