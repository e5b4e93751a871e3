#include "metrics/metrics_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/link_name.h"

namespace {

// Brings a short name to the form that the function reads: "A" gets seven blanks behind it. A name
// longer than 8 bytes would be cut.
std::string LabelValueOf(const std::string &name) {
  std::string padded = name;
  padded.resize(8, ' ');
  std::string text;
  AppendLinkLabelValue(padded.c_str(), &text);
  return text;
}

TEST(MetricsText, LinkNamesAreEscapedAndEveryByteStaysItsOwn) {
  struct Case {
    // A std::string, because one of the names holds a null byte that a plain C string would end
    // at.
    std::string name;
    std::string label;
  };
  // The expected labels are spelled as UTF-8 bytes: a carriage return, 0x0D, is U+240D and so E2
  // 90 8D. Literals are split after such bytes because a B or C right behind "\x80" would be read
  // as one more hex digit.
  const std::vector<Case> cases = {
      {"LINKA", "LINKA"},
      {"A B", "A B"},  // blanks inside stay; padding goes
      {"A\"B\\C", "A\\\"B\\\\C"},
      {"A\nB", "A\\nB"},
      {std::string("A\0B", 3),
       "A\xE2\x90\x80"
       "B"},  // U+2400
      {"A\rB\tC",
       "A\xE2\x90\x8D"
       "B\xE2\x90\x89"
       "C"},
      {"A\x7F", "A\xE2\x90\xA1"},
      {"\xC1\xFF", "\xC3\x81\xC3\xBF"},              // Latin-1, never a broken UTF-8 sequence
      {"\xE2\x90\x80", "\xC3\xA2\xC2\x90\xC2\x80"},  // not taken for U+2400 itself
      {"", "\xE2\x90\xA0"},                          // blanks alone: U+2420, never an empty label
      {" ", "\xE2\x90\xA0"},
      {" A", " A"},
      {"ABCDEFGH", "ABCDEFGH"},
  };
  for (const Case &c : cases) EXPECT_EQ(LabelValueOf(c.name), c.label) << c.name;
}

TEST(MetricsText, ShowsEveryFamilyOnce) {
  const LinkMetrics links[] = {
      {"LINKA   ", kLinkActive, 0, 0, 1'800'000'000, 0, 1},
      {"B\"Q     ", kLinkNotListed, 3, 7, 1'800'000'042, 2, 2, 1'800'000'030},
      // Named, but not defined by the node at the start: outside the order.
      {"GONE    ", kLinkNotListed, 0, 0, 1'800'000'000},
  };
  MetricsSnapshot snapshot;
  snapshot.version = "1.8";
  snapshot.startSeconds = 1'800'000'000;
  snapshot.checkMilliseconds = 1'800'000'061'005;
  snapshot.checks = 12;
  snapshot.checkInterval = 5;
  snapshot.node = NodeAnswer::kAnswered;
  snapshot.queryMilliseconds = 2'250;
  snapshot.links = links;
  snapshot.linkCount = 3;
  std::string text = "left over";
  FormatMetrics(snapshot, &text);
  EXPECT_EQ(text,
            "# HELP tethra_info TETHRA's version and mode; always 1.\n"
            "# TYPE tethra_info gauge\n"
            "tethra_info{version=\"1.8\",mode=\"normal\"} 1\n"
            "# HELP tethra_start_time_seconds When the monitor started, in Unix time.\n"
            "# TYPE tethra_start_time_seconds gauge\n"
            "tethra_start_time_seconds 1800000000\n"
            "# HELP tethra_last_check_time_seconds When the check that wrote this file was "
            "made, in Unix time.\n"
            "# TYPE tethra_last_check_time_seconds gauge\n"
            "tethra_last_check_time_seconds 1800000061.005\n"
            "# HELP tethra_checks_total Checks of the links made since the monitor started.\n"
            "# TYPE tethra_checks_total counter\n"
            "tethra_checks_total 12\n"
            "# HELP tethra_check_interval_seconds Seconds between two checks (/T).\n"
            "# TYPE tethra_check_interval_seconds gauge\n"
            "tethra_check_interval_seconds 5\n"
            "# HELP tethra_node_up Whether the node answered TETHRA's last query.\n"
            "# TYPE tethra_node_up gauge\n"
            "tethra_node_up 1\n"
            "# HELP tethra_last_query_duration_seconds How long TETHRA's last query of the node "
            "took.\n"
            "# TYPE tethra_last_query_duration_seconds gauge\n"
            "tethra_last_query_duration_seconds 2.250\n"
            "# HELP tethra_link_active Whether the node reported the watched link active.\n"
            "# TYPE tethra_link_active gauge\n"
            "tethra_link_active{link=\"LINKA\"} 1\n"
            "tethra_link_active{link=\"B\\\"Q\"} 0\n"
            "tethra_link_active{link=\"GONE\"} 0\n"
            "# HELP tethra_link_state The watched link's state as the node reported it; 1 for "
            "the state it is in.\n"
            "# TYPE tethra_link_state gauge\n"
            "tethra_link_state{link=\"LINKA\",state=\"inactive\"} 0\n"
            "tethra_link_state{link=\"LINKA\",state=\"pending_activation\"} 0\n"
            "tethra_link_state{link=\"LINKA\",state=\"active\"} 1\n"
            "tethra_link_state{link=\"LINKA\",state=\"pending_deactivation\"} 0\n"
            "tethra_link_state{link=\"LINKA\",state=\"not_listed\"} 0\n"
            "tethra_link_state{link=\"B\\\"Q\",state=\"inactive\"} 0\n"
            "tethra_link_state{link=\"B\\\"Q\",state=\"pending_activation\"} 0\n"
            "tethra_link_state{link=\"B\\\"Q\",state=\"active\"} 0\n"
            "tethra_link_state{link=\"B\\\"Q\",state=\"pending_deactivation\"} 0\n"
            "tethra_link_state{link=\"B\\\"Q\",state=\"not_listed\"} 1\n"
            "tethra_link_state{link=\"GONE\",state=\"inactive\"} 0\n"
            "tethra_link_state{link=\"GONE\",state=\"pending_activation\"} 0\n"
            "tethra_link_state{link=\"GONE\",state=\"active\"} 0\n"
            "tethra_link_state{link=\"GONE\",state=\"pending_deactivation\"} 0\n"
            "tethra_link_state{link=\"GONE\",state=\"not_listed\"} 1\n"
            "# HELP tethra_link_losses_total Times TETHRA reported the link lost, once for each "
            "outage.\n"
            "# TYPE tethra_link_losses_total counter\n"
            "tethra_link_losses_total{link=\"LINKA\"} 0\n"
            "tethra_link_losses_total{link=\"B\\\"Q\"} 3\n"
            "tethra_link_losses_total{link=\"GONE\"} 0\n"
            "# HELP tethra_link_restart_requests_total Restarts of the link that TETHRA asked "
            "for.\n"
            "# TYPE tethra_link_restart_requests_total counter\n"
            "tethra_link_restart_requests_total{link=\"LINKA\"} 0\n"
            "tethra_link_restart_requests_total{link=\"B\\\"Q\"} 7\n"
            "tethra_link_restart_requests_total{link=\"GONE\"} 0\n"
            "# HELP tethra_link_restarts_refused_total Starts of the link that the node refused "
            "TETHRA's restarter.\n"
            "# TYPE tethra_link_restarts_refused_total counter\n"
            "tethra_link_restarts_refused_total{link=\"LINKA\"} 0\n"
            "tethra_link_restarts_refused_total{link=\"B\\\"Q\"} 2\n"
            "tethra_link_restarts_refused_total{link=\"GONE\"} 0\n"
            "# HELP tethra_link_last_change_time_seconds When TETHRA last reported the link "
            "lost or reconnected, in Unix time; its start before.\n"
            "# TYPE tethra_link_last_change_time_seconds gauge\n"
            "tethra_link_last_change_time_seconds{link=\"LINKA\"} 1800000000\n"
            "tethra_link_last_change_time_seconds{link=\"B\\\"Q\"} 1800000042\n"
            "tethra_link_last_change_time_seconds{link=\"GONE\"} 1800000000\n"
            // Only for a link lost at least once.
            "# HELP tethra_link_last_loss_time_seconds When TETHRA last reported the link lost, "
            "in Unix time; absent before.\n"
            "# TYPE tethra_link_last_loss_time_seconds gauge\n"
            "tethra_link_last_loss_time_seconds{link=\"B\\\"Q\"} 1800000030\n");

  // Ordered mode names the mode and, in families of its own, which link it
  // keeps now (every watched link, 0 or 1) and each link's place; a name
  // outside the order is in neither.
  snapshot.orderedMode = true;
  snapshot.currentLink = 1;
  FormatMetrics(snapshot, &text);
  EXPECT_NE(text.find("tethra_info{version=\"1.8\",mode=\"ordered\"} 1\n"), std::string::npos);
  const std::string tail =
      "# HELP tethra_ordered_current_link Whether ordered mode keeps the link now (1) or holds "
      "it in reserve (0).\n"
      "# TYPE tethra_ordered_current_link gauge\n"
      "tethra_ordered_current_link{link=\"LINKA\"} 0\n"
      "tethra_ordered_current_link{link=\"B\\\"Q\"} 1\n"
      "# HELP tethra_ordered_link_position The link's place in ordered mode's order, from 1.\n"
      "# TYPE tethra_ordered_link_position gauge\n"
      "tethra_ordered_link_position{link=\"LINKA\"} 1\n"
      "tethra_ordered_link_position{link=\"B\\\"Q\"} 2\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  // Before the node was first asked: no answer and no duration; the node's
  // families come back once it was.
  snapshot.node = NodeAnswer::kNotAskedYet;
  FormatMetrics(snapshot, &text);
  EXPECT_EQ(text.find("tethra_node_up"), std::string::npos);
  EXPECT_EQ(text.find("tethra_last_query_duration_seconds"), std::string::npos);
  snapshot.node = NodeAnswer::kNotAnswered;
  FormatMetrics(snapshot, &text);
  EXPECT_NE(text.find("\ntethra_node_up 0\n"), std::string::npos);
}

// Whole seconds keep their three decimals, and times below one second keep the 0 before the point.
// The value -1 checks that the sign survives when the whole seconds are 0.
TEST(MetricsText, CheckTimeKeepsItsMilliseconds) {
  struct Case {
    std::int64_t milliseconds;
    const char *shown;
  };
  const Case cases[] = {{1'800'000'000'000, "1800000000.000"},
                        {1'800'000'000'999, "1800000000.999"},
                        {5, "0.005"},
                        {-1, "-0.001"},
                        {-1'500, "-1.500"}};
  for (const Case &c : cases) {
    // A default snapshot is enough, since the time of the check is written whatever the node, the
    // links or the mode.
    MetricsSnapshot snapshot;
    snapshot.checkMilliseconds = c.milliseconds;
    std::string text;
    FormatMetrics(snapshot, &text);
    // The blank before the number and the line feed after it fix both ends, so that a longer
    // number cannot match.
    EXPECT_NE(text.find(std::string("\ntethra_last_check_time_seconds ") + c.shown + "\n"),
              std::string::npos)
        << c.milliseconds;
  }
}

}  // namespace
