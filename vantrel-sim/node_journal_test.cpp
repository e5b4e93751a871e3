/*
 * Checks the journal functions on a plain vector of bytes, with no file, mapping or lock. The
 * fixture formats the vector before each test, and its helpers append lines that carry their own
 * call number, so an expected log can be written as a range of numbers. Some tests read or damage
 * bytes at literal offsets, which ties the layout itself down and not just the functions'
 * agreement with each other.
 */
#include "node_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/byte_order.h"
#include "node_store.h"

namespace vantrel {
namespace {

// A formatted journal in memory, as a process sees its mapping.
class NodeJournal : public testing::Test {
 protected:
  // Starts from 5 changes, not 0, so that a count lost or set back shows up.
  void SetUp() override { FormatJournal(bytes_.data(), 5); }

  std::vector<std::string> Log() {
    std::vector<std::string> log;
    std::string error;
    EXPECT_TRUE(ReadJournalLog(bytes_.data(), &log, &error)) << error;
    return log;
  }

  void Append(int count) {
    // The line is built before the call is counted, so Calls() + 1 is the number this call is
    // about to get.
    for (int i = 0; i < count; ++i) AppendJournalCall(bytes_.data(), LineOf(Calls() + 1));
  }

  std::uint64_t Calls() { return GetJournalCalls(bytes_.data()); }

  static std::string LineOf(std::uint64_t call) { return "line " + std::to_string(call); }

  static std::vector<std::string> LinesOf(std::uint64_t first, std::uint64_t last) {
    std::vector<std::string> lines;
    for (std::uint64_t call = first; call <= last; ++call) lines.push_back(LineOf(call));
    return lines;
  }

  // Filled with a byte that is not zero, so that anything FormatJournal fails to write is noticed.
  std::vector<unsigned char> bytes_ = std::vector<unsigned char>(kJournalSize, 0xEE);
};

TEST_F(NodeJournal, StartsEmptyWithTheChangesGiven) {
  std::string error;
  EXPECT_TRUE(CheckJournal(bytes_.data(), &error)) << error;
  EXPECT_FALSE(IsBlankJournal(bytes_.data()));
  EXPECT_EQ(Calls(), 0u);
  EXPECT_EQ(GetJournalChanges(bytes_.data()), 5u);
  EXPECT_TRUE(Log().empty());
  // The header byte for byte, and nothing left of what the bytes held.
  const std::string magic = "vantrel-sim journal 1\n";
  EXPECT_EQ(std::string(bytes_.begin(), bytes_.begin() + 22), magic);
  EXPECT_EQ(GetU64(bytes_.data() + 48), 5u);  // changes
  // Passes over the magic's 22 bytes and the changes at 48 to 55; the other counts and the slots
  // must be zero.
  for (std::size_t at = 22; at < kJournalSize; ++at) {
    if (at < 48 || at >= 56) {
      ASSERT_EQ(bytes_[at], 0) << at;
    }
  }
}

TEST_F(NodeJournal, CountsCallsAndChangesAtTheirOffsets) {
  Append(3);
  CountNodeChange(bytes_.data());
  EXPECT_EQ(GetU64(bytes_.data() + 32), 3u);  // calls
  EXPECT_EQ(GetU64(bytes_.data() + 40), 0u);  // cleared
  EXPECT_EQ(GetU64(bytes_.data() + 48), 6u);  // changes
  // Call 3 in slot 3: its number, the length of its line, the line.
  const unsigned char *slot = bytes_.data() + kJournalHeaderLength + 3 * kJournalSlotLength;
  EXPECT_EQ(GetU64(slot), 3u);
  EXPECT_EQ(GetU16(slot + 8), 6u);
  EXPECT_EQ(std::string(slot + 10, slot + 16), "line 3");
  EXPECT_EQ(Log(), LinesOf(1, 3));
}

TEST_F(NodeJournal, ShowsTheNewestLinesAfterTheLastClearing) {
  struct Step {
    int appended;
    bool clear;
    std::uint64_t firstShown;  // 0: nothing shown
    std::uint64_t calls;
  };
  const Step steps[] = {
      {999, false, 1, 999},      {1, false, 1, 1000}, {1, false, 2, 1001},
      {2000, false, 2002, 3001}, {0, true, 0, 3001},  {1, false, 3002, 3002},
      {1500, false, 3503, 4502}, {0, true, 0, 4502},
  };
  for (const Step &step : steps) {
    Append(step.appended);
    if (step.clear) ClearJournalLog(bytes_.data());
    EXPECT_EQ(Calls(), step.calls);
    EXPECT_EQ(Log(), step.firstShown == 0 ? std::vector<std::string>{}
                                          : LinesOf(step.firstShown, step.calls))
        << step.calls;
  }
}

TEST_F(NodeJournal, CallCutShortLeavesTheLogAsItWas) {
  // A process that wrote the slot of the next call and ended before counting
  // it: the slot is one that no log shows.
  Append(1500);
  const std::vector<std::string> before = Log();
  // 1501 % 1001 is 500, the slot that held call 500; the log at 1500 calls begins with 501, so
  // writing here disturbs no line shown.
  unsigned char *slot =
      bytes_.data() + kJournalHeaderLength + (1501 % kJournalSlots) * kJournalSlotLength;
  PutU64(slot, 1501);
  PutU16(slot + 8, 4);
  std::copy_n("torn", 4, slot + 10);
  EXPECT_EQ(Calls(), 1500u);
  EXPECT_EQ(Log(), before);
  // The real call 1501 takes the same slot and replaces the torn text.
  Append(1);
  EXPECT_EQ(Log(), LinesOf(502, 1501));
}

TEST_F(NodeJournal, ResetKeepsTheChanges) {
  Append(20);
  CountNodeChange(bytes_.data());
  // Leaves the cleared mark at 20. Had the reset kept it, calls 1 and 2 appended below would count
  // as cleared and the log would be empty.
  ClearJournalLog(bytes_.data());
  ResetJournalCalls(bytes_.data());
  EXPECT_EQ(Calls(), 0u);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(GetJournalChanges(bytes_.data()), 6u);
  Append(2);
  EXPECT_EQ(Log(), LinesOf(1, 2));
}

TEST_F(NodeJournal, RefusesWhatIsNotAJournal) {
  struct Damage {
    const char *what;
    std::size_t at;
    unsigned char value;
    const char *error;
  };
  // Byte 31 is the last of the 32 compared with the magic. Byte 40 is the low byte of the cleared
  // mark, so 9 there exceeds the 3 calls appended.
  const Damage damages[] = {
      {"magic", 0, 'V', "not a vantrel-sim journal of version 1"},
      {"padding after the magic", 31, 1, "not a vantrel-sim journal of version 1"},
      {"cleared beyond the calls", 40, 9, "the log is cleared beyond the last call"},
  };
  for (const Damage &damage : damages) {
    // Formatted anew each round, so that one damage does not hide behind the one before.
    FormatJournal(bytes_.data(), 0);
    Append(3);
    bytes_[damage.at] = damage.value;
    std::string error;
    EXPECT_FALSE(CheckJournal(bytes_.data(), &error)) << damage.what;
    EXPECT_EQ(error, damage.error) << damage.what;
  }
}

TEST_F(NodeJournal, RefusesASlotThatDoesNotHoldItsCall) {
  struct Damage {
    const char *what;
    std::size_t offset;  // within the slot of call 2
    unsigned char value;
  };
  // Offset 0 is the low byte of the call's number and 8 that of the length, where 119 is one more
  // than a slot's text can hold. Offset 11 is the second character of the line.
  const Damage damages[] = {
      {"other call number", 0, 7},
      {"no line", 8, 0},
      {"line too long", 8, 119},
      {"line not plain text", 11, '\n'},
  };
  for (const Damage &damage : damages) {
    FormatJournal(bytes_.data(), 0);
    Append(3);
    bytes_[kJournalHeaderLength + 2 * kJournalSlotLength + damage.offset] = damage.value;
    std::vector<std::string> log;
    std::string error;
    EXPECT_FALSE(ReadJournalLog(bytes_.data(), &log, &error)) << damage.what;
    // Call 1 is intact and read first, so the error names call 2.
    EXPECT_EQ(error, "the log slot of call 2 does not hold that call") << damage.what;
  }
}

TEST_F(NodeJournal, BlankIsAJournalNotYetFormatted) {
  std::vector<unsigned char> blank(kJournalSize, 0);
  EXPECT_TRUE(IsBlankJournal(blank.data()));
  // The last byte of the header, to show that the check reaches its end.
  blank[kJournalHeaderLength - 1] = 1;
  EXPECT_FALSE(IsBlankJournal(blank.data()));
}

}  // namespace
}  // namespace vantrel
