// The real restart channel of this platform, opened afresh for each test,
// and whether a descriptor would be inherited: for the tests of the real
// platform layer.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include "platform/platform.h"

// Whether a child process would inherit the descriptor.
inline bool IsInherited(int descriptor) {
#ifdef _WIN32
  DWORD flags = 0;
  GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)), &flags);
  return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  return (fcntl(descriptor, F_GETFD) & FD_CLOEXEC) == 0;
#endif
}

// The real platform, with a restart channel open in `readEnd` and
// `writeEnd`; both closed after the test unless it closed them.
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
