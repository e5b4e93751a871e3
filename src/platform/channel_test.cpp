// Tests of the real restart channel as the operating system gives it.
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

TEST_F(RealChannel, CarriesTheGoAheadAndRequestsByteForByte) {
  g_restarterStarted = false;  // no restarter to ask after; requests are not written
  SendGoAhead(writeEnd, 30.0);
  SendStartWord(writeEnd, 3);
  std::vector<unsigned char> bytes(16);
  ASSERT_TRUE(ReadChannelExactly(readEnd, bytes.data(), bytes.size()));
  EXPECT_EQ(bytes,
            (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3E, 0x40, 3, 0, 0, 0}));
}

TEST_F(RealChannel, OnlyTheReadEndIsInherited) {
  EXPECT_TRUE(IsInherited(readEnd));
  EXPECT_FALSE(IsInherited(writeEnd));
  EXPECT_TRUE(g_platform.IsOpenDescriptor(readEnd));
}

TEST_F(RealChannel, EndsOnceTheWriteEndIsClosed) {
  const unsigned char byte = 7;
  g_platform.WriteChannel(writeEnd, &byte, 1);
  g_platform.CloseChannel(writeEnd);
  writeEnd = -1;
  unsigned char got[2];
  EXPECT_EQ(g_platform.ReadChannel(readEnd, got, 2), 1);
  EXPECT_EQ(got[0], 7);
  EXPECT_EQ(g_platform.ReadChannel(readEnd, got, 2), 0);
}

TEST_F(RealChannel, WriteWithoutAReaderFailsAndRaisesNoSignal) {
  g_platform.CloseChannel(readEnd);
  readEnd = -1;
  const unsigned char byte = 7;
  // With SIGPIPE at its default, as in the monitor, a signal would end the
  // test program here.
  EXPECT_EQ(g_platform.WriteChannel(writeEnd, &byte, 1), -1);
#ifndef _WIN32
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  EXPECT_EQ(g_platform.WriteChannel(writeEnd, &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
#endif
}

#ifdef __linux__
TEST_F(RealChannel, HoldsOnePageOnLinux) {
  // Restart requests (a name and a time stamp, 12 bytes) until the next write
  // would wait: one page, 341 whole requests with 4 KiB pages.
  ASSERT_EQ(fcntl(writeEnd, F_SETFL, O_NONBLOCK), 0);
  const unsigned char request[12] = {'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 1, 2, 3, 4};
  long requests = 0;
  long bytes = 0;
  for (;;) {
    const long name = g_platform.WriteChannel(writeEnd, request, 8);
    if (name <= 0) break;
    bytes += name;
    const long stamp = g_platform.WriteChannel(writeEnd, request + 8, 4);
    if (stamp <= 0) break;
    bytes += stamp;
    ++requests;
  }
  const long page = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(requests, page / 12) << bytes << " bytes";
}
#endif

#ifdef _WIN32
TEST_F(RealChannel, HoldsTwoHundredFiftySixBytes) {
  DWORD outSize = 0;
  DWORD inSize = 0;
  ASSERT_TRUE(GetNamedPipeInfo(reinterpret_cast<HANDLE>(_get_osfhandle(readEnd)), nullptr, &outSize,
                               &inSize, nullptr));
  EXPECT_EQ(inSize, 256u);
}
#endif

}  // namespace
