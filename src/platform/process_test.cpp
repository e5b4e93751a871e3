// Tests of the real platform's side of this process: its descriptors, its
// signals, a standard output whose far end has gone, its id.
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

  // A SIGPIPE or a SIGTERM that the parent ignored is back at its default
  // action; a SIGINT or SIGHUP ignored stays ignored.
  struct Ignored {
    int number;
    bool ends;
  };
  for (const Ignored ignored : {Ignored{SIGPIPE, true}, Ignored{SIGTERM, true},
                                Ignored{SIGINT, false}, Ignored{SIGHUP, false}}) {
    static int number;
    number = ignored.number;
    const int status = StatusOfChild([] {
      signal(number, SIG_IGN);
      RealPlatform().SetUpSignals();
      raise(number);
      return 0;
    });
    if (ignored.ends)
      EXPECT_TRUE(EndedBySignal(status, ignored.number)) << ignored.number << ": " << status;
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << ignored.number << ": " << status;
  }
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

#endif

TEST(RealPlatform, ProcessIdIsThisProcesss) {
  g_platform = RealPlatform();
#ifdef _WIN32
  EXPECT_EQ(g_platform.ProcessId(), static_cast<long>(GetCurrentProcessId()));
#else
  EXPECT_EQ(g_platform.ProcessId(), static_cast<long>(getpid()));
#endif
}

}  // namespace
