#include "restart_policy.h"

#include <gtest/gtest.h>

namespace {

TEST(RestartPolicy, StartsAgainUnlessTheStatusSaysItCannotHelp) {
  const struct {
    std::uint32_t status;
    bool startAgain;
    std::uint32_t serviceExitCode;
  } cases[] = {
      {1, true, 0},   // failed query, restarter gone, help, usage error
      {3, false, 3},  // a negative /T or /W
      {0, false, 0},  // ended by itself without a failure
      {2, true, 0},           {0xC0000005u, true, 0},  // a crash
      {0xFFFFFFFFu, true, 0},                          // ended from outside
  };
  for (const auto &c : cases) {
    const ExitDecision decision = DecideAfterExit(c.status);
    EXPECT_EQ(decision.startAgain, c.startAgain) << c.status;
    EXPECT_EQ(decision.serviceExitCode, c.serviceExitCode) << c.status;
  }
}

}  // namespace
