// The clock set back and forward under both processes, on the fake clock:
// the restarter's wait follows the clock it reads, the monitor's restart
// policy counts checks and not clock time, and the time stamp text follows
// the zone's daylight-saving changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel/time_stamp.h"
#include "common/byte_order.h"
#include "common/settings.h"
#include "monitor/monitor_cycle.h"
#include "node/verb_records.h"
#include "restarter/restarter.h"
#include "test_support/fake_node.h"
#include "test_support/monitor_helpers.h"
#include "test_support/restarter_fixture.h"
#include "test_support/time_zone.h"

namespace {

// One change of the fake clock: at its reading number `reading` (1 = the
// first reading after the change is armed) the clock moves by `seconds`.
std::int64_t g_jumpReading = 0;
std::int64_t g_jumpSeconds = 0;
std::int64_t g_readings = 0;

void JumpOnce(FakePlatform &fake) {
  if (++g_readings == g_jumpReading) fake.now += g_jumpSeconds;
}

void ArmClockJump(std::int64_t reading, std::int64_t seconds) {
  g_readings = 0;
  g_jumpReading = reading;
  g_jumpSeconds = seconds;
  g_fake.onNow = JumpOnce;
}

class RestarterClock : public RestarterTest {};

TEST_F(RestarterClock, SetBackDuringTheWaitWaitsUntilStampPlusWaitAgain) {
  struct Case {
    std::int64_t reading;  // 1: right after the stamp; 31: when the wait would be over
    std::int64_t back;     // seconds
  } cases[] = {
      {1, 1},      {1, 3600}, {1, 86400}, {15, 1},         {15, 3600},
      {15, 86400}, {31, 1},   {31, 3600}, {31, 7 * 86400},
  };
  for (const Case &c : cases) {
    InstallFakePlatform();
    issued.clear();
    const std::int64_t stamp = g_fake.now;
    QueueRequest("LINKA   ", stamp);
    ArmClockJump(c.reading, -c.back);
    ServeAll(30);
    ASSERT_EQ(issued.size(), 1u);
    // Never before the clock shows stamp + wait, and at its first reading
    // that does: every second slept counts once the clock is back.
    EXPECT_EQ(issued[0].at, stamp + 30) << c.reading << " " << c.back;
    EXPECT_EQ(static_cast<std::int64_t>(g_fake.sleeps.size()), 30 + c.back)
        << c.reading << " " << c.back;
  }
}

TEST_F(RestarterClock, SetForwardByHoursEndsTheWaitAtTheNextReading) {
  struct Case {
    std::int64_t reading;
    std::int64_t forward;  // seconds
  } cases[] = {{1, 3600}, {1, 5 * 3600}, {15, 3600}, {29, 2 * 3600}, {10, 29}, {10, 21}};
  for (const Case &c : cases) {
    InstallFakePlatform();
    issued.clear();
    const std::int64_t stamp = g_fake.now;
    QueueRequest("LINKA   ", stamp);
    ArmClockJump(c.reading, c.forward);
    ServeAll(30);
    ASSERT_EQ(issued.size(), 1u);
    // Reading n comes after n - 1 sleeps of a second.
    const std::int64_t atJump = stamp + (c.reading - 1) + c.forward;
    const std::int64_t expected = atJump >= stamp + 30 ? atJump : stamp + 30;
    EXPECT_EQ(issued[0].at, expected) << c.reading << " " << c.forward;
  }
}

TEST_F(RestarterClock, SetForwardBeforeQueuedRequestsIssuesThemAllAtOnce) {
  const std::int64_t stamp = g_fake.now;
  QueueRequest("LINKA   ", stamp);
  QueueRequest("LINKB   ", stamp + 10);
  QueueRequest("LINKC   ", stamp + 20);
  // Ten seconds into the first wait the clock moves three hours on.
  ArmClockJump(11, 3 * 3600);
  ServeAll(30);
  ASSERT_EQ(issued.size(), 3u);
  for (const Issued &start : issued) EXPECT_EQ(start.at, stamp + 10 + 3 * 3600) << start.name;
  EXPECT_EQ(g_fake.sleeps.size(), 10u);
}

class MonitorClock : public MonitorTest {
 protected:
  void TearDown() override {
    FreeLinkList(list_);
    MonitorTest::TearDown();
  }

  // Watches A, found active by the first query, then dropped for good.
  void StartWithALost() {
    g_fakeNode.stations.push_back({"A", kStationActive});
    AddWatched("A", kLinkActive);
    list_ = QueryLinks();
    ASSERT_NE(list_, nullptr);
    SetFakeStation("A", 0);
  }

  CheckEvents Turn() {
    return Observe([this] { list_ = RunMonitorTurn(list_, kTestWriteEnd); });
  }

  LinkRecord *list_ = nullptr;
};

TEST_F(MonitorClock, RequestsFollowTheChecksWhateverTheClockDoes) {
  // Defaults: a request at the first check that finds A down, then at every
  // 6th. The clock jumps by hours in both directions between checks; the
  // requests and the lines carry the clock as it then reads.
  StartWithALost();
  struct Step {
    std::int64_t jump;  // seconds the clock moves before this check's sleep
    std::vector<Event> events;
  } steps[] = {
      {0, {Lost("A"), Request("A")}},
      {5 * 3600, {}},
      {-2 * 3600, {}},
      {0, {}},
      {-86400, {}},
      {0, {}},
      {12 * 3600, {Request("A")}},
      {-12 * 3600, {}},
  };
  for (const Step &step : steps) {
    g_fake.now += step.jump;
    const CheckEvents actual = Turn();
    ExpectSameEvents(actual, ExpectedEvents(step.events, g_fake.now));
  }
}

TEST(TimeStampClock, AcrossDaylightSavingChanges) {
#ifdef _WIN32
  GTEST_SKIP() << "the C runtime's TZ variable carries no daylight-saving rule on Windows";
#endif
  struct Case {
    const char *zone;
    std::int64_t seconds;
    const char *text;
  } cases[] = {
      // Central Europe falls back: the hour from 02:00 to 03:00 comes twice.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792889999, "Sun Oct 25 02:59:59 2026\n"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792890000, "Sun Oct 25 02:00:00 2026\n"},
      // North America springs forward: there is no 02:00.
      {"EST5EDT,M3.2.0,M11.1.0", 1772953199, "Sun Mar 08 01:59:59 2026\n"},
      {"EST5EDT,M3.2.0,M11.1.0", 1772953200, "Sun Mar 08 03:00:00 2026\n"},
      // Eastern Australia falls back in April.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1775318399, "Sun Apr 05 02:59:59 2026\n"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1775318400, "Sun Apr 05 02:00:00 2026\n"},
  };
  for (const Case &c : cases) {
    ScopedTimeZone zone(c.zone);
    char text[kTimeStampBytes];
    FormatTimeStamp(c.seconds, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.zone << " " << c.seconds;
  }
}

TEST_F(MonitorClock, LossAndReconnectionAcrossTheFallBackShowLocalTime) {
#ifdef _WIN32
  GTEST_SKIP() << "the C runtime's TZ variable carries no daylight-saving rule on Windows";
#endif
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  g_settings.checkInterval = 10;
  StartWithALost();
  // The first check's sleep ends at 02:59:55 summer time; the second at
  // 02:00:05 winter time, an hour earlier by the wall clock.
  g_fake.now = 1792889995 - 10;
  CheckEvents lost = Turn();
  EXPECT_EQ(lost.out.substr(0, 50), "- Lost link A        at Sun Oct 25 02:59:55 2026\n\n");
  SetFakeStation("A", kStationActive);
  CheckEvents back = Turn();
  EXPECT_EQ(back.out, "- Reconnected link A        at Sun Oct 25 02:00:05 2026\n\n");
  EXPECT_EQ(back.beeps.size(), 1u);
}

}  // namespace
