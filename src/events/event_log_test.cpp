// Tests of the link events in the system's event log, through the fake
// platform, which records each report or fails it.
#include "events/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/events.h"
#include "test_support/environment.h"
#include "test_support/tethra_fixture.h"

namespace {

// Events go in through RaiseEvent, not straight to ReportToEventLog, so the tests also cover the
// way an event takes through events.cpp, where the report is made before the event command is
// started.
class EventLog : public TethraTest {
 protected:
  // Raises one event; returns what it said on standard error.
  std::string Raise(const char *event, const char *name, const char *line) {
    ::testing::internal::CaptureStderr();
    RaiseEvent(event, name, line);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(EventLog, EveryEventHasItsOwnIdAndAFittingType) {
  struct Case {
    const char *event;
    std::uint16_t id;
    EventLogType type;
  };
  const Case cases[] = {
      {kEventLost, 1001, kEventLogWarning},         {kEventReconnected, 1002, kEventLogInformation},
      {kEventRestart, 1003, kEventLogInformation},  {kEventGiveUp, 1004, kEventLogWarning},
      {kEventNowUsing, 1005, kEventLogInformation}, {kEventExiting, 1006, kEventLogError},
      {kEventRestartRefused, 1007, kEventLogError},
  };
  for (const Case &c : cases) {
    const EventLogEntry entry = EventLogEntryOf(c.event);
    EXPECT_EQ(entry.id, c.id) << c.event;
    EXPECT_EQ(entry.type, c.type) << c.event;
  }
  // An unknown name gets ID 0, which ReportToEventLog takes as nothing to report.
  EXPECT_EQ(EventLogEntryOf("no-such-event").id, 0);
}

TEST_F(EventLog, ReportsTheLinkAndTheLineAsInsertionStrings) {
  SetEventLogSource("TETHRA");
  EXPECT_EQ(Raise(kEventLost, "LINKA   ", "- Lost link LINKA    at Fri Jan 15 08:00:00 2027\n\n"),
            "");
  // With no link the first insertion string is still there, but empty, and the newline at the
  // start of the line is dropped.
  Raise(kEventExiting, nullptr, "\nERROR: The Query command failed, TETHRA is exiting.");
  ASSERT_EQ(g_fake.eventLogReports.size(), 2u);
  const FakePlatform::EventLogReport &lost = g_fake.eventLogReports[0];
  EXPECT_EQ(lost.source, "TETHRA");
  EXPECT_EQ(lost.id, 1001);
  EXPECT_EQ(lost.type, kEventLogWarning);
  // Only the name loses its padding; the blanks after LINKA inside the line stay as printed.
  EXPECT_EQ(lost.strings, (std::vector<std::string>{
                              "LINKA", "- Lost link LINKA    at Fri Jan 15 08:00:00 2027"}));
  EXPECT_EQ(g_fake.eventLogReports[1].id, 1006);
  EXPECT_EQ(g_fake.eventLogReports[1].strings,
            (std::vector<std::string>{"", "ERROR: The Query command failed, TETHRA is exiting."}));
  // The event command is a matter of its own: none is set, none started.
  EXPECT_TRUE(g_fake.commands.empty());
}

TEST_F(EventLog, AFailingReportIsToldOnceAndNothingElseChanges) {
  SetEventLogSource("TETHRA");
  SetEventCommand("notify-operator");
  g_fake.eventLogFailure = "The event log file is full. (error 1502)";
  EXPECT_EQ(Raise(kEventLost, "LINKA   ", "- Lost link LINKA\n"),
            "TETHRA could not report the lost event to the event log source TETHRA: The event "
            "log file is full. (error 1502)\n");
  // The second failure in a row says nothing, because the first one has set the flag.
  EXPECT_EQ(Raise(kEventRestart, "LINKA   ", "Attempting to restart link LINKA   \n"), "");
  // The event commands still ran.
  EXPECT_EQ(g_fake.commands.size(), 2u);
  g_fake.eventLogFailure.clear();
  Raise(kEventReconnected, "LINKA   ", "- Reconnected link LINKA\n");
  // The two failed reports were not recorded, so the reconnection, reported once the failure is
  // cleared, is the only one.
  ASSERT_EQ(g_fake.eventLogReports.size(), 1u);
  EXPECT_EQ(g_fake.eventLogReports[0].id, 1002);
}

TEST_F(EventLog, TheSourceComesFromTheEnvironmentWhereThereIsAnEventLog) {
  // The empty value comes first and must switch reports off. Both rounds raise an event, so the
  // single report expected below can only come from the second.
  for (const char *value : {"", "TETHRA-TEST"}) {
    ScopedVariable variable("TETHRA_EVENT_LOG", std::string(value));
    LoadEventLog();
    Raise(kEventLost, "LINKA   ", "- Lost link LINKA\n");
  }
  ASSERT_EQ(g_fake.eventLogReports.size(), 1u);
  EXPECT_EQ(g_fake.eventLogReports[0].source, "TETHRA-TEST");
  // Drops the report of the loop, so that the last check counts only what follows.
  g_fake.eventLogReports.clear();
  // Where the platform has no event log the variable is not read.
  g_platform.ReportToEventLog = nullptr;
  // Empties the source the loop left behind, since LoadEventLog now returns before it touches the
  // source.
  SetEventLogSource(nullptr);
  ScopedVariable variable("TETHRA_EVENT_LOG", std::string("TETHRA"));
  LoadEventLog();
  Raise(kEventLost, "LINKA   ", "- Lost link LINKA\n");
  EXPECT_TRUE(g_fake.eventLogReports.empty());
}

// Asks RealPlatform() itself, not the g_platform that the other tests use, and so needs no
// fixture.
TEST(RealEventLog, OnlyWindowsHasOne) {
#ifdef _WIN32
  EXPECT_NE(RealPlatform().ReportToEventLog, nullptr);
#else
  EXPECT_EQ(RealPlatform().ReportToEventLog, nullptr);
#endif
}

}  // namespace
