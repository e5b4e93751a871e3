// ReplaceFile of the real platform, on real files in a folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "test_support/tethra_fixture.h"

#ifdef _WIN32
#include "windows_shared/system_text.h"
#else
#include <cerrno>
#include <cstring>
#endif

namespace {

namespace fs = std::filesystem;

std::string Utf8(const fs::path &path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string Contents(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class RealReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("tethra-replace-file-" + std::to_string(RealPlatform().ProcessId()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }

  void TearDown() override { fs::remove_all(folder_); }

  // Replaces `target` with `text` through `temporary`; the reason when it fails.
  bool Replace(const fs::path &target, const fs::path &temporary, const std::string &text,
               std::string *reason) {
    return RealPlatform().ReplaceFile(Utf8(target).c_str(), Utf8(temporary).c_str(), text.data(),
                                      text.size(), reason);
  }

  fs::path folder_;
};

TEST_F(RealReplaceFile, PutsTheNewFileInPlaceAndLeavesNoTemporaryFile) {
  // A name outside ASCII: UTF-8 text on every system.
  const fs::path target = folder_ / fs::path(u8"m\u00e9triques.prom");
  const fs::path temporary = folder_ / fs::path(u8"m\u00e9triques.prom.7.tmp");
  std::string reason;
  const std::string lines = "a 1\nb 2\n";
  ASSERT_TRUE(Replace(target, temporary, lines, &reason)) << reason;
  EXPECT_EQ(Contents(target), lines);  // byte for byte: no \r anywhere
  ASSERT_TRUE(Replace(target, temporary, "c 3\n", &reason)) << reason;
  EXPECT_EQ(Contents(target), "c 3\n");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

#ifndef _WIN32
TEST_F(RealReplaceFile, AReaderOfTheOldFileReadsItWhole) {
  // A reader that opened the file before a write reads the old file to its
  // end: the new one takes the name, nothing is written into the old one.
  const fs::path target = folder_ / "t.prom";
  const fs::path temporary = folder_ / "t.prom.1.tmp";
  std::string reason;
  ASSERT_TRUE(Replace(target, temporary, "old 1\nold 2\n", &reason)) << reason;
  std::ifstream reader(target, std::ios::binary);
  ASSERT_TRUE(Replace(target, temporary, "new\n", &reason)) << reason;
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()),
            "old 1\nold 2\n");
  EXPECT_EQ(Contents(target), "new\n");
}
#endif

TEST_F(RealReplaceFile, FailsWithTheSystemsReasonAndLeavesNothingBehind) {
  struct Case {
    const char *what;
    fs::path target;
    fs::path temporary;
  };
  // A target that is a folder with a file in it cannot be replaced by a file.
  fs::create_directories(folder_ / "taken" / "inside");
  const Case cases[] = {
      {"folder missing", folder_ / "missing" / "t.prom", folder_ / "missing" / "t.prom.1.tmp"},
      {"a folder in the way", folder_ / "taken", folder_ / "taken.1.tmp"},
  };
  for (const Case &c : cases) {
    std::string reason;
    EXPECT_FALSE(Replace(c.target, c.temporary, "x 1\n", &reason)) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
    EXPECT_FALSE(fs::exists(c.temporary)) << c.what;
  }
  EXPECT_TRUE(fs::is_directory(folder_ / "taken" / "inside"));
}

TEST_F(RealReplaceFile, AFailedRenameIsToldWithItsOwnReason) {
  // The file is written whole; only the last step, the rename over a folder
  // in the way, fails: the reason is that step's.
  fs::create_directories(folder_ / "taken" / "inside");
  std::string reason;
  EXPECT_FALSE(Replace(folder_ / "taken", folder_ / "taken.1.tmp", "x 1\n", &reason));
#ifdef _WIN32
  constexpr unsigned long kAccessDenied = 5;  // ERROR_ACCESS_DENIED
  EXPECT_EQ(reason, SystemMessage(kAccessDenied));
#else
  EXPECT_EQ(reason, std::strerror(EISDIR));
#endif
}

TEST_F(RealReplaceFile, WhatWasLeftAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  const fs::path target = folder_ / "t.prom";
  const fs::path temporary = folder_ / "t.prom.1.tmp";
  const fs::path victim = folder_ / "victim";
  std::ofstream(victim, std::ios::binary) << "keep\n";
  std::ofstream(temporary, std::ios::binary)
      << "a stale half-written file that is longer than the new one\n";
  std::string reason;
  ASSERT_TRUE(Replace(target, temporary, "x 1\n", &reason)) << reason;
  EXPECT_EQ(Contents(target), "x 1\n");
#ifndef _WIN32
  // A link planted at the temporary name is not followed.
  fs::create_symlink(victim, temporary);
  ASSERT_TRUE(Replace(target, temporary, "x 2\n", &reason)) << reason;
  EXPECT_EQ(Contents(target), "x 2\n");
  EXPECT_FALSE(fs::is_symlink(target));
#endif
  EXPECT_EQ(Contents(victim), "keep\n");
  EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
