/*
 * Maps an exit status to a stop carrying it, or a restart.
 */
#include "restart_policy.h"

ExitDecision DecideAfterExit(std::uint32_t status) {
  if (status == 0 || status == 3) return ExitDecision{false, status};
  return ExitDecision{true, 0};
}
