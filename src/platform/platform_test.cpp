// Tests of the real platform layer: the restart channel as the operating
// system gives it.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <vector>

#include "restarter/restarter.h"
#include "startup/restart_channel.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace {

// Whether a child process would inherit the descriptor.
bool IsInherited(int descriptor) {
#ifdef _WIN32
  DWORD flags = 0;
  GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)), &flags);
  return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  return (fcntl(descriptor, F_GETFD) & FD_CLOEXEC) == 0;
#endif
}

class RealChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    g_platform = RealPlatform();
    ASSERT_TRUE(g_platform.OpenChannel(&readEnd, &writeEnd));
  }
  void TearDown() override {
    if (readEnd >= 0) g_platform.CloseChannel(readEnd);
    if (writeEnd >= 0) g_platform.CloseChannel(writeEnd);
  }
  int readEnd = -1;
  int writeEnd = -1;
};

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

#ifdef _WIN32
TEST_F(RealChannel, HoldsTwoHundredFiftySixBytes) {
  DWORD outSize = 0;
  DWORD inSize = 0;
  ASSERT_TRUE(GetNamedPipeInfo(reinterpret_cast<HANDLE>(_get_osfhandle(readEnd)), nullptr, &outSize,
                               &inSize, nullptr));
  EXPECT_EQ(inSize, 256u);
}
#endif

TEST(RealPlatform, BeepNeverWritesOnStandardOutput) {
  g_platform = RealPlatform();
  testing::internal::CaptureStdout();
  g_platform.Beep(500, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(RealPlatform, DescriptorThatIsNotOpen) {
  g_platform = RealPlatform();
  EXPECT_FALSE(g_platform.IsOpenDescriptor(4000));
}

}  // namespace
