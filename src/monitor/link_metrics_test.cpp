#include "monitor/link_metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  EXPECT_EQ(g_fake.lastTemporaryPath, std::string(kMetricsPath) + ".4242.tmp");

  SetFakeStation("A", StationCode(kLinkInactive));
  Turn();
  const std::int64_t lostAt = g_fake.now;
  EXPECT_EQ(Value("tethra_checks_total"), "1");
  EXPECT_EQ(Value("tethra_link_active{link=\"A\"}"), "0");
  EXPECT_EQ(Value("tethra_link_active{link=\"B\"}"), "1");
  EXPECT_EQ(Value("tethra_link_losses_total{link=\"A\"}"), "1");
  EXPECT_EQ(Value("tethra_link_restart_requests_total{link=\"A\"}"), "1");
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

TEST_F(LinkMetricsTest, AWatchedLinkTheNodeNoLongerListsIsNotActive) {
  Start(kMetricsPath, {"A", "B"}, {"A", "B"});
  g_fakeNode.stations.erase(g_fakeNode.stations.begin() + 1);
  Turn();
  EXPECT_EQ(Value("tethra_link_active{link=\"A\"}"), "1");
  EXPECT_EQ(Value("tethra_link_active{link=\"B\"}"), "0");
}

TEST_F(LinkMetricsTest, OrderedModeNamesTheLinkKeptNowAndFollowsAFailover) {
  g_settings.orderedMode = true;
  Start(kMetricsPath, {"B", "A"}, {"A", "B"});
  WriteLinkMetrics(list_, g_currentIndex);
  EXPECT_NE(File().find("mode=\"ordered\""), std::string::npos);
  EXPECT_EQ(Value("tethra_ordered_current_link{link=\"A\"}"), "1");
  g_orderedPhase = 0;
  SetFakeStation("A", StationCode(kLinkInactive));
  int turns = 0;
  while (g_currentIndex == 0 && turns < 20) {
    Turn();
    ++turns;
  }
  ASSERT_EQ(g_currentIndex, 1);
  EXPECT_EQ(Value("tethra_ordered_current_link{link=\"B\"}"), "1");
  EXPECT_EQ(Value("tethra_ordered_current_link{link=\"A\"}"), "");
  EXPECT_EQ(Value("tethra_link_losses_total{link=\"A\"}"), "3");
  EXPECT_EQ(Value("tethra_link_restart_requests_total{link=\"A\"}"), "2");
  EXPECT_EQ(Value("tethra_link_active{link=\"A\"}"), "0");
  EXPECT_EQ(Value("tethra_checks_total"), std::to_string(turns));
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

TEST_F(LinkMetricsTest, TheCycleWritesAfterTheFirstQueryAndAfterEveryCheck) {
  Start(kMetricsPath, {"A"}, {"A"});
  // The second query fails and ends the monitor: one write before it.
  g_fakeNode.running = false;
  const CheckEvents events =
      Observe([this] { RunMonitorCycle(std::exchange(list_, nullptr), kTestWriteEnd); });
  EXPECT_EQ(events.status, 1);
  ASSERT_EQ(g_fake.replacedFiles.size(), 1u);
  EXPECT_EQ(Value("tethra_checks_total"), "0");
}

}  // namespace
