#include "metrics/metrics_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string LabelValueOf(const std::string &name) {
  std::string padded = name;
  padded.resize(8, ' ');
  std::string text;
  AppendLinkLabelValue(padded.c_str(), &text);
  return text;
}

TEST(MetricsText, LinkNamesAreEscapedAndEveryByteStaysItsOwn) {
  struct Case {
    std::string name;
    std::string label;
  };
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
      {"", ""},
      {"ABCDEFGH", "ABCDEFGH"},
  };
  for (const Case &c : cases) EXPECT_EQ(LabelValueOf(c.name), c.label) << c.name;
}

TEST(MetricsText, ShowsEveryFamilyOnce) {
  const LinkMetrics links[] = {
      {"LINKA   ", true, 0, 0, 1'800'000'000},
      {"B\"Q     ", false, 3, 7, 1'800'000'042},
  };
  MetricsSnapshot snapshot;
  snapshot.version = "1.8";
  snapshot.startSeconds = 1'800'000'000;
  snapshot.checkMilliseconds = 1'800'000'061'005;
  snapshot.checks = 12;
  snapshot.checkInterval = 5;
  snapshot.links = links;
  snapshot.linkCount = 2;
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
            "# HELP tethra_link_active Whether the node reported the watched link active.\n"
            "# TYPE tethra_link_active gauge\n"
            "tethra_link_active{link=\"LINKA\"} 1\n"
            "tethra_link_active{link=\"B\\\"Q\"} 0\n"
            "# HELP tethra_link_losses_total Times TETHRA reported the link lost.\n"
            "# TYPE tethra_link_losses_total counter\n"
            "tethra_link_losses_total{link=\"LINKA\"} 0\n"
            "tethra_link_losses_total{link=\"B\\\"Q\"} 3\n"
            "# HELP tethra_link_restart_requests_total Restarts of the link that TETHRA asked "
            "for.\n"
            "# TYPE tethra_link_restart_requests_total counter\n"
            "tethra_link_restart_requests_total{link=\"LINKA\"} 0\n"
            "tethra_link_restart_requests_total{link=\"B\\\"Q\"} 7\n"
            "# HELP tethra_link_last_change_time_seconds When TETHRA last reported the link "
            "lost or reconnected, in Unix time; its start before.\n"
            "# TYPE tethra_link_last_change_time_seconds gauge\n"
            "tethra_link_last_change_time_seconds{link=\"LINKA\"} 1800000000\n"
            "tethra_link_last_change_time_seconds{link=\"B\\\"Q\"} 1800000042\n");

  // Ordered mode names the mode and, as a family of its own, the link kept now.
  snapshot.orderedMode = true;
  snapshot.currentLink = 1;
  FormatMetrics(snapshot, &text);
  EXPECT_NE(text.find("tethra_info{version=\"1.8\",mode=\"ordered\"} 1\n"), std::string::npos);
  const std::string tail =
      "# HELP tethra_ordered_current_link The link that ordered mode keeps now.\n"
      "# TYPE tethra_ordered_current_link gauge\n"
      "tethra_ordered_current_link{link=\"B\\\"Q\"} 1\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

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
    MetricsSnapshot snapshot;
    snapshot.checkMilliseconds = c.milliseconds;
    std::string text;
    FormatMetrics(snapshot, &text);
    EXPECT_NE(text.find(std::string("\ntethra_last_check_time_seconds ") + c.shown + "\n"),
              std::string::npos)
        << c.milliseconds;
  }
}

}  // namespace
