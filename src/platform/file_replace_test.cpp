// ReplaceFile of the real platform, on real files in a folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "test_support/tethra_fixture.h"

#ifdef _WIN32
#include "platform/win32/win32_platform.h"
#include "test_support/fake_folders.h"
#include "windows_shared/system_text.h"
// windows.h names the system's ReplaceFileW so; here it is the table's.
#undef ReplaceFile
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

#ifdef _WIN32
TEST_F(RealReplaceFile, AsLocalSystemItWritesOnlyInAFolderJudgedSafeAndHeldMeanwhile) {
  const FolderAccess access = FreshFakeFolderAccess();
  HeldWay held;
  const fs::path target = folder_ / "t.prom";
  const fs::path temporary = folder_ / "t.prom.tmp";
  const std::wstring folder = folder_.wstring();
  std::string reason;
  auto replace = [&](const std::string &text) {
    return ReplaceFileInHeldFolder(access, &held, Utf8(target).c_str(), Utf8(temporary).c_str(),
                                   text.data(), text.size(), &reason);
  };
  ASSERT_TRUE(replace("x 1\n")) << reason;
  EXPECT_EQ(Contents(target), "x 1\n");
  // Its folder and every one above it, from the root down, held from the
  // first write on.
  std::vector<std::wstring> holds;
  for (const std::wstring &above : WayTo(folder)) holds.push_back(L"hold " + above);
  EXPECT_EQ(g_fakeFolders.events, holds);
  EXPECT_EQ(held.folder(), folder);
  // The next write judges them again by the handles held, opening nothing.
  ASSERT_TRUE(replace("x 2\n")) << reason;
  EXPECT_EQ(g_fakeFolders.events, holds);
  // A folder above opened to users since: the write fails, naming it, and
  // the file is left as it was; nothing stays held.
  const std::wstring above = folder_.parent_path().wstring();
  g_fakeFolders.facts[above] =
      SecurityFacts{L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)", false};
  EXPECT_FALSE(replace("x 3\n"));
  EXPECT_EQ(reason.rfind("its folder " + AnsiFromWide(folder) +
                             " is not safe for LocalSystem: " + AnsiFromWide(above) +
                             " on its way lets NT AUTHORITY\\Authenticated Users rename it or "
                             "what is in it; secure it with: icacls \"" +
                             AnsiFromWide(above) + "\"",
                         0),
            0u)
      << reason;
  EXPECT_EQ(Contents(target), "x 2\n");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(held.held());
  EXPECT_TRUE(g_fakeFolders.held.empty());
  // Secured again: the next write holds the way anew and writes.
  g_fakeFolders.facts.erase(above);
  ASSERT_TRUE(replace("x 4\n")) << reason;
  EXPECT_EQ(Contents(target), "x 4\n");
  EXPECT_EQ(g_fakeFolders.held.size(), holds.size());
  EXPECT_EQ(g_fakeFolders.strayReads, 0);
  held.Release();
}

TEST_F(RealReplaceFile, AsLocalSystemItWritesNothingInAFolderUsersMayChange) {
  const FolderAccess access = FreshFakeFolderAccess();
  g_fakeFolders.facts[folder_.wstring()] =
      SecurityFacts{L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", false};
  HeldWay held;
  const fs::path target = folder_ / "t.prom";
  std::string reason;
  EXPECT_FALSE(ReplaceFileInHeldFolder(access, &held, Utf8(target).c_str(),
                                       Utf8(folder_ / "t.prom.tmp").c_str(), "x 1\n", 4, &reason));
  EXPECT_NE(reason.find(": BUILTIN\\Users may change it; secure it with: icacls"),
            std::string::npos)
      << reason;
  EXPECT_FALSE(fs::exists(target));
}
#endif

}  // namespace
