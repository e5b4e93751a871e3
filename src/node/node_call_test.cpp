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
  // At each call: the call's sequence state, and whether the tick it went
  // out with is the watchdog's latest.
  std::vector<std::pair<std::uint32_t, bool>> seenAtCall;
  g_fakeNode.afterCall = [&](std::size_t, unsigned char *) {
    const CallWatch &calls = FakeNodeCallWatch().calls;
    seenAtCall.emplace_back(calls.state.load(), calls.began.load() == calls.tick.load());
  };
  EXPECT_EQ(Query().status, -1);
  ASSERT_EQ(g_fakeNode.calls.size(), 4u);
  EXPECT_EQ(FakeWatchedCallsEnded(), 4);
  EXPECT_EQ(FakeWatchedBound(), 3);
  // Each call in progress (odd), one after the other's end.
  const std::vector<std::pair<std::uint32_t, bool>> expected = {
      {1, true}, {3, true}, {5, true}, {7, true}};
  EXPECT_EQ(seenAtCall, expected);
  // Made ready once: the watchdog did not tick between the calls.
  EXPECT_EQ(g_fake.watchdogPreparations, 1);
}

TEST_F(NodeCall, ABoundOfZeroArmsNothing) {
  g_fakeNode.stations = {{"A", 1}};
  SetNodeTimeout(0);
  EXPECT_EQ(Query().status, -1);
  EXPECT_EQ(g_fakeNode.calls.size(), 2u);
  EXPECT_EQ(g_fake.watchdogStarts, 0);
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
  // The event's time is the second the watchdog acts in, which it fills in
  // as it acts: here the bound after the call went out, on the fake's
  // calendar at 2027-01-15 08:00:00 UTC.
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

TEST_F(NodeCall, TheExpiryIsMadeReadyAgainOnlyOnceTheWatchdogHasTickedInAnotherSecond) {
  // A call reads no clock: the expiry is made ready again when the watchdog
  // has ticked in another second since, whatever the calendar reads
  // meanwhile, so that the event's time has the UTC offset of a recent
  // second; the watchdog fills in the second it acts in.
  ScopedTimeZone zone("UTC0");
  g_fakeNode.stations = {{"A", 1}};
  SetNodeTimeout(3);
  SetEventCommand("notify-operator");
  const struct {
    std::int64_t second;  // the calendar, seconds past 2027-01-15 08:00:00 UTC
    bool ticks;           // the watchdog ticks at that second before the call
    int preparations;     // made ready so far
    const char *time;     // TETHRA_TIME made ready
  } steps[] = {
      {0, true, 1, "2027-01-15T08:00:00+00:00"},
      {0, false, 1, "2027-01-15T08:00:00+00:00"},
      // A second tick in the same second: the time stays.
      {0, true, 1, "2027-01-15T08:00:00+00:00"},
      // The calendar ahead of the watchdog's tick: made ready for the tick.
      {1, false, 1, "2027-01-15T08:00:00+00:00"},
      {1, true, 2, "2027-01-15T08:00:01+00:00"},
      {5, true, 3, "2027-01-15T08:00:05+00:00"},
      // The calendar set back: the watchdog's second goes with it.
      {2, true, 4, "2027-01-15T08:00:02+00:00"},
  };
  for (const auto &step : steps) {
    g_fake.now = 1'800'000'000 + step.second;
    if (step.ticks) FakeWatchdogTicks();
    EXPECT_EQ(Query().status, -1);
    EXPECT_EQ(g_fake.watchdogPreparations, step.preparations) << step.second;
    ASSERT_EQ(g_fake.watchdogVariables.size(), 5u);
    EXPECT_EQ(g_fake.watchdogVariables[2], std::string("TETHRA_TIME=") + step.time) << step.second;
    EXPECT_EQ(FakeNodeCallWatch().calls.began.load(), FakeNodeCallWatch().calls.tick.load());
  }
  EXPECT_EQ(g_fake.watchdogLine,
            "TETHRA's call to the node has not returned in 3 seconds, TETHRA is exiting.\n");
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
  EXPECT_EQ(g_fake.watchdogStarts, 0);
  EXPECT_EQ(g_fake.watchdogPreparations, 0);
}

}  // namespace
