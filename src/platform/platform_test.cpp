// Tests of the real platform layer: the restart channel as the operating
// system gives it.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "restarter/restarter.h"
#include "startup/restart_channel.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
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

// --- Event commands -------------------------------------------------------

// A folder of the test's own for the files the commands write.
std::string TestFolder() {
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string folder = std::string("event-command-") + test->name();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directory(folder, ignored);
  return folder;
}

// The text of `path` once it holds a whole line with `last`, waiting for it
// at most 20 seconds; what it held by then otherwise.
std::string WaitForFile(const std::string &path, const std::string &last) {
  std::string got;
  for (int i = 0; i < 400; ++i) {
    std::ifstream file(path, std::ios::binary);
    if (file) {
      std::stringstream text;
      text << file.rdbuf();
      got = text.str();
      const std::size_t at = got.find(last);
      if (at != std::string::npos && got.find('\n', at) != std::string::npos) return got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

void SetOwnVariable(const char *name, const char *value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

TEST_F(RealChannel, CommandGetsItsVariablesAsDataAndNoEndOfTheChannel) {
  const std::string folder = TestFolder();
  // Replaced in the command's environment, not added beside.
  SetOwnVariable("TETHRA_EVENT", "old");
  SetOwnVariable("X", "expanded");
  const char *const variables[] = {"TETHRA_EVENT=lost", "TETHRA_LINK=$(X)&%X%`X`;"};
#ifdef _WIN32
  const std::string command = "set TETHRA_> " + folder + "\\out.txt";
#else
  // The command looks for the channel's read end among its own descriptors.
  const std::string command = "{ env | grep ^TETHRA_; [ -e /proc/$$/fd/" + std::to_string(readEnd) +
                              " ] && echo CHANNEL; } > " + folder + "/out.tmp; mv " + folder +
                              "/out.tmp " + folder + "/out.txt";
#endif
  ASSERT_EQ(g_platform.StartCommand(command.c_str(), variables, 2, 4), kCommandStarted);
  std::string text = WaitForFile(folder + "/out.txt", "TETHRA_LINK=");
  for (std::size_t at; (at = text.find('\r')) != std::string::npos;) text.erase(at, 1);
  EXPECT_NE(text.find("TETHRA_EVENT=lost\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("TETHRA_EVENT=old"), std::string::npos) << text;
  EXPECT_NE(text.find("TETHRA_LINK=$(X)&%X%`X`;\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("CHANNEL"), std::string::npos) << text;
  EXPECT_EQ(text.find("expanded"), std::string::npos) << text;
  // The channel's read end is still ours to hand to the restarter.
  EXPECT_TRUE(IsInherited(readEnd));
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

TEST(RealPlatform, FifthCommandWaitsForAFreeSlotAndEndedOnesAreReaped) {
  g_platform = RealPlatform();
  const std::string folder = TestFolder();
#ifdef _WIN32
  // No loop of cmd.exe waits reliably for a file: these end by themselves.
  const std::string waiting = "ping -n 6 127.0.0.1 > NUL";
#else
  const std::string waiting = "while [ ! -e " + folder + "/stop ]; do sleep 0.05; done";
#endif
  const std::string quick = "exit 0";
  for (int k = 0; k < 4; ++k)
    ASSERT_EQ(g_platform.StartCommand(waiting.c_str(), nullptr, 0, 4), kCommandStarted) << k;
  EXPECT_EQ(g_platform.StartCommand(quick.c_str(), nullptr, 0, 4), kCommandBusy);
  { std::ofstream stop(folder + "/stop"); }
  // Once the four have ended, the next command starts.
  CommandStart result = kCommandBusy;
  for (int i = 0; i < 400 && result == kCommandBusy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    result = g_platform.StartCommand(quick.c_str(), nullptr, 0, 4);
  }
  EXPECT_EQ(result, kCommandStarted);
#ifndef _WIN32
  // Every command is reaped as it ends, with no further call: no child of
  // this process is left, not even a zombie.
  bool childLeft = true;
  for (int i = 0; i < 400 && childLeft; ++i) {
    siginfo_t info{};
    childLeft = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    if (childLeft) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(childLeft);
#endif
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

TEST(RealPlatform, ProcessIdIsThisProcesss) {
  g_platform = RealPlatform();
#ifdef _WIN32
  EXPECT_EQ(g_platform.ProcessId(), static_cast<long>(GetCurrentProcessId()));
#else
  EXPECT_EQ(g_platform.ProcessId(), static_cast<long>(getpid()));
#endif
}

}  // namespace
