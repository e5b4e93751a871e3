// A long run of each mode: a million turns of the cycle (sleep, release the
// list, query, check) on the fake clock against a node whose links change in
// a fixed pattern. Once settled, every period of the pattern prints, beeps,
// sends and starts the same event commands, and the run leaves no allocation
// behind.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/settings.h"
#include "monitor/monitor_cycle.h"
#include "monitor/ordered_mode.h"
#include "monitor/watched_links.h"
#include "node/node_entry.h"
#include "node/verb_records.h"
#include "test_support/address_sanitizer.h"
#include "test_support/monitor_helpers.h"

#if defined(TETHRA_ADDRESS_SANITIZER)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
#include <malloc.h>
#else
#include <malloc.h>
#endif

namespace {

constexpr int kTurns = 1'000'000;

// Bytes the heap holds for the program right now.
std::size_t HeapBytesInUse() {
#if defined(TETHRA_ADDRESS_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
  std::size_t used = 0;
  _HEAPINFO info = {};
  while (_heapwalk(&info) == _HEAPOK)
    if (info._useflag == _USEDENTRY) used += info._size;
  return used;
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Two stations, A reported before B, whose states the test sets per turn. A
// lean node: unlike the fake node it keeps no record of the calls, so that
// nothing but the program allocates during the run.
std::uint8_t g_stationState[2];

void LeanNode(unsigned char *record, std::uint32_t) {
  static const char *const kNames[2] = {"A       ", "B       "};
  PutU16(record + kOffsetPrimaryRc, 0);
  if (GetU32(record + kOffsetBufferSize) == 0) {
    PutU32(record + kOffsetTotalSize, kEntryLength);
    return;
  }
  const int next = record[kOffsetListOptions] == kListAfterStartName ? 1 : 0;
  PutU16(record + kOffsetTotalEntries, 2);
  unsigned char *entry = LoadBufferAddress(record);
  std::memcpy(entry + kEntryOffsetName, kNames[next], kLinkNameLength);
  entry[kEntryOffsetState] = g_stationState[next];
}

// What one period of turns did.
struct PeriodEvents {
  std::size_t beeps = 0;
  std::size_t requestBytes = 0;
  std::size_t eventCommands = 0;
  bool operator==(const PeriodEvents &) const = default;
};

class LongRun : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    g_nodeEntry = LeanNode;
  }

  void TearDown() override {
    FreeLinkList(list_);
    MonitorTest::TearDown();
  }

  // Sets the states for turn t of the pattern: (state of A, state of B).
  using Pattern = void (*)(int turn);

  // Runs one period of the pattern, turn by turn, and returns what it did.
  PeriodEvents RunPeriod(Pattern pattern, int period) {
    const std::size_t beeps = g_fake.beeps.size();
    const std::size_t bytes = g_fake.written.size();
    const std::size_t commands = g_fake.commandsStarted;
    for (int turn = 0; turn < period; ++turn) {
      pattern(turn);
      list_ = RunMonitorTurn(list_, kTestWriteEnd);
    }
    PeriodEvents events{g_fake.beeps.size() - beeps, g_fake.written.size() - bytes,
                        g_fake.commandsStarted - commands};
    // Only the program may keep memory from one period to the next.
    g_fake.beeps.clear();
    g_fake.written.clear();
    g_fake.writeSizes.clear();
    g_fake.sleeps.clear();
    return events;
  }

  // Runs the pattern for a million turns. After two periods to settle, it
  // takes one period as the model and expects every later one to do the same,
  // the output to be the model's times the periods, and the heap to hold
  // what it held after the model.
  void RunMillionTurns(Pattern pattern, int period) {
    g_fake.written.reserve(4096);
    g_fake.beeps.reserve(4096);
    g_fake.sleeps.reserve(4096);
    g_fake.writeSizes.reserve(4096);
    // The event commands are counted, not recorded: the fake's own strings
    // would cloud the heap's count.
    g_fake.recordCommands = false;
    pattern(0);
    list_ = QueryLinks();
    ASSERT_NE(list_, nullptr);
    std::string modelOutput;
    PeriodEvents model;
    const Captured settle = Capture([&] {
      RunPeriod(pattern, period);
      RunPeriod(pattern, period);
    });
    ASSERT_EQ(settle.status, -1) << settle.out;
    const Captured first = Capture([&] { model = RunPeriod(pattern, period); });
    ASSERT_EQ(first.status, -1) << first.out;
    ASSERT_GT(model.beeps, 0u);
    ASSERT_GT(model.requestBytes, 0u);
    ASSERT_GT(model.eventCommands, 0u);

    const int periods = kTurns / period - 3;
    int sameAsModel = 0;
    std::size_t heapBefore = 0;
    std::size_t heapAfter = 0;
    const Captured rest = Capture([&] {
      // Measured while the output goes to the capture, before it is read.
      heapBefore = HeapBytesInUse();
      for (int p = 0; p < periods; ++p)
        if (RunPeriod(pattern, period) == model) ++sameAsModel;
      heapAfter = HeapBytesInUse();
    });

    EXPECT_EQ(rest.status, -1);
    EXPECT_EQ(sameAsModel, periods);
    EXPECT_EQ(heapAfter, heapBefore) << "bytes left behind over " << periods * period << " turns";
    // The same lines in every period, time stamps aside.
    EXPECT_EQ(Lines(rest.out), Lines(first.out) * static_cast<std::size_t>(periods));
    EXPECT_EQ(rest.out.find("ERROR"), std::string::npos);
  }

  static std::size_t Lines(const std::string &text) {
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n';
    return lines;
  }

  LinkRecord *list_ = nullptr;
};

TEST_F(LongRun, NormalModeMillionChecks) {
  // Defaults: check interval 10, restart wait 30. Over 20 turns A is up for
  // 5 and down for 15 (lost, a request at once and after 6 more checks,
  // reconnected); B goes through pending activation and pending deactivation
  // and is down for 2.
  AddWatched("A", kLinkActive);
  AddWatched("B", kLinkActive);
  RunMillionTurns(
      [](int turn) {
        const int t = turn % 20;
        g_stationState[0] = t < 5 ? kStationActive : 0;
        g_stationState[1] = t < 8    ? kStationActive
                            : t < 10 ? 0
                            : t < 12 ? kStationPendingActivation
                            : t < 15 ? kStationPendingDeactivation
                                     : kStationActive;
      },
      20);
}

TEST_F(LongRun, OrderedModeMillionChecks) {
  // Defaults and ordered mode over A and B. Over 50 turns A goes down for 25
  // (both restart stages, then the move to B), B is lost for 5 (back to A,
  // whose stage starts), then both are up again.
  g_settings.orderedMode = true;
  AddWatched("A", kLinkInactive);
  AddWatched("B", kLinkInactive);
  RunMillionTurns(
      [](int turn) {
        const int t = turn % 50;
        g_stationState[0] = t < 5 || t >= 30 ? kStationActive : 0;
        g_stationState[1] = t >= 25 && t < 30 ? 0 : kStationActive;
      },
      50);
}

}  // namespace
