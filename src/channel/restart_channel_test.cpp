#include "channel/restart_channel.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support/tethra_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

class RestartChannel : public TethraTest {};

TEST_F(RestartChannel, GoAheadIsStartWordZeroThenTheWaitInTwoWrites) {
  struct Case {
    double wait;
    Bytes bytes;
  } cases[] = {
      {30.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3E, 0x40}},
      {0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00}},
      {1.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
  };
  for (const Case &c : cases) {
    InstallFakePlatform();
    SendGoAhead(4, c.wait);
    EXPECT_EQ(g_fake.written, c.bytes);
    EXPECT_EQ(g_fake.writeSizes, (std::vector<std::size_t>{4, 8}));
  }
}

TEST_F(RestartChannel, StartWordsAreLittleEndian) {
  SendStartWord(4, 1);
  SendStartWord(4, 3);
  SendStartWord(4, -2);
  EXPECT_EQ(g_fake.written, (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(g_fake.writeSizes, (std::vector<std::size_t>{4, 4, 4}));
}

TEST_F(RestartChannel, RestartRequestIsNameThenTimeStamp) {
  g_fake.now = 0x01020304;
  SendRestartRequest(4, "LINKA   ");
  EXPECT_EQ(g_fake.written, (Bytes{'L', 'I', 'N', 'K', 'A', ' ', ' ', ' ', 4, 3, 2, 1}));
  EXPECT_EQ(g_fake.writeSizes, (std::vector<std::size_t>{8, 4}));
}

TEST_F(RestartChannel, TimeStampKeepsTheLow32BitsAfter2038) {
  g_fake.now = 0x80000001LL;
  SendRestartRequest(4, "A       ");
  EXPECT_EQ(Bytes(g_fake.written.begin() + 8, g_fake.written.end()), (Bytes{1, 0, 0, 0x80}));
}

TEST_F(RestartChannel, NothingWrittenWithoutARestarter) {
  g_restarterStarted = false;
  SendRestartRequest(4, "LINKA   ");
  EXPECT_TRUE(g_fake.written.empty());
}

TEST_F(RestartChannel, RestarterThatHasEndedEndsTheMonitor) {
  g_fake.restarterEnded = true;
  SetEventCommand("notify-operator");
  Captured run = Capture([] { SendRestartRequest(4, "LINKA   "); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "TETHRA's restarter has ended, TETHRA is exiting.\n");
  EXPECT_TRUE(g_fake.written.empty());
  // The exiting event is started before the monitor ends.
  ASSERT_EQ(g_fake.commands.size(), 1u);
  EXPECT_EQ(g_fake.commands[0].variables[0], "TETHRA_EVENT=exiting");
  EXPECT_EQ(g_fake.commands[0].variables[3],
            "TETHRA_TEXT=TETHRA's restarter has ended, TETHRA is exiting.");
}

TEST_F(RestartChannel, FailedWriteOfARequestEndsTheMonitor) {
  // The restarter ends after the look that found it there: the write of the
  // name or of the time stamp fails.
  struct Case {
    long failingWrite;
    long result;  // what the failing write returns
    Bytes written;
  } cases[] = {
      {0, -1, {}},
      {1, -1, {'L', 'I', 'N', 'K', 'A', ' ', ' ', ' '}},
      // A write that takes no byte can never finish the request.
      {0, 0, {}},
      {1, 0, {'L', 'I', 'N', 'K', 'A', ' ', ' ', ' '}},
  };
  for (const Case &c : cases) {
    InstallFakePlatform();
    g_fake.failingWrite = c.failingWrite;
    g_fake.failedWriteResult = c.result;
    Captured run = Capture([] { SendRestartRequest(4, "LINKA   "); });
    EXPECT_EQ(run.status, 1) << c.failingWrite;
    EXPECT_EQ(run.out, "TETHRA's restarter has ended, TETHRA is exiting.\n") << c.failingWrite;
    EXPECT_EQ(g_fake.written, c.written) << c.failingWrite;
  }
}

TEST_F(RestartChannel, FailedWriteOfTheGoAheadIsNotExamined) {
  // Before the go-ahead no restarter need be there yet; what the start
  // sequence writes is not examined.
  g_fake.failingWrite = 0;
  Captured run = Capture([] { SendGoAhead(4, 30.0); });
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.out, "");
}

}  // namespace
