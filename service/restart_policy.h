// What the service does when tethra.exe has ended, by its exit status: the
// same as the systemd unit (Restart=on-failure, RestartPreventExitStatus=3).
#pragma once

#include <cstdint>

// How long the service waits before it starts tethra.exe again, in whole
// seconds.
constexpr std::uint32_t kRestartWaitSeconds = 30;

// The decision after tethra.exe has ended.
struct ExitDecision {
  bool startAgain;                // start tethra.exe again after the wait
  std::uint32_t serviceExitCode;  // otherwise the service stops with this code
};

// Status 3 (a negative /T or /W: starting again cannot help) and status 0
// stop the service, with the status as its service-specific exit code;
// every other status (1: a failed query, a restarter that has gone, help
// or a usage error; a crash) starts tethra.exe again.
ExitDecision DecideAfterExit(std::uint32_t status);
