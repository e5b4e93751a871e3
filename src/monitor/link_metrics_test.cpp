#include "monitor/link_metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/restarter_reports.h"
#include "common/settings.h"
#include "metrics/metrics_file.h"
#include "monitor/monitor_cycle.h"
#include "monitor/ordered_mode.h"
#include "monitor/watched_links.h"
#include "test_support/environment.h"
#include "test_support/fake_node.h"
#include "test_support/monitor_helpers.h"

namespace {

constexpr char kMetricsPath[] = "/var/lib/tethra/tethra.prom";

// The cycle on the fake node, turn by turn, with the metrics file asked for.
class LinkMetricsTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    g_settings.checkInterval = 1;
    g_settings.restartWait = 1;
  }

  void TearDown() override {
    FreeLinkList(list_);
    list_ = nullptr;
    SetMetricsFile(nullptr);
    ForgetRestarterReports();
    MonitorTest::TearDown();
  }

  // Starts the metrics with TETHRA_METRICS_FILE set to `path`, defines the
  // node's links (all active) and watches `watched`, as selection leaves
  // them after the first query.
  void Start(const char *path, const std::vector<std::string> &stations,
             const std::vector<std::string> &watched) {
    {
      ScopedVariable variable("TETHRA_METRICS_FILE",
                              path != nullptr ? std::optional<std::string>(path) : std::nullopt);
      StartLinkMetrics();
    }
    for (const std::string &name : stations)
      g_fakeNode.stations.push_back({name, StationCode(kLinkActive)});
    for (const std::string &name : watched) AddWatched(name, kLinkActive);
    list_ = QueryLinks();
    ASSERT_NE(list_, nullptr);
  }

  void Turn() {
    Observe([this] { list_ = RunMonitorTurn(std::exchange(list_, nullptr), kTestWriteEnd); });
  }

  // The file as the last successful write left it.
  std::string File() const {
    if (g_fake.replacedFiles.empty()) return "";
    EXPECT_EQ(g_fake.replacedFiles.back().first, kMetricsPath);
    return g_fake.replacedFiles.back().second;
  }

  // The sample line of `series` in the last file, without its value; "" when absent.
  std::string Value(const std::string &series) const {
    const std::string text = File();
    const std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return "";
    const std::size_t start = at + series.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
  }

  LinkRecord *list_ = nullptr;
};

TEST_F(LinkMetricsTest, UnsetOrEmptyWritesNothing) {
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    Start(value, {"A"}, {"A"});
    WriteLinkMetrics(list_, -1);
    SetFakeStation("A", StationCode(kLinkInactive));
    Turn();
    Turn();
    EXPECT_EQ(g_fake.fileWrites, 0);
    FreeLinkList(std::exchange(list_, nullptr));
    g_fakeNode.stations.clear();
    ResetWatchedLinks();
  }
}

TEST_F(LinkMetricsTest, FollowsALossAndTheReconnection) {
  const std::int64_t start = g_fake.now;
  Start(kMetricsPath, {"B", "A"}, {"A", "B"});
  WriteLinkMetrics(list_, -1);
  EXPECT_EQ(Value("tethra_checks_total"), "0");
  EXPECT_EQ(Value("tethra_start_time_seconds"), std::to_string(start));
  EXPECT_EQ(Value("tethra_check_interval_seconds"), "1");
  EXPECT_EQ(Value("tethra_link_active{link=\"A\"}"), "1");
  EXPECT_EQ(Value("tethra_link_last_change_time_seconds{link=\"A\"}"), std::to_string(start));
  EXPECT_EQ(Value("tethra_link_state{link=\"A\",state=\"active\"}"), "1");
  // Written beside the file under a name that no collector reads, under the
  // lock of the file beside it.
  EXPECT_EQ(g_fake.lastTemporaryPath, std::string(kMetricsPath) + ".tmp");
  EXPECT_EQ(g_fake.lockedPaths.back(), std::string(kMetricsPath) + ".lock");

  SetFakeStation("A", StationCode(kLinkInactive));
  Turn();
  const std::int64_t lostAt = g_fake.now;
  EXPECT_EQ(Value("tethra_checks_total"), "1");
  EXPECT_EQ(Value("tethra_link_active{link=\"A\"}"), "0");
  EXPECT_EQ(Value("tethra_link_state{link=\"A\",state=\"inactive\"}"), "1");
  EXPECT_EQ(Value("tethra_link_state{link=\"A\",state=\"active\"}"), "0");
  EXPECT_EQ(Value("tethra_link_active{link=\"B\"}"), "1");
  EXPECT_EQ(Value("tethra_link_losses_total{link=\"A\"}"), "1");
  EXPECT_EQ(Value("tethra_link_restart_requests_total{link=\"A\"}"), "1");
  EXPECT_EQ(Value("tethra_node_up"), "1");
  EXPECT_EQ(Value("tethra_link_last_change_time_seconds{link=\"A\"}"), std::to_string(lostAt));
  EXPECT_EQ(Value("tethra_last_check_time_seconds"), std::to_string(lostAt) + ".000");
  EXPECT_EQ(Value("tethra_link_losses_total{link=\"B\"}"), "0");

  Turn();  // still down: a second request once the restart ratio is reached
  Turn();
  ASSERT_EQ(DecodeRequests(g_fake.written).size(), 2u);
  SetFakeStation("A", StationCode(kLinkActive));
  Turn();
  EXPECT_EQ(Value("tethra_checks_total"), "4");
  EXPECT_EQ(Value("tethra_link_active{link=\"A\"}"), "1");
  EXPECT_EQ(Value("tethra_link_losses_total{link=\"A\"}"), "1");
  EXPECT_EQ(Value("tethra_link_restart_requests_total{link=\"A\"}"), "2");
  EXPECT_EQ(Value("tethra_link_last_change_time_seconds{link=\"A\"}"), std::to_string(g_fake.now));
  EXPECT_EQ(g_fake.fileWrites, 5);
  EXPECT_EQ(File().find("tethra_ordered_current_link"), std::string::npos);
}

TEST_F(LinkMetricsTest, ALinkWatchedTwiceIsOneSeriesCountedOncePerCheck) {
  Start(kMetricsPath, {"A"}, {"A", "A"});
  SetFakeStation("A", StationCode(kLinkInactive));
  Turn();
  const std::string text = File();
  std::size_t series = 0;
  for (std::size_t at = text.find("tethra_link_active{"); at != std::string::npos;
       at = text.find("tethra_link_active{", at + 1))
    ++series;
  EXPECT_EQ(series, 1u);
  EXPECT_EQ(Value("tethra_link_losses_total{link=\"A\"}"), "1");
  EXPECT_EQ(Value("tethra_link_restart_requests_total{link=\"A\"}"), "1");
}

TEST_F(LinkMetricsTest, EachLinkTakesTheStateOfItsFirstRecordOrIsNotListed) {
  // A listed twice (inactive first, then active, in list order) takes the
  // first record's state, as the checks do; B, active and then gone from
  // the node's list, is not active and not listed; C is pending.
  Start(kMetricsPath, {"A", "B", "C"}, {"A", "B", "C"});
  WriteLinkMetrics(list_, -1);
  const LinkList later =
      MakeLinkList({{"C", kLinkPendingActivation}, {"A", kLinkInactive}, {"A", kLinkActive}});
  WriteLinkMetrics(later.get(), -1);
  struct Expected {
    const char *link;
    const char *state;
    const char *active;
  } expected[] = {
      {"A", "inactive", "0"}, {"B", "not_listed", "0"}, {"C", "pending_activation", "0"}};
  for (const Expected &e : expected) {
    EXPECT_EQ(Value(std::string("tethra_link_active{link=\"") + e.link + "\"}"), e.active)
        << e.link;
    for (const char *state :
         {"inactive", "pending_activation", "active", "pending_deactivation", "not_listed"})
      EXPECT_EQ(
          Value(std::string("tethra_link_state{link=\"") + e.link + "\",state=\"" + state + "\"}"),
          std::string(state) == e.state ? "1" : "0")
          << e.link << " " << state;
  }
}

TEST_F(LinkMetricsTest, OrderedModeShowsEveryLinksPlaceAndWhichItKeepsThroughAFailover) {
  g_settings.orderedMode = true;
  Start(kMetricsPath, {"B", "A"}, {"A", "B"});
  WriteLinkMetrics(list_, g_currentIndex);
  EXPECT_NE(File().find("mode=\"ordered\""), std::string::npos);
  EXPECT_EQ(Value("tethra_ordered_current_link{link=\"A\"}"), "1");
  EXPECT_EQ(Value("tethra_ordered_current_link{link=\"B\"}"), "0");
  EXPECT_EQ(Value("tethra_ordered_link_position{link=\"A\"}"), "1");
  EXPECT_EQ(Value("tethra_ordered_link_position{link=\"B\"}"), "2");
  g_orderedPhase = 0;
  SetFakeStation("A", StationCode(kLinkInactive));
  int turns = 0;
  while (g_currentIndex == 0 && turns < 20) {
    Turn();
    ++turns;
  }
  ASSERT_EQ(g_currentIndex, 1);
  EXPECT_EQ(Value("tethra_ordered_current_link{link=\"B\"}"), "1");
  EXPECT_EQ(Value("tethra_ordered_current_link{link=\"A\"}"), "0");
  // One outage, though its loss line came at every check of the first stage.
  EXPECT_EQ(Value("tethra_link_losses_total{link=\"A\"}"), "1");
  EXPECT_EQ(Value("tethra_link_restart_requests_total{link=\"A\"}"), "2");
  EXPECT_EQ(Value("tethra_link_active{link=\"A\"}"), "0");
  EXPECT_EQ(Value("tethra_checks_total"), std::to_string(turns));
  // A back and lost again: a second outage once it was found active.
  SetFakeStation("A", StationCode(kLinkActive));
  Turn();
  SetFakeStation("B", StationCode(kLinkInactive));
  SetFakeStation("A", StationCode(kLinkInactive));
  Turn();
  Turn();
  EXPECT_EQ(Value("tethra_link_losses_total{link=\"A\"}"), "2");
}

TEST_F(LinkMetricsTest, RefusedStartsThatTheRestarterReportsAreCountedPerLink) {
  Start(kMetricsPath, {"A", "B"}, {"A", "B"});
  OpenRestarterReports();
  // Two refusals of A, one of a name not watched, and half of one of B.
  g_fake.reports = std::string("A       ") + "Z       " + "A       " + "B   ";
  Turn();
  EXPECT_EQ(Value("tethra_link_restarts_refused_total{link=\"A\"}"), "2");
  EXPECT_EQ(Value("tethra_link_restarts_refused_total{link=\"B\"}"), "0");
  EXPECT_EQ(File().find("link=\"Z\""), std::string::npos);
  // The rest of B's comes with the next check.
  g_fake.reports = "    ";
  Turn();
  EXPECT_EQ(Value("tethra_link_restarts_refused_total{link=\"B\"}"), "1");
}

TEST_F(LinkMetricsTest, AnotherTethraWritingTheFileIsToldOnceAndTheFileTakenOverWhenItEnds) {
  Start(kMetricsPath, {"A"}, {"A"});
  g_fake.fileLock = kLockTaken;
  ::testing::internal::CaptureStderr();
  Turn();
  Turn();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("TETHRA does not write the metrics file ") + kMetricsPath +
                ": another TETHRA writes it\n");
  EXPECT_EQ(g_fake.fileWrites, 0);
  // The checks go on meanwhile.
  SetFakeStation("A", StationCode(kLinkInactive));
  Turn();
  EXPECT_FALSE(g_fake.written.empty());
  g_fake.fileLock = kLockHeld;
  ::testing::internal::CaptureStderr();
  Turn();
  Turn();
  // Said once, at the first write of its own, not at every one after.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("TETHRA writes the metrics file ") + kMetricsPath +
                " now: the other TETHRA has ended\n");
  EXPECT_EQ(Value("tethra_checks_total"), "5");
  EXPECT_EQ(Value("tethra_link_losses_total{link=\"A\"}"), "1");
}

TEST_F(LinkMetricsTest, AClockSetBackDuringAQueryGivesNoNegativeDuration) {
  Start(kMetricsPath, {"A"}, {"A"});
  // The calendar set back a minute while the node answers the query.
  static bool setBack;
  setBack = false;
  g_fakeNode.afterCall = [](std::size_t, unsigned char *) {
    if (!std::exchange(setBack, true)) g_fake.now -= 60;
  };
  Turn();
  ASSERT_TRUE(setBack);
  EXPECT_EQ(Value("tethra_last_query_duration_seconds"), "0.000");
  EXPECT_EQ(Value("tethra_checks_total"), "1");
}

TEST_F(LinkMetricsTest, AFailedWriteIsToldOnceAndTheChecksGoOn) {
  Start(kMetricsPath, {"A"}, {"A"});
  g_fake.replaceFailure = "No such file or directory";
  ::testing::internal::CaptureStderr();
  Turn();
  SetFakeStation("A", StationCode(kLinkInactive));
  Turn();
  Turn();
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, std::string("TETHRA cannot write the metrics file ") + kMetricsPath +
                      ": No such file or directory\n");
  EXPECT_EQ(g_fake.fileWrites, 3);
  // The checks went on: the loss was seen and a restart asked for.
  EXPECT_FALSE(g_fake.written.empty());

  g_fake.replaceFailure.clear();
  ::testing::internal::CaptureStderr();
  Turn();
  Turn();
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, std::string("TETHRA writes the metrics file ") + kMetricsPath + " again\n");
  EXPECT_EQ(Value("tethra_checks_total"), "5");
  EXPECT_EQ(Value("tethra_link_losses_total{link=\"A\"}"), "1");

  // A new run of failures is told again.
  g_fake.replaceFailure = "No space left on device";
  ::testing::internal::CaptureStderr();
  Turn();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("TETHRA cannot write the metrics file ") + kMetricsPath +
                ": No space left on device\n");
}

TEST_F(LinkMetricsTest, TheCycleWritesAfterEveryCheckAndOnceMoreWhenItEndsOnItsOwn) {
  Start(kMetricsPath, {"A"}, {"A"});
  // The second query fails and ends the monitor: one write before it, and
  // the last one that says the node did not answer.
  g_fakeNode.running = false;
  const CheckEvents events =
      Observe([this] { RunMonitorCycle(std::exchange(list_, nullptr), kTestWriteEnd); });
  EXPECT_EQ(events.status, 1);
  ASSERT_EQ(g_fake.replacedFiles.size(), 2u);
  EXPECT_NE(g_fake.replacedFiles[0].second.find("\ntethra_checks_total 0\n"), std::string::npos);
  EXPECT_EQ(Value("tethra_checks_total"), "0");
  EXPECT_EQ(Value("tethra_node_up"), "0");
  // What the last check saw of the links stays.
  EXPECT_EQ(Value("tethra_link_active{link=\"A\"}"), "1");
}

TEST_F(LinkMetricsTest, ANamedLinkTheNodeDoesNotDefineStaysInTheFileNotListed) {
  // X, named twice, and Y are not defined at the start; in ordered mode the
  // selection drops them, and the file shows them all the same, once each,
  // as names the node does not list, outside ordered mode's order.
  g_settings.orderedMode = true;
  {
    ScopedVariable variable("TETHRA_METRICS_FILE", std::string(kMetricsPath));
    StartLinkMetrics();
  }
  const std::int64_t start = g_fake.now;
  for (const char *name : {"A", "X", "B", "X", "Y"})
    ASSERT_TRUE(AppendWatchedName(PaddedName(name).c_str()));
  for (const char *name : {"A", "B"})
    g_fakeNode.stations.push_back({name, StationCode(kLinkActive)});
  WriteMetricsBeforeTheFirstQuery();
  EXPECT_EQ(File().find("{link="), std::string::npos);
  list_ = QueryLinks();
  ASSERT_NE(list_, nullptr);
  const CheckEvents selected = Observe([this] { SelectWatchedLinks(list_); });
  EXPECT_NE(selected.out.find("Link X        is not defined\n"), std::string::npos);
  ASSERT_EQ(g_watchedCount, 2);
  WriteLinkMetrics(list_, 0);
  for (const char *name : {"X", "Y"}) {
    const std::string link = std::string("{link=\"") + name + "\"";
    EXPECT_EQ(Value("tethra_link_active" + link + "}"), "0") << name;
    EXPECT_EQ(Value("tethra_link_state" + link + ",state=\"not_listed\"}"), "1") << name;
    EXPECT_EQ(Value("tethra_link_state" + link + ",state=\"inactive\"}"), "0") << name;
    EXPECT_EQ(Value("tethra_link_losses_total" + link + "}"), "0") << name;
    EXPECT_EQ(Value("tethra_link_last_change_time_seconds" + link + "}"), std::to_string(start));
    EXPECT_EQ(Value("tethra_ordered_current_link" + link + "}"), "") << name;
    EXPECT_EQ(Value("tethra_ordered_link_position" + link + "}"), "") << name;
  }
  const std::string text = File();
  std::size_t shown = 0;
  for (std::size_t at = text.find("tethra_link_active{link=\"X\"}"); at != std::string::npos;
       at = text.find("tethra_link_active{link=\"X\"}", at + 1))
    ++shown;
  EXPECT_EQ(shown, 1u);
  EXPECT_EQ(Value("tethra_ordered_link_position{link=\"B\"}"), "2");
  EXPECT_EQ(Value("tethra_ordered_current_link{link=\"A\"}"), "1");
  // Still there at the checks and at the last write.
  Turn();
  EXPECT_EQ(Value("tethra_link_state{link=\"Y\",state=\"not_listed\"}"), "1");
  WriteLastMetrics();
  EXPECT_EQ(Value("tethra_link_active{link=\"Y\"}"), "0");
}

TEST_F(LinkMetricsTest, TheLastLossTimeIsWhenTheLastOutageBegan) {
  Start(kMetricsPath, {"A", "B"}, {"A", "B"});
  WriteLinkMetrics(list_, -1);
  EXPECT_EQ(File().find("tethra_link_last_loss_time_seconds{"), std::string::npos);
  SetFakeStation("A", StationCode(kLinkInactive));
  Turn();
  const std::int64_t firstLoss = g_fake.now;
  Turn();  // the same outage: its time stays
  EXPECT_EQ(Value("tethra_link_last_loss_time_seconds{link=\"A\"}"), std::to_string(firstLoss));
  EXPECT_EQ(Value("tethra_link_last_loss_time_seconds{link=\"B\"}"), "");
  SetFakeStation("A", StationCode(kLinkActive));
  Turn();
  EXPECT_EQ(Value("tethra_link_last_loss_time_seconds{link=\"A\"}"), std::to_string(firstLoss));
  SetFakeStation("A", StationCode(kLinkInactive));
  Turn();
  EXPECT_GT(g_fake.now, firstLoss);
  EXPECT_EQ(Value("tethra_link_last_loss_time_seconds{link=\"A\"}"), std::to_string(g_fake.now));
}

TEST_F(LinkMetricsTest, BeforeTheLinksAreChosenTheFileSaysWhatIsKnownOfTheNode) {
  {
    ScopedVariable variable("TETHRA_METRICS_FILE", std::string(kMetricsPath));
    StartLinkMetrics();
  }
  WriteMetricsBeforeTheFirstQuery();
  EXPECT_EQ(Value("tethra_checks_total"), "0");
  EXPECT_EQ(File().find("tethra_node_up"), std::string::npos);
  EXPECT_EQ(File().find("{link="), std::string::npos);
  // An attempt of the first query that the node did not answer is written;
  // one that it answered leaves the file to the cycle's first write.
  CountFirstQueryAttempt(false, 1500);
  EXPECT_EQ(Value("tethra_node_up"), "0");
  EXPECT_EQ(Value("tethra_last_query_duration_seconds"), "1.500");
  EXPECT_EQ(File().find("{link="), std::string::npos);
  EXPECT_EQ(g_fake.fileWrites, 2);
  CountFirstQueryAttempt(true, 20);
  EXPECT_EQ(g_fake.fileWrites, 2);
}

}  // namespace
