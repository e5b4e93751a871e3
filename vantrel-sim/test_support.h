// Shared by the unit tests that work on a real node file: a fixture that gives
// each test its own folder and node file, and a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel {

// The calendar second that the fake clock reports.
extern std::int64_t g_fakeNow;

// Sets an environment variable; an empty value removes it.
void SetEnvironment(const char *name, const std::string &value);

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path &path);

// Writes a whole file, replacing it.
void WriteWholeFile(const std::filesystem::path &path, const std::string &text);

// Writes the node file's text and gives the node a journal of `calls` calls
// whose log shows `log` (at most `calls` lines), as verb calls leave it.
void WriteNode(const std::filesystem::path &path, const std::string &text, std::uint64_t calls,
               const std::vector<std::string> &log);

// Names a table's test case after its `what` field, so that test lists read.
template <typename Case>
std::string NameAfterWhat(const testing::TestParamInfo<Case> &info) {
  std::string name;
  for (const char c : std::string(info.param.what)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return name;
}

// A test with its own empty folder, VANTREL_SIM_NODE naming `node` in it, and
// the node's clock pointed at g_fakeNow; what WinVTL keeps open between calls
// is let go at the end.
class NodeFileTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path folder_;
  std::filesystem::path nodePath_;
  std::int64_t (*previousClock_)() = nullptr;
};

}  // namespace vantrel
