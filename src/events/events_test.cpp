// Tests of the link events: what the event command gets, when it is skipped
// and what is said when it cannot run. The fake platform records the commands
// it is asked to start and starts none.
#include "events/events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "test_support/monitor_helpers.h"
#include "test_support/tethra_fixture.h"
#include "test_support/time_zone.h"

namespace {

// Sets or (with null) removes an environment variable of this process.
void SetVariable(const char *name, const char *value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// 2027-01-15 08:00:00 UTC, the fake clock's start.
constexpr std::int64_t kStart = 1'800'000'000;

class Events : public TethraTest {
 protected:
  void SetUp() override {
    TethraTest::SetUp();
    SetEventCommand("notify-operator");
  }

  // Raises one event with standard output and error captured.
  struct Raised {
    std::string out;
    std::string err;
  };
  Raised Raise(const char *event, const char *name, const char *line) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    RaiseEvent(event, name, line);
    Raised raised;
    raised.out = ::testing::internal::GetCapturedStdout();
    raised.err = ::testing::internal::GetCapturedStderr();
    return raised;
  }
};

TEST_F(Events, CommandGetsTheEventItsLinkTheTimeTheLineAndTheProcess) {
  ScopedTimeZone utc("UTC0");
  const Raised raised =
      Raise(kEventLost, "LINKA   ", "- Lost link LINKA    at Fri Jan 15 08:00:00 2027\n\n");
  EXPECT_EQ(raised.out, "");
  EXPECT_EQ(raised.err, "");
  ASSERT_EQ(g_fake.commands.size(), 1u);
  EXPECT_EQ(g_fake.commands[0].command, "notify-operator");
  EXPECT_EQ(
      g_fake.commands[0].variables,
      (std::vector<std::string>{
          "TETHRA_EVENT=lost", "TETHRA_LINK=LINKA", "TETHRA_TIME=2027-01-15T08:00:00+00:00",
          "TETHRA_TEXT=- Lost link LINKA    at Fri Jan 15 08:00:00 2027", "TETHRA_PID=4242"}));
}

TEST_F(Events, LinkAndTextAsTheyReachTheCommand) {
  struct Case {
    const char *name;  // 8 bytes, or null
    const char *line;
    const char *link;
    const char *text;
  } cases[] = {
      {"ABCDEFGH", "Giving up on link ABCDEFGH\n", "ABCDEFGH", "Giving up on link ABCDEFGH"},
      {"A       ", "Now using link A       \n", "A", "Now using link A       "},
      // Shell characters are data: the command text never changes.
      {"$(X)&%X%", "Attempting to restart link $(X)&%X%\n", "$(X)&%X%",
       "Attempting to restart link $(X)&%X%"},
      {"A B     ", "x\n", "A B", "x"},
      // A NUL byte from the node ends the name there.
      {"AB\0CD   ", "x", "AB", "x"},
      // Eight bytes at most, whatever follows them.
      {"ABCDEFGHIJ", "x", "ABCDEFGH", "x"},
      {nullptr, "\nQuery failed: the Vantrel is not running\n", "",
       "Query failed: the Vantrel is not running"},
      {nullptr, "ERROR: The Query command failed, TETHRA is exiting.", "",
       "ERROR: The Query command failed, TETHRA is exiting."},
      {nullptr, "", "", ""},
      {nullptr, "\n\n", "", ""},
  };
  for (const Case &c : cases) {
    g_fake.commands.clear();
    Raise(kEventRestart, c.name, c.line);
    ASSERT_EQ(g_fake.commands.size(), 1u) << c.line;
    EXPECT_EQ(g_fake.commands[0].command, "notify-operator");
    EXPECT_EQ(g_fake.commands[0].variables[1], std::string("TETHRA_LINK=") + c.link);
    EXPECT_EQ(g_fake.commands[0].variables[3], std::string("TETHRA_TEXT=") + c.text);
  }
}

TEST_F(Events, TimeIsLocalWithItsOffset) {
  struct Case {
    const char *zone;
    std::int64_t seconds;
    const char *time;
  } cases[] = {
      {"UTC0", kStart, "2027-01-15T08:00:00+00:00"},
      {"XXX-1", kStart, "2027-01-15T09:00:00+01:00"},
      {"IST-5:30", kStart, "2027-01-15T13:30:00+05:30"},
      {"NST3:30", kStart, "2027-01-15T04:30:00-03:30"},
      {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
      {"XXX10", 0, "1969-12-31T14:00:00-10:00"},
  };
  for (const Case &c : cases) {
    ScopedTimeZone zone(c.zone);
    char text[32];
    FormatEventTime(c.seconds, text, sizeof text);
    EXPECT_STREQ(text, c.time) << c.zone;
  }
}

TEST_F(Events, TimeFollowsDaylightSaving) {
#ifdef _WIN32
  GTEST_SKIP() << "the C runtime's TZ variable carries no daylight-saving rule on Windows";
#endif
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  char text[32];
  FormatEventTime(1'784'000'000, text, sizeof text);  // 2026-07-14 03:33:20 UTC
  EXPECT_STREQ(text, "2026-07-14T05:33:20+02:00");
  FormatEventTime(kStart, text, sizeof text);
  EXPECT_STREQ(text, "2027-01-15T09:00:00+01:00");
}

TEST_F(Events, TimeIsEmptyWhenLocalTimeCannotBeHad) {
  g_platform.ToLocalTime = [](std::int64_t, LocalTime *) { return false; };
  Raise(kEventLost, "A       ", "x\n");
  ASSERT_EQ(g_fake.commands.size(), 1u);
  EXPECT_EQ(g_fake.commands[0].variables[2], "TETHRA_TIME=");
}

TEST_F(Events, NothingStartsWithoutACommand) {
  for (const char *command : {static_cast<const char *>(nullptr), ""}) {
    SetEventCommand(command);
    const Raised raised = Raise(kEventLost, "A       ", "x\n");
    EXPECT_EQ(raised.err, "");
  }
  EXPECT_TRUE(g_fake.commands.empty());
}

TEST_F(Events, CommandComesFromTheEnvironment) {
  // The command set, whether events run.
  const std::pair<const char *, bool> cases[] = {{"logger -t tethra", true}, {"", false}};
  for (const auto &[command, runs] : cases) {
    SetVariable("TETHRA_EVENT_COMMAND", command);
    LoadEventCommand();
    g_fake.commands.clear();
    Raise(kEventLost, "A       ", "x\n");
    ASSERT_EQ(g_fake.commands.size(), runs ? 1u : 0u) << command;
    if (runs) {
      EXPECT_EQ(g_fake.commands[0].command, command);
    }
  }
  SetVariable("TETHRA_EVENT_COMMAND", nullptr);
  LoadEventCommand();
  Raise(kEventLost, "A       ", "x\n");
  EXPECT_TRUE(g_fake.commands.empty());
}

constexpr char kSkippingRestart[] =
    "TETHRA is skipping the event command for the restart event: 4 are still running\n";

TEST_F(Events, EventsFindingFourRunningAreSkippedToldAtOnceAndCountedOnceTheRunEnds) {
  g_fake.commandsKeepRunning = true;
  for (int k = 0; k < kMaxRunningEventCommands; ++k)
    EXPECT_EQ(Raise(kEventLost, "A       ", "x\n").err, "");
  EXPECT_EQ(g_fake.commands.size(), 4u);
  // Three events find four still running: nothing starts; the first of them
  // says so at once, the others say nothing.
  EXPECT_EQ(Raise(kEventRestart, "A       ", "x\n").err, kSkippingRestart);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(Raise(kEventRestart, "A       ", "x\n").err, "");
  EXPECT_EQ(g_fake.commands.size(), 4u);
  EXPECT_EQ(SkippedEventCount(), 3);
  // One command ends: the next event starts, and one line tells of the three.
  g_fake.runningCommands = 3;
  EXPECT_EQ(Raise(kEventReconnected, "A       ", "x\n").err,
            "TETHRA skipped the event command for 3 event(s): 4 were still running\n");
  ASSERT_EQ(g_fake.commands.size(), 5u);
  EXPECT_EQ(g_fake.commands[4].variables[0], "TETHRA_EVENT=reconnected");
  EXPECT_EQ(SkippedEventCount(), 0);
  // The next run of skipped events has lines of its own.
  EXPECT_EQ(Raise(kEventLost, "A       ", "x\n").err,
            "TETHRA is skipping the event command for the lost event: 4 are still running\n");
  g_fake.runningCommands = 0;
  EXPECT_EQ(Raise(kEventLost, "A       ", "x\n").err,
            "TETHRA skipped the event command for 1 event(s): 4 were still running\n");
}

TEST_F(Events, SkippedExitingEventEndsTheRunAtOnce) {
  g_fake.commandsKeepRunning = true;
  g_fake.runningCommands = 4;
  EXPECT_NE(Raise(kEventLost, "A       ", "x\n").err, "");
  EXPECT_EQ(Raise(kEventExiting, nullptr, "x\n").err,
            "TETHRA skipped the event command for 2 event(s): 4 were still running\n");
  EXPECT_TRUE(g_fake.commands.empty());
}

TEST_F(Events, CommandThatCannotStartGetsOneLineEachTime) {
  g_fake.commandFails = true;
  for (const char *event : {kEventLost, kEventRestart}) {
    const Raised raised = Raise(event, "A       ", "x\n");
    EXPECT_EQ(raised.out, "");
    EXPECT_EQ(raised.err, std::string("TETHRA could not start the event command for the ") + event +
                              " event\n");
  }
  // Once it can start again, it does.
  g_fake.commandFails = false;
  EXPECT_EQ(Raise(kEventRestart, "A       ", "x\n").err, "");
  EXPECT_EQ(g_fake.commands.size(), 1u);
}

TEST_F(Events, CommandThatCannotStartAfterSkippedOnesEndsTheirRun) {
  // Two events find every slot taken; then one is free, but the command
  // cannot be started: the run of skipped events is over all the same.
  g_fake.commandsKeepRunning = true;
  g_fake.runningCommands = 4;
  EXPECT_EQ(Raise(kEventRestart, "A       ", "x\n").err, kSkippingRestart);
  EXPECT_EQ(Raise(kEventRestart, "A       ", "x\n").err, "");
  g_fake.runningCommands = 3;
  g_fake.commandFails = true;
  EXPECT_EQ(Raise(kEventLost, "A       ", "x\n").err,
            "TETHRA skipped the event command for 2 event(s): 4 were still running\n"
            "TETHRA could not start the event command for the lost event\n");
  EXPECT_EQ(SkippedEventCount(), 0);
  // A later run is counted afresh.
  g_fake.runningCommands = 4;
  EXPECT_EQ(Raise(kEventRestart, "A       ", "x\n").err, kSkippingRestart);
  EXPECT_EQ(SkippedEventCount(), 1);
}

TEST_F(Events, EventLineIsPrintedAsPrintfWouldThenRaised) {
  ::testing::internal::CaptureStdout();
  PrintEventLine(kEventGiveUp, "LINKA   ", "Giving up on link %s\n", "LINKA   ");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Giving up on link LINKA   \n");
  ASSERT_EQ(g_fake.commands.size(), 1u);
  EXPECT_EQ(g_fake.commands[0].variables[3], "TETHRA_TEXT=Giving up on link LINKA   ");
  // Without a command the line is the same, and nothing starts.
  SetEventCommand(nullptr);
  ::testing::internal::CaptureStdout();
  PrintEventLine(kEventExiting, nullptr, "ERROR: The Query command failed, TETHRA is exiting.");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ERROR: The Query command failed, TETHRA is exiting.");
  EXPECT_EQ(g_fake.commands.size(), 1u);
  // Lines around the size of the line buffer (256 bytes) are printed whole.
  for (const std::size_t length : {255u, 256u, 257u, 600u}) {
    const std::string line(length, 'x');
    ::testing::internal::CaptureStdout();
    PrintEventLine(kEventExiting, nullptr, "%s", line.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), line) << length;
  }
}

}  // namespace
