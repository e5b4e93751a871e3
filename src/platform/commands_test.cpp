// Tests of the real event commands: their variables, their standard input,
// their signals, the limit on those running and their reaping.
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
#include <poll.h>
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

#ifdef _WIN32
TEST(RealPlatform, CommandReadsTheNullDevice) {
  g_platform = RealPlatform();
  const std::string folder = TestFolder();
  // Keys waiting on this process's standard input must not reach a command.
  HANDLE keysRead = nullptr;
  HANDLE keysWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&keysRead, &keysWrite, nullptr, 0));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(keysWrite, "keys\r\n", 6, &written, nullptr));
  CloseHandle(keysWrite);
  const HANDLE savedInput = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, keysRead);
  const std::string command = "more > " + folder + "\\out.tmp & echo read>> " + folder +
                              "\\out.tmp & move " + folder + "\\out.tmp " + folder +
                              "\\out.txt > NUL";
  const CommandStart result = g_platform.StartCommand(command.c_str(), nullptr, 0, 4);
  SetStdHandle(STD_INPUT_HANDLE, savedInput);
  CloseHandle(keysRead);
  ASSERT_EQ(result, kCommandStarted);
  std::string text = WaitForFile(folder + "/out.txt", "read");
  for (std::size_t at; (at = text.find('\r')) != std::string::npos;) text.erase(at, 1);
  EXPECT_NE(text.find("read"), std::string::npos) << text;
  EXPECT_EQ(text.find("keys"), std::string::npos) << text;  // nothing came from the keys
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
#else
TEST(RealPlatform, CommandReadsTheNullDeviceInASessionOfItsOwnWithSignalsAtTheirDefaults) {
  g_platform = RealPlatform();
  const std::string folder = TestFolder();
  // Keys waiting on this process's standard input must not reach a command.
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  ASSERT_EQ(write(keys[1], "keys\n", 5), 5);
  close(keys[1]);
  const int savedInput = dup(0);
  ASSERT_EQ(dup2(keys[0], 0), 0);
  close(keys[0]);
  const std::string command =
      "{ cat; echo \"read\"; echo \"$$ $(ps -o sid= -p $$)\"; "
      "grep -E '^Sig(Blk|Ign):' /proc/self/status 2>/dev/null; } > " +
      folder + "/out.tmp; mv " + folder + "/out.tmp " + folder + "/out.txt";
  // Started from a TETHRA that runs with SIGPIPE ignored and signals blocked
  // (a unit of systemd ignores SIGPIPE unless told otherwise), the command
  // still gets SIGPIPE at its default and no signal blocked.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  sigaddset(&blocked, SIGTERM);
  sigset_t savedMask;
  sigprocmask(SIG_BLOCK, &blocked, &savedMask);
  const auto savedPipe = signal(SIGPIPE, SIG_IGN);
  const CommandStart result = g_platform.StartCommand(command.c_str(), nullptr, 0, 4);
  signal(SIGPIPE, savedPipe);
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  dup2(savedInput, 0);
  close(savedInput);
  ASSERT_EQ(result, kCommandStarted);
  const std::string text = WaitForFile(folder + "/out.txt", "read\n");
  std::istringstream lines(text);
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first, "read") << text;  // nothing came from the keys
  long shell = 0;
  long session = 0;
  lines >> shell >> session;
  // The command's shell leads a session of its own.
  EXPECT_EQ(session, shell) << text;
  EXPECT_NE(session, static_cast<long>(getsid(0))) << text;
#ifdef __linux__
  // The masks as hexadecimal bit sets, bit n - 1 for signal n.
  std::string label;
  std::string blockedMask;
  std::string ignoredMask;
  lines >> label >> blockedMask >> label >> ignoredMask;
  // Read by a program that the command's shell started, which gets the
  // mask and ignored signals that the shell itself was started with.
  EXPECT_EQ(std::stoull(blockedMask, nullptr, 16), 0u) << text;
  EXPECT_EQ(std::stoull(ignoredMask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << text;
#endif
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
#endif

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

#ifndef _WIN32
TEST(RealPlatform, ACommandThatOutlivesItsStarterHoldsNeitherTheFileLockNorTheReportEnd) {
  // A process holds the metrics file's lock and a report end, starts a
  // command that sleeps on, and ends: the next TETHRA takes the lock, and
  // the report pipe's reader sees its end (a command could add no report).
  g_platform = RealPlatform();
  const std::string folder = TestFolder();
  const std::string lock = folder + "/metrics.prom.lock";
  int reports[2];
  ASSERT_EQ(pipe(reports), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(reports[0]);
    std::string reason;
    if (g_platform.HoldFileLock(lock.c_str(), &reason) != kLockHeld) _exit(3);
    g_platform.KeepFromCommands(reports[1]);
    if (g_platform.StartCommand("sleep 3", nullptr, 0, 4) != kCommandStarted) _exit(4);
    _exit(0);
  }
  close(reports[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct pollfd end = {reports[0], POLLIN, 0};
  EXPECT_EQ(poll(&end, 1, 2000), 1) << "the sleeping command holds the report end";
  char byte = 0;
  EXPECT_EQ(read(reports[0], &byte, 1), 0);
  close(reports[0]);
  std::string reason;
  EXPECT_EQ(g_platform.HoldFileLock(lock.c_str(), &reason), kLockHeld) << reason;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
#endif

}  // namespace
