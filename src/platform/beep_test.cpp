// Tests of the real beep: never a byte on standard output, no descriptor left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/restart_channel.h"
#include "platform/platform.h"
#include "restarter/restarter.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

#include "test_support/real_channel_fixture.h"

namespace {

TEST(RealPlatform, BeepNeverWritesOnStandardOutput) {
  g_platform = RealPlatform();
  testing::internal::CaptureStdout();
  g_platform.Beep(500, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

#ifndef _WIN32
TEST(RealPlatform, BeepsOnATerminalLeaveNoDescriptorOpen) {
  // In a child that leads a session of its own with a pseudo-terminal as its
  // controlling terminal, so the bell has a terminal to ring on: the lowest
  // free descriptor is the same after many beeps as before.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
    const int terminal = open(ptsname(master), O_RDWR);  // becomes the controlling terminal
    if (terminal < 0) _exit(2);
    g_platform = RealPlatform();
    const int before = dup(master);
    close(before);
    for (int i = 0; i < 100; ++i) g_platform.Beep(500, 0);
    const int after = dup(master);
    _exit(after == before ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
