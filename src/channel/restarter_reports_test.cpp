// Tests of the restarter's end of the report channel: taken from its
// variable only when that names an open descriptor above the standard ones,
// the variable gone from the environment either way before any command
// starts, and the end kept from the commands the restarter starts.
#include "channel/restarter_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support/environment.h"
#include "test_support/tethra_fixture.h"

namespace {

class RestarterReports : public TethraTest {};

TEST_F(RestarterReports, TheEndIsTakenOnlyFromAnOpenDescriptorAboveTheStandardOnes) {
  const struct {
    const char *value;
    bool open;  // the descriptor is open in this process
    int taken;  // the end taken, or -1
  } cases[] = {
      {"0", true, -1},  {"1", true, -1},   {"2", true, -1},          {"3", true, 3},
      {"17", true, 17}, {"17", false, -1}, {"", true, -1},           {"x", true, -1},
      {"-5", true, -1}, {"3 ", true, -1},  {"1234567890", true, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    ForgetRestarterReports();
    ScopedVariable variable(kRestarterReportsVariable, std::string(c.value));
    g_fake.descriptorOpen = c.open;
    g_fake.written.clear();
    g_fake.keptFromCommands.clear();
    TakeRestarterReportEnd();
    // Gone from the environment that commands get, whatever it named.
    EXPECT_EQ(ReadEnvironmentText(kRestarterReportsVariable), "");
    ReportRefusedStartToMonitor("LINKA   ");
    EXPECT_EQ(g_fake.written.size(), c.taken >= 0 ? 8u : 0u);
    EXPECT_EQ(g_fake.keptFromCommands,
              c.taken >= 0 ? std::vector<int>{c.taken} : std::vector<int>{});
  }
  ForgetRestarterReports();
}

}  // namespace
