#include "log_rotation.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Files in memory, and names that refuse to move (a reader holding them).
std::map<std::wstring, std::string> g_files;
std::set<std::wstring> g_locked;

bool FakeRename(const std::wstring &from, const std::wstring &to) {
  if (!g_files.count(from) || g_files.count(to) || g_locked.count(from)) return false;
  g_files[to] = g_files[from];
  g_files.erase(from);
  return true;
}

bool FakeRemove(const std::wstring &path) {
  if (g_locked.count(path)) return false;
  g_files.erase(path);
  return true;
}

bool FakeExists(const std::wstring &path) {
  return g_files.count(path) != 0;
}

const LogFileOps kFakeOps = {FakeRename, FakeRemove, FakeExists};
const std::wstring kLog = L"C:\\ProgramData\\TETHRA\\tethra.log";

// Appends as the service's log writer does, rotating first when needed.
void Append(const std::string &bytes, std::uint64_t limit) {
  if (LogNeedsRotation(g_files[kLog].size(), bytes.size(), limit)) RotateLog(kLog, 5, kFakeOps);
  g_files[kLog] += bytes;
}

// Every file's bytes from the oldest to the log.
std::string AllInOrder() {
  std::string all;
  for (int number = 5; number >= 1; --number) {
    auto file = g_files.find(RotatedLogName(kLog, number));
    if (file != g_files.end()) all += file->second;
  }
  return all + g_files[kLog];
}

class LogRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    g_files.clear();
    g_locked.clear();
  }
};

TEST_F(LogRotation, OlderFilesAreNumberedFromTheNewest) {
  EXPECT_EQ(RotatedLogName(L"D:\\logs\\tethra.log", 1), L"D:\\logs\\tethra.log.1");
  EXPECT_EQ(RotatedLogName(L"tethra.log", 5), L"tethra.log.5");
  EXPECT_NE(LogAsideName(L"tethra.log"), RotatedLogName(L"tethra.log", 0));
}

TEST_F(LogRotation, RotatesOnlyWhenTheNextWriteWouldPassTheLimit) {
  const struct {
    std::uint64_t size, adding, limit;
    bool rotate;
  } cases[] = {
      {0, 5000, 100, false},  // an empty log takes any write whole
      {60, 40, 100, false},
      {60, 41, 100, true},
      {100, 1, 100, true},
      {150, 1, 100, true},  // a log grown past the limit
      {kLogRotateBytes - 1, 1, kLogRotateBytes, false},
      {~std::uint64_t{0} - 1, 5, kLogRotateBytes, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(LogNeedsRotation(c.size, c.adding, c.limit), c.rotate)
        << c.size << " + " << c.adding << " against " << c.limit;
  }
}

TEST_F(LogRotation, KeepsFiveFilesNewestFirstWithNoByteLost) {
  std::string written;
  for (int k = 0; k < 12; ++k) {
    const std::string chunk = "chunk " + std::to_string(k) + " " + std::string(30, 'a' + k) + "\n";
    Append(chunk, 64);
    written += chunk;
  }
  // Each file holds one chunk (one is too big to share): the log the last,
  // .1 the one before, ... .5 the sixth from the end; older ones are gone.
  EXPECT_EQ(g_files.size(), 6u);
  EXPECT_EQ(g_files[kLog].substr(0, 8), "chunk 11");
  EXPECT_EQ(g_files[RotatedLogName(kLog, 1)].substr(0, 8), "chunk 10");
  EXPECT_EQ(g_files[RotatedLogName(kLog, 5)].substr(0, 8), "chunk 6 ");
  EXPECT_EQ(AllInOrder(), written.substr(written.find("chunk 6 ")));
}

TEST_F(LogRotation, SmallWritesFillAFileUpToTheLimit) {
  std::string written;
  for (int k = 0; k < 40; ++k) {
    const std::string line = std::to_string(k) + "\n";
    Append(line, 20);
    written += line;
  }
  EXPECT_EQ(AllInOrder(), written.substr(written.size() - AllInOrder().size()));
  for (const auto &file : g_files) EXPECT_LE(file.second.size(), 20u);
  EXPECT_GE(g_files[RotatedLogName(kLog, 1)].size(), 18u);
}

TEST_F(LogRotation, ALogThatCannotMoveStaysAndNoOlderFileIsDropped) {
  std::string written;
  for (int k = 0; k < 6; ++k) {
    const std::string chunk = std::string(50, 'a' + k);
    Append(chunk, 64);
    written += chunk;
  }
  // Each write would take the log past the limit: rotations are tried.
  g_locked.insert(kLog);
  const std::string held(20, 'h');
  for (int k = 0; k < 3; ++k) {
    Append(held, 64);
    written += held;
  }
  // Six files in use, and none dropped while the log could not move.
  EXPECT_EQ(AllInOrder(), written);
  g_locked.clear();
  Append("free", 64);
  EXPECT_EQ(g_files[kLog], "free");
  EXPECT_EQ(AllInOrder(), written.substr(50) + "free");
  EXPECT_EQ(g_files[RotatedLogName(kLog, 1)], std::string(50, 'f') + held + held + held);
}

TEST_F(LogRotation, AnOlderFileThatCannotMoveIsKept) {
  for (int k = 0; k < 4; ++k) Append(std::string(50, 'a' + k), 64);
  g_locked.insert(RotatedLogName(kLog, 2));  // holds "b"
  Append(std::string(50, 'e'), 64);
  // .1 could not move onto the held .2, and the log not onto .1: both wait
  // aside or in place, and nothing was overwritten.
  std::string all;
  for (const auto &file : g_files) all += file.second;
  EXPECT_EQ(all.size(), 5u * 50);
  for (char c = 'a'; c <= 'e'; ++c) EXPECT_NE(all.find(std::string(50, c)), std::string::npos);
}

TEST_F(LogRotation, AFileInTheWayNeverStopsRotationAndTheFilesStayBounded) {
  // Any one older file, the newest, one in the middle or the oldest kept,
  // can neither move nor be removed, for good.
  for (const int heldNumber : {1, 3, 5}) {
    SCOPED_TRACE(heldNumber);
    SetUp();
    for (int k = 0; k < 6; ++k) Append(std::string(50, 'a' + k), 64);
    const std::wstring held = RotatedLogName(kLog, heldNumber);
    const std::string heldBytes(50, static_cast<char>('a' + 5 - heldNumber));
    ASSERT_EQ(g_files[held], heldBytes);
    g_locked.insert(held);
    std::vector<std::string> chunks;
    for (int k = 0; k < 20; ++k) {
      chunks.push_back(std::string(50, 'A' + k));
      Append(chunks.back(), 64);
    }
    // Six files at most, none past the limit, the held one untouched, and
    // the four others that rotation moves hold the four newest rotated
    // chunks, newest first, numbered around the held one: the file below
    // the held one is the one dropped.
    EXPECT_EQ(g_files.size(), 6u);
    for (const auto &file : g_files) EXPECT_LE(file.second.size(), 64u);
    EXPECT_EQ(g_files[held], heldBytes);
    EXPECT_EQ(g_files[kLog], chunks[19]);
    int newest = 18;
    for (int number = 1; number <= 5; ++number) {
      if (number == heldNumber) continue;
      EXPECT_EQ(g_files[RotatedLogName(kLog, number)], chunks[newest]) << number;
      --newest;
    }
    EXPECT_EQ(g_files.count(LogAsideName(kLog)), 0u);
  }
}

TEST_F(LogRotation, ALogLeftAsideByARotationCutShortGoesInFirst) {
  for (int k = 0; k < 3; ++k) Append(std::string(50, 'a' + k), 64);
  // The host ended between moving the log aside and into .1: the aside
  // file is there, and the log was opened anew.
  g_files[LogAsideName(kLog)] = g_files[kLog];
  g_files[kLog] = "new ";
  std::string written = AllInOrder().substr(0, 100) + g_files[LogAsideName(kLog)] + "new ";
  for (int k = 0; k < 12; ++k) {
    const std::string chunk = std::string(50, 'A' + k);
    Append(chunk, 64);
    written += chunk;
  }
  // Rotation went on, bounded, and every byte is there in order but those
  // of the files dropped as the oldest.
  EXPECT_EQ(g_files.count(LogAsideName(kLog)), 0u);
  EXPECT_EQ(g_files.size(), 6u);
  const std::string all = AllInOrder();
  EXPECT_EQ(all, written.substr(written.size() - all.size()));
  EXPECT_EQ(g_files[kLog], std::string(50, 'L'));
}

TEST_F(LogRotation, EveryNumberHeldLeavesTheLogInPlace) {
  for (int k = 0; k < 7; ++k) Append(std::string(50, 'a' + k), 64);
  for (int number = 1; number <= 5; ++number) g_locked.insert(RotatedLogName(kLog, number));
  // The log goes aside but has nowhere to go; the next rotation finds it
  // there, cannot place it either, and leaves the new log where it is.
  Append(std::string(50, 'x'), 64);
  Append(std::string(50, 'y'), 64);
  std::string all;
  for (const auto &file : g_files) all += file.second;
  for (char c : {'c', 'd', 'e', 'f', 'g', 'x', 'y'})
    EXPECT_NE(all.find(std::string(50, c)), std::string::npos) << c;
}

}  // namespace
