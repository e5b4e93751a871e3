// Tests of the bound on node calls: the variable that sets it, the watchdog
// armed around every call of the monitor and the restarter, and what is made
// ready for a call that never returns. The fake platform records the
// watchdog's preparations, armings and disarmings, and lets a chosen arming's
// call never return.
#include "node/node_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/verb_records.h"
#include "platform/call_watch.h"
#include "restarter/restarter.h"
#include "test_support/environment.h"
#include "test_support/restarter_fixture.h"
#include "test_support/tethra_fixture.h"
#include "test_support/time_zone.h"

namespace {

class NodeCall : public TethraTest {
 protected:
  // Runs one query of the monitor; returns how it ended.
  Captured Query() {
    return Capture([] { FreeLinkList(QueryLinks()); });
  }
};

TEST(NodeTimeout, OnlyWholeNumbersFromZeroAreBounds) {
  struct Case {
    const char *text;
    bool good;
    std::int32_t seconds;
  } cases[] = {
      {"0", true, 0},
      {"3", true, 3},
      {"120", true, 120},
      {"007", true, 7},
      {"2147483647", true, 0x7FFFFFFF},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {"abc", false, 0},
      {"1e3", false, 0},
      {"1.5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"0x10", false, 0},
      {"", false, 0},
  };
  for (const Case &c : cases) {
    std::int32_t seconds = -7;
    EXPECT_EQ(ParseNodeTimeout(c.text, &seconds), c.good) << c.text;
    EXPECT_EQ(seconds, c.good ? c.seconds : -7) << c.text;
  }
}

TEST_F(NodeCall, TheVariableSetsTheBoundAndABadOneIsOneLine) {
  struct Case {
    std::optional<std::string> value;
    bool good;
    std::int32_t bound;  // after loading, from a bound of 55 before
  } cases[] = {
      {std::nullopt, true, 120}, {"", true, 120},    {"3", true, 3},     {"0", true, 0},
      {"-1", false, 55},         {"abc", false, 55}, {"1e3", false, 55},
  };
  for (const Case &c : cases) {
    ScopedVariable variable("TETHRA_NODE_TIMEOUT", c.value);
    SetNodeTimeout(55);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadNodeTimeout(), c.good) << c.value.value_or("(unset)");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(NodeTimeout(), c.bound) << c.value.value_or("(unset)");
    if (c.good)
      EXPECT_EQ(errors, "");
    else
      EXPECT_EQ(errors,
                "TETHRA_NODE_TIMEOUT must be a whole number of seconds from 0 (no bound) to "
                "2147483647, not \"" +
                    *c.value + "\"\n");
  }
}

TEST_F(NodeCall, EveryQueryCallIsArmedBeforeAndDisarmedAfter) {
  g_fakeNode.stations = {{"A", 1}, {"B", 1}, {"C", 0}};
  SetNodeTimeout(3);
  g_fake.now = 100;
  // At each call: the call's sequence state, and how far its deadline lies
  // from the clock it was begun at.
  std::vector<std::pair<std::uint32_t, std::int64_t>> seenAtCall;
  g_fakeNode.afterCall = [&](std::size_t, unsigned char *) {
    const CallWatch &calls = FakeNodeCallWatch().calls;
    seenAtCall.emplace_back(calls.state.load(), calls.deadline.load() - 100 * 1000);
  };
  EXPECT_EQ(Query().status, -1);
  ASSERT_EQ(g_fakeNode.calls.size(), 4u);
  // One reading a call, and one more after the first made its expiry ready.
  EXPECT_EQ(g_fake.callClockReadings, 5u);
  EXPECT_EQ(FakeWatchedCallsEnded(), 4);
  EXPECT_EQ(FakeWatchedBound(), 3);
  // Each call in progress (odd), one after the other's end, due 3 s on.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> expected = {
      {1, 3000}, {3, 3000}, {5, 3000}, {7, 3000}};
  EXPECT_EQ(seenAtCall, expected);
  // Made ready once: the clock did not move between the calls.
  EXPECT_EQ(g_fake.watchdogPreparations, 1);
}

TEST_F(NodeCall, ABoundOfZeroArmsNothing) {
  g_fakeNode.stations = {{"A", 1}};
  SetNodeTimeout(0);
  EXPECT_EQ(Query().status, -1);
  EXPECT_EQ(g_fakeNode.calls.size(), 2u);
  EXPECT_EQ(g_fake.callClockReadings, 0u);
  EXPECT_EQ(FakeWatchedCallsEnded(), 0);
  EXPECT_EQ(g_fake.watchdogPreparations, 0);
}

TEST_F(NodeCall, TheMonitorsExpiryIsItsLineAndTheExitingEvent) {
  ScopedTimeZone zone("UTC0");
  g_fakeNode.stations = {{"A", 1}};
  SetNodeTimeout(3);
  SetEventCommand("notify-operator");
  g_fake.watchdogExpiresAtArm = 2;  // the first-entry call never returns
  const Captured run = Query();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");  // standard output stays as it was
  EXPECT_EQ(g_fakeNode.calls.size(), 1u);
  const std::string line =
      "TETHRA's call to the node has not returned in 3 seconds, TETHRA is exiting.\n";
  EXPECT_EQ(g_fake.watchdogLines, line);
  ASSERT_EQ(g_fake.commands.size(), 1u);
  EXPECT_EQ(g_fake.commands[0].command, "notify-operator");
  // The event's time is when the bound runs out: 2027-01-15 08:00:00 UTC and 3 seconds.
  const std::vector<std::string> variables = {
      "TETHRA_EVENT=exiting",
      "TETHRA_LINK=",
      "TETHRA_TIME=2027-01-15T08:00:03+00:00",
      "TETHRA_TEXT=TETHRA's call to the node has not returned in 3 seconds, TETHRA is exiting.",
      "TETHRA_PID=4242",
  };
  EXPECT_EQ(g_fake.commands[0].variables, variables);
}

TEST_F(NodeCall, TheMonitorsExpiryIsReportedToTheEventLogWhenOneIsSet) {
  g_fakeNode.stations = {{"A", 1}};
  for (const char *source : {"", "TETHRA"}) {
    // The source is set before the first call, as the program's start does.
    SetEventLogSource(source);
    SetNodeTimeout(3);
    g_fake.eventLogReports.clear();
    g_fake.callClockReadings = 0;
    g_fake.watchdogExpiresAtArm = 2;
    EXPECT_EQ(Query().status, 1);
    if (*source == '\0') {
      EXPECT_TRUE(g_fake.eventLogReports.empty());
      continue;
    }
    ASSERT_EQ(g_fake.eventLogReports.size(), 1u);
    const FakePlatform::EventLogReport &report = g_fake.eventLogReports[0];
    EXPECT_EQ(report.source, "TETHRA");
    EXPECT_EQ(report.id, 1006);
    EXPECT_EQ(report.type, kEventLogError);
    EXPECT_EQ(
        report.strings,
        (std::vector<std::string>{
            "", "TETHRA's call to the node has not returned in 3 seconds, TETHRA is exiting."}));
  }
}

TEST_F(NodeCall, TheExpiryIsMadeReadyAgainOnlyWhenTheSecondMoves) {
  g_fakeNode.stations = {{"A", 1}};
  SetNodeTimeout(1);
  SetEventCommand("notify-operator");
  Query();
  EXPECT_EQ(g_fake.watchdogPreparations, 1);
  g_fake.now += 1;
  Query();
  EXPECT_EQ(g_fake.watchdogPreparations, 2);
  EXPECT_EQ(g_fake.watchdogLine,
            "TETHRA's call to the node has not returned in 1 second, TETHRA is exiting.\n");
  EXPECT_EQ(g_fake.watchdogVariables[2].substr(0, 12), "TETHRA_TIME=");
}

TEST_F(NodeCall, TheExpiryTimeIsTheSecondEachCallGoesOutInPlusTheBound) {
  // The calendar is read once a second, not at every call: the event's
  // time must still follow the second in which each call goes out, across
  // the end of a second and near it, and while the call clock (the coarse
  // one) lags behind the calendar by a few ticks, so that a call that goes
  // out just after a second has begun, the call clock still reading the
  // second before, is not given a time one second early.
  ScopedTimeZone zone("UTC0");
  g_fakeNode.stations = {{"A", 1}};
  SetNodeTimeout(3);
  SetEventCommand("notify-operator");
  const struct {
    std::int64_t second;        // seconds past 2027-01-15 08:00:00 UTC
    std::int64_t milliseconds;  // within that second, by the calendar
    std::int64_t lag;           // the call clock's lag, milliseconds
    int preparations;           // made ready so far
    const char *time;           // TETHRA_TIME made ready
  } steps[] = {
      {0, 600, 0, 1, "2027-01-15T08:00:03+00:00"},   {0, 940, 0, 1, "2027-01-15T08:00:03+00:00"},
      {0, 990, 0, 1, "2027-01-15T08:00:03+00:00"},  // looked at again, the same second
      {1, 10, 0, 2, "2027-01-15T08:00:04+00:00"},    {1, 500, 0, 2, "2027-01-15T08:00:04+00:00"},
      {5, 0, 0, 3, "2027-01-15T08:00:08+00:00"},     {10, 500, 0, 4, "2027-01-15T08:00:13+00:00"},
      {10, 999, 25, 4, "2027-01-15T08:00:13+00:00"}, {11, 10, 25, 5, "2027-01-15T08:00:14+00:00"},
      {11, 960, 0, 5, "2027-01-15T08:00:14+00:00"},  {12, 0, 25, 6, "2027-01-15T08:00:15+00:00"},
      {12, 20, 20, 6, "2027-01-15T08:00:15+00:00"},
  };
  for (const auto &step : steps) {
    g_fake.now = 1'800'000'000 + step.second;
    g_fake.millisecondsSlept = step.milliseconds;
    g_fake.callClockLag = step.lag;
    EXPECT_EQ(Query().status, -1);
    EXPECT_EQ(g_fake.watchdogPreparations, step.preparations)
        << step.second << "." << step.milliseconds;
    ASSERT_EQ(g_fake.watchdogVariables.size(), 5u);
    EXPECT_EQ(g_fake.watchdogVariables[2], std::string("TETHRA_TIME=") + step.time)
        << step.second << "." << step.milliseconds << " lagging " << step.lag;
  }
}

TEST_F(NodeCall, WithoutACommandOnlyTheLineIsMadeReady) {
  g_fakeNode.stations = {{"A", 1}};
  SetNodeTimeout(3);
  Query();
  EXPECT_EQ(g_fake.watchdogCommand, "");
  EXPECT_TRUE(g_fake.watchdogVariables.empty());
  EXPECT_NE(g_fake.watchdogLine, "");
}

TEST_F(NodeCall, AWatchdogThatCannotStartLeavesCallsUnboundedWithOneLine) {
  g_fakeNode.stations = {{"A", 1}};
  SetNodeTimeout(3);
  g_fake.watchdogCannotStart = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Query().status, -1);
  EXPECT_EQ(Query().status, -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TETHRA could not start the watch on node calls: they are not bounded\n");
  EXPECT_EQ(g_fakeNode.calls.size(), 4u);
  EXPECT_EQ(g_fake.callClockReadings, 0u);
  EXPECT_EQ(FakeWatchedCallsEnded(), 0);
}

class RestarterCall : public RestarterTest {};

TEST_F(RestarterCall, AStartIsArmedAndItsExpiryNamesTheLinkWithoutAnEvent) {
  g_fakeNode.stations = {{"LINKA", 0}};
  SetNodeTimeout(30);
  SetEventCommand("notify-operator");
  QueueRequest("LINKA   ", g_fake.now);
  ServeAll(0);
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(g_fake.callClockReadings, 1u);
  EXPECT_EQ(FakeWatchedBound(), 30);
  EXPECT_EQ(FakeWatchedCallsEnded(), 1);
  EXPECT_EQ(g_fake.watchdogLine,
            "TETHRA's restarter: the start of link LINKA has not returned in 30 seconds, the "
            "restarter is exiting.\n");
  EXPECT_EQ(g_fake.watchdogCommand, "");

  // A start that never returns ends the restarter with status 1.
  g_fake.watchdogExpiresAtArm = 2;
  QueueRequest("LINKB   ", g_fake.now);
  const Captured run = Capture([&] { ServeAll(0); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(issued.size(), 1u);
  EXPECT_EQ(g_fake.watchdogLines,
            "TETHRA's restarter: the start of link LINKB has not returned in 30 seconds, the "
            "restarter is exiting.\n");
  EXPECT_TRUE(g_fake.commands.empty());
}

TEST_F(RestarterCall, ABoundOfZeroArmsNoStart) {
  g_fakeNode.stations = {{"LINKA", 0}};
  SetNodeTimeout(0);
  QueueRequest("LINKA   ", g_fake.now);
  ServeAll(0);
  EXPECT_EQ(issued.size(), 1u);
  EXPECT_EQ(g_fake.callClockReadings, 0u);
  EXPECT_EQ(g_fake.watchdogPreparations, 0);
}

}  // namespace
