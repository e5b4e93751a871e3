// Tests of the real platform layer: the restart channel as the operating
// system gives it.
#include "platform/platform.h"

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

TEST(RealPlatform, DescriptorThatIsNotOpen) {
  g_platform = RealPlatform();
  EXPECT_FALSE(g_platform.IsOpenDescriptor(4000));
}

#ifdef _WIN32
int Duplicate(int descriptor) {
  return _dup(descriptor);
}
int DuplicateOnto(int from, int to) {
  return _dup2(from, to);
}
int Close(int descriptor) {
  return _close(descriptor);
}
long ReadFrom(int descriptor, void *bytes, unsigned count) {
  return _read(descriptor, bytes, count);
}
long WriteTo(int descriptor, const void *bytes, unsigned count) {
  return _write(descriptor, bytes, count);
}
#else
int Duplicate(int descriptor) {
  return dup(descriptor);
}
int DuplicateOnto(int from, int to) {
  return dup2(from, to);
}
int Close(int descriptor) {
  return close(descriptor);
}
long ReadFrom(int descriptor, void *bytes, unsigned count) {
  return read(descriptor, bytes, count);
}
long WriteTo(int descriptor, const void *bytes, unsigned count) {
  return write(descriptor, bytes, count);
}
#endif

TEST(RealPlatform, MissingStandardDescriptorsGetTheNullDevice) {
  g_platform = RealPlatform();
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    const int saved = Duplicate(descriptor);
    ASSERT_GE(saved, 0);
    Close(descriptor);
    const bool closed = !g_platform.IsOpenDescriptor(descriptor);
    g_platform.OpenMissingStandardDescriptors();
    const bool open = g_platform.IsOpenDescriptor(descriptor);
    char byte = 'x';
    // The null device: nothing to read, and everything written goes.
    const long moved =
        descriptor == 0 ? ReadFrom(descriptor, &byte, 1) : WriteTo(descriptor, &byte, 1);
    DuplicateOnto(saved, descriptor);
    Close(saved);
    EXPECT_TRUE(closed) << descriptor;
    EXPECT_TRUE(open) << descriptor;
    EXPECT_EQ(moved, descriptor == 0 ? 0 : 1) << descriptor;
  }
  // Descriptors that are open stay as they are.
  const int before = Duplicate(1);
  g_platform.OpenMissingStandardDescriptors();
  const int after = Duplicate(1);
  EXPECT_EQ(after, before + 1);
  Close(before);
  Close(after);
}

#ifndef _WIN32
// Runs `body` in a child process and returns its wait status. The child
// calls only what is safe after fork in a process with threads.
template <typename Body>
int StatusOfChild(Body body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool EndedBySignal(int status, int number) {
  return WIFSIGNALED(status) && WTERMSIG(status) == number;
}

TEST(RealPlatform, SignalsAreSetUpWhateverWasInherited) {
  const int status = StatusOfChild([] {
    // As a careless parent leaves them: SIGPIPE blocked with one pending,
    // SIGTERM and SIGCHLD blocked, SIGCHLD ignored; SIGHUP ignored on
    // purpose, as nohup does.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&blocked, number);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    raise(SIGPIPE);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    RealPlatform().SetUpSignals();
    // Still here: the pending SIGPIPE was dropped, not delivered.
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    for (int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
      if (sigismember(&now, number)) return 10 + number;
    struct sigaction action;
    sigaction(SIGPIPE, nullptr, &action);
    if (action.sa_handler != SIG_DFL) return 2;
    sigaction(SIGCHLD, nullptr, &action);
    if (action.sa_handler != SIG_DFL) return 3;
    sigaction(SIGHUP, nullptr, &action);
    if (action.sa_handler != SIG_IGN) return 4;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A SIGPIPE that the parent ignored is back at its default action.
  const int ignored = StatusOfChild([] {
    signal(SIGPIPE, SIG_IGN);
    RealPlatform().SetUpSignals();
    raise(SIGPIPE);
    return 0;
  });
  EXPECT_TRUE(EndedBySignal(ignored, SIGPIPE)) << ignored;
}

TEST(RealPlatform, OutputWhoseFarEndHasGoneEndsTheProcess) {
  // What standard output is, and whether its far end has gone.
  enum Output { kPipe, kStreamSocket, kPacketSocket, kDatagramSocket };
  enum FarEnd { kThere, kClosed, kOnlyStoppedSending };
  const struct {
    Output output;
    FarEnd farEnd;
    bool ends;
  } cases[] = {
      {kPipe, kThere, false},
      {kPipe, kClosed, true},
      {kStreamSocket, kThere, false},
      {kStreamSocket, kClosed, true},
      // The systemd journal shuts down its own sending and goes on reading.
      {kStreamSocket, kOnlyStoppedSending, false},
      {kPacketSocket, kClosed, true},
      // Writes to a datagram socket fail without SIGPIPE: left alone.
      {kDatagramSocket, kClosed, false},
  };
  for (const auto &c : cases) {
    const int status = StatusOfChild([&c] {
      int ends[2];
      int made = -1;
      int near = 1;
      int far = 0;
      if (c.output == kPipe) {
        made = pipe(ends);
        near = 1;
        far = 0;
      } else {
        const int type = c.output == kStreamSocket   ? SOCK_STREAM
                         : c.output == kPacketSocket ? SOCK_SEQPACKET
                                                     : SOCK_DGRAM;
        made = socketpair(AF_UNIX, type, 0, ends);
        near = 0;
        far = 1;
      }
      if (made != 0 || dup2(ends[near], STDOUT_FILENO) < 0) return 2;
      if (c.farEnd == kClosed) close(ends[far]);
      if (c.farEnd == kOnlyStoppedSending) shutdown(ends[far], SHUT_WR);
      RealPlatform().SetUpSignals();
      RealPlatform().EndIfOutputGone();
      return 0;
    });
    if (c.ends) {
      EXPECT_TRUE(EndedBySignal(status, SIGPIPE))
          << "output " << c.output << ", far end " << c.farEnd << ": status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "output " << c.output << ", far end " << c.farEnd << ": status " << status;
    }
  }
}

// A folder of its own with an executable file, a file that is not
// executable and a link to the executable one.
class OwnExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tethra-own-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    ASSERT_EQ(mkdir((folder + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/other").c_str(), 0755), 0);
    MakeFile("bin/tethra", 0755);
    MakeFile("other/tethra", 0644);
    MakeFile("other/plain", 0644);
    ASSERT_EQ(mkdir((folder + "/bin/folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink((folder + "/bin/tethra").c_str(), (folder + "/self").c_str()), 0);
    ASSERT_EQ(symlink("../bin/tethra", (folder + "/other/link").c_str()), 0);
  }
  void TearDown() override {
    for (const char *name : {"self", "bin/tethra", "other/tethra", "other/plain", "other/link"})
      std::remove((folder + "/" + name).c_str());
    for (const char *name : {"bin/folder", "bin", "other", ""})
      rmdir((folder + "/" + name).c_str());
  }
  void MakeFile(const char *name, mode_t mode) {
    const std::string path = folder + "/" + name;
    std::FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  std::string folder;
};

TEST_F(OwnExecutable, FoundTheWayTheShellFoundIt) {
  const std::string bin = folder + "/bin";
  const std::string other = folder + "/other";
  struct Case {
    std::string argv0;
    std::string pathValue;
    std::string currentDirectory;
    std::string selfLink;
    std::string found;
  } cases[] = {
      // The link that names the running executable comes first.
      {"anything", "", folder, folder + "/self", bin + "/tethra"},
      // Without it: an absolute path, one relative to the current directory.
      {bin + "/tethra", "/nowhere", "/", folder + "/missing", bin + "/tethra"},
      {"bin/tethra", "", folder, folder + "/missing", folder + "/bin/tethra"},
      {"./tethra", "", bin, "", bin + "/tethra"},
      // A link is followed to the program itself, whose folder holds the
      // default node library: relative to the current directory, or on PATH.
      {"other/link", "", folder, "", bin + "/tethra"},
      {"link", other, "/", "", bin + "/tethra"},
      // A path is never searched for on PATH.
      {"other/tethra", bin, folder, "", ""},
      // A bare name on PATH: the first directory with an executable file of
      // that name; an empty entry is the current directory.
      {"tethra", other + ":" + bin, "/", "", bin + "/tethra"},
      {"tethra", "/nowhere::" + other, bin, "", bin + "/tethra"},
      {"tethra", "bin", folder, "", folder + "/bin/tethra"},
      // Not found: not on PATH, not executable, a folder, nothing given.
      {"tethra", other + ":/nowhere", "/", "", ""},
      {"plain", other, "/", "", ""},
      {"folder", bin, "/", "", ""},
      {"missing/tethra", "", folder, "", ""},
      {"", bin, folder, "", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FindOwnExecutable(c.argv0.c_str(), c.pathValue.c_str(), c.currentDirectory.c_str(),
                                c.selfLink.empty() ? nullptr : c.selfLink.c_str()),
              c.found)
        << c.argv0 << " PATH=" << c.pathValue << " in " << c.currentDirectory;
  }
}

#else
TEST(OwnExecutable, FoundTheWayTheShellFoundIt) {
  GTEST_SKIP() << "Windows names the running executable itself; there is no /proc to be missing";
}
#endif

TEST(RealPlatform, FindsItsOwnExecutable) {
  const std::string own = FindOwnExecutable("no-such-name");
  struct stat info;
  ASSERT_EQ(stat(own.c_str(), &info), 0) << own;
  EXPECT_TRUE((info.st_mode & S_IFMT) == S_IFREG) << own;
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

TEST(RealPlatform, ProcessIdIsThisProcesss) {
  g_platform = RealPlatform();
#ifdef _WIN32
  EXPECT_EQ(g_platform.ProcessId(), static_cast<long>(GetCurrentProcessId()));
#else
  EXPECT_EQ(g_platform.ProcessId(), static_cast<long>(getpid()));
#endif
}

}  // namespace
