/*
 * Checks the restarter against a fake clock, channel and node, so that waits of minutes take no
 * real time. Tests queue requests, serve them until the input runs out, then compare the starts
 * issued, with their names and times, and the sleeps made on the way. The cases cover timing,
 * clock jumps, reuse of the record, broken reads and refused starts.
 */
#include "restarter/restarter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "events/events.h"
#include "node/verb_records.h"
#include "test_support/restarter_fixture.h"

namespace {

class Restarter : public RestarterTest {};

TEST_F(Restarter, IssuesAtTheFirstReadingAtOrPastStampPlusWait) {
  // With {30, -10, 20} ten of the thirty seconds have already passed, so twenty sleeps remain.
  // With {5, 3, 8} the stamp lies ahead of the clock: the count starts at -3 and needs eight
  // sleeps to reach 5.
  struct Case {
    double wait;
    std::int64_t stampOffset;  // stamp relative to the clock at the start
    std::int64_t issuedAfter;  // seconds the clock moved before the start
  } cases[] = {
      {30, 0, 30}, {30, -10, 20}, {30, -30, 0}, {30, -45, 0}, {0, 0, 0}, {1, 0, 1}, {5, 3, 8},
  };
  for (const Case &c : cases) {
    InstallFakePlatform();
    issued.clear();
    const std::int64_t start = g_fake.now;
    QueueRequest("LINKA   ", start + c.stampOffset);
    ServeAll(c.wait);
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].name, "LINKA   ");
    EXPECT_EQ(issued[0].at - start, c.issuedAfter) << c.wait << " " << c.stampOffset;
    // The clock is read once a second.
    for (std::uint32_t sleep : g_fake.sleeps) EXPECT_EQ(sleep, 1000u);
    EXPECT_EQ(g_fake.sleeps.size(), static_cast<std::size_t>(c.issuedAfter));
  }
}

TEST_F(Restarter, TwoRequestsInOneSecondGoOutTogether) {
  QueueRequest("LINKA   ", g_fake.now);
  QueueRequest("LINKB   ", g_fake.now);
  ServeAll(30);
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[0].name, "LINKA   ");
  EXPECT_EQ(issued[1].name, "LINKB   ");
  EXPECT_EQ(issued[0].at, issued[1].at);
  // Thirty sleeps, not sixty: by the time LINKB is read, its own wait has run out during LINKA's.
  EXPECT_EQ(g_fake.sleeps.size(), 30u);
}

TEST_F(Restarter, WaitsAcrossTheWrapOfThe32BitClock) {
  // Stamped a few seconds before 2038-01-19 03:14:08 UTC, served after it.
  g_fake.now = 0x7FFFFFFE;
  QueueRequest("LINKA   ", g_fake.now);
  ServeAll(30);
  ASSERT_EQ(issued.size(), 1u);
  // The start falls at 0x8000001C, which is negative as a signed 32-bit number; only the wrapped
  // difference still comes to 30.
  EXPECT_EQ(issued[0].at, 0x7FFFFFFELL + 30);
}

TEST_F(Restarter, ClockSetBackWaitsUntilStampPlusWaitAgain) {
  const std::int64_t stamp = g_fake.now;
  QueueRequest("LINKA   ", stamp);
  // Right after the request was stamped the clock goes back an hour.
  g_fake.onNow = [](FakePlatform &fake) {
    // The flag makes the clock step back once only; otherwise every reading would lose another
    // hour and the wait would never end.
    static bool done = false;
    if (!done) fake.now -= 3600;
    done = true;
  };
  ServeAll(30);
  g_fake.onNow = nullptr;
  ASSERT_EQ(issued.size(), 1u);
  // The count drops to about -3600 and climbs from there, so the start still comes at the stamp
  // plus 30, not 30 seconds after the step back.
  EXPECT_EQ(issued[0].at, stamp + 30);
}

TEST_F(Restarter, RecordIsClearedBeforeEachRequest) {
  // The node scribbles over every byte of the record it is given.
  std::vector<std::vector<unsigned char>> seen;
  g_fakeNode.afterCall = [&](std::size_t, unsigned char *r) {
    // The copy is taken before the scribble, so the second copy shows 0xAB wherever the record was
    // not cleared between requests.
    seen.emplace_back(r, r + kStartRecordLength);
    std::memset(r, 0xAB, kStartRecordLength);
  };
  QueueRequest("LINKA   ", g_fake.now - 100);
  QueueRequest("B       ", g_fake.now - 100);
  ServeAll(30);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto &r : seen) {
    for (std::size_t i = 0; i < kStartRecordLength; ++i) {
      // Bytes 0 and 1 hold the operation code and 12 to 19 the name; the rest must be zero.
      if (i < 2 || (i >= 12 && i < 20)) continue;
      EXPECT_EQ(r[i], 0) << "offset " << i;
    }
    EXPECT_EQ(GetU16(r.data()), 0x2033);
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(seen[1].data() + 12), 8), "B       ");
  EXPECT_EQ(g_fakeNode.calls[0].length, 24u);
}

TEST_F(Restarter, PiecemealReadsStillMakeWholeRequests) {
  // Three bytes at a time, the name takes reads of 3, 3 and 2 and the stamp 3 and 1, so neither
  // ends on a chunk boundary.
  g_fake.readChunk = 3;
  QueueRequest("LINKA   ", g_fake.now - 100);
  QueueRequest("LINKB   ", g_fake.now - 100);
  ServeAll(30);
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[1].name, "LINKB   ");
}

TEST_F(Restarter, EndOfChannelEndsWithoutIssuing) {
  // A request cut short by the monitor's end is not carried out.
  for (const char *c = "LINKA   "; *c != '\0'; ++c) g_fake.input.push_back(*c);
  // One of the four stamp bytes: the name is whole, but the second read fails. The attempt uses up
  // all nine bytes, so the request queued below starts on a clean boundary.
  g_fake.input.push_back(0x01);
  EXPECT_FALSE(ServeRestartRequest(3, 0, record));
  EXPECT_TRUE(issued.empty());

  QueueRequest("LINKA   ", g_fake.now);
  Captured run = Capture([] { RunRestarter(3, 0); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(issued.size(), 1u);  // the whole request read before the end is served
}

TEST_F(Restarter, ARefusedStartIsOneLineAndAnEventAndIsNotRepeated) {
  struct Case {
    std::uint16_t primary;
    std::uint32_t secondary;
    const char *line;  // on standard error; "" for none
  } cases[] = {
      {0x0000, 0x00000000, ""},
      {0x0003, 0x00000F01,
       "TETHRA's restarter: the node refused to start link LINKA: 0003 00000F01\n"},
      {0x04F0, 0x00000000,
       "TETHRA's restarter: the node refused to start link LINKA: 04F0 00000000\n"},
      {0xFFFF, 0xFFFFFFFF,
       "TETHRA's restarter: the node refused to start link LINKA: FFFF FFFFFFFF\n"},
  };
  for (const Case &c : cases) {
    InstallFakePlatform();
    g_fakeNode.calls.clear();
    issued.clear();
    SetEventCommand("notify-operator");
    SetEventProcessId(4141);
    // The codes are meant for LINKA's start alone: two requests are served, but at most one line
    // and one event are expected.
    g_fakeNode.injections = {{0, c.primary, c.secondary}};
    QueueRequest("LINKA   ", g_fake.now);
    QueueRequest("LINKB   ", g_fake.now);
    testing::internal::CaptureStderr();
    const Captured run = Capture([&] { ServeAll(0); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.primary;
    EXPECT_EQ(run.out, "");
    // Neither repeated nor held up: the next request is served next.
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_EQ(issued[1].name, "LINKB   ");
    if (*c.line == '\0') {
      EXPECT_TRUE(g_fake.commands.empty());
      continue;
    }
    ASSERT_EQ(g_fake.commands.size(), 1u);
    const std::vector<std::string> &variables = g_fake.commands[0].variables;
    EXPECT_EQ(variables[0], "TETHRA_EVENT=restart-refused");
    EXPECT_EQ(variables[1], "TETHRA_LINK=LINKA");
    // The event text is the line from standard error without its closing newline.
    EXPECT_EQ(variables[3],
              "TETHRA_TEXT=" + std::string(c.line).substr(0, std::strlen(c.line) - 1));
    EXPECT_EQ(variables[4], "TETHRA_PID=4141");
  }
}

TEST(RestarterElapsed, SignedModulo32Bits) {
  struct Case {
    std::int64_t now;
    std::int32_t stamp;
    std::int32_t elapsed;
  } cases[] = {
      {100, 70, 30},
      {70, 100, -30},
      {0x80000005LL, 0x7FFFFFF0, 0x15},
      {0x100000000LL + 5, 0, 5},
  };
  // The last case shows that only the low 32 bits of the clock count: 2^32 + 5 against a stamp of
  // 0 gives 5.
  for (const Case &c : cases) EXPECT_EQ(ElapsedSeconds(c.now, c.stamp), c.elapsed) << c.now;
}

}  // namespace
