/*
 * Builds the on-disk and process-wide state that node tests run against. SetUp creates a folder,
 * points VANTREL_SIM_NODE at a path inside it and swaps the global clock reader for one returning
 * g_fakeNow; TearDown undoes this. The node file itself does not exist until a test writes it, for
 * instance through WriteNode, which fills text and journal together.
 */
#include "test_support.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "node_file.h"
#include "node_journal.h"
#include "node_verbs.h"

namespace vantrel {

std::int64_t g_fakeNow = 0;

namespace {

std::int64_t ReadFakeClock() {
  return g_fakeNow;
}

}  // namespace

void SetEnvironment(const char *name, const std::string &value) {
#ifdef _WIN32
  // An empty value makes _putenv_s remove the variable, matching the unsetenv branch below.
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}

std::string ReadWholeFile(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // Inserting an empty buffer sets failbit on the stream, which is harmless here because str()
  // still returns an empty string.
  text << file.rdbuf();
  return text.str();
}

void WriteWholeFile(const std::filesystem::path &path, const std::string &text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void WriteNode(const std::filesystem::path &path, const std::string &text, std::uint64_t calls,
               const std::vector<std::string> &log) {
  // A failed ASSERT only returns from this function, so the calling test carries on unless it
  // checks for fatal failures.
  ASSERT_LE(log.size(), calls);
  WriteWholeFile(path, text);
  JournalMap journal;
  std::string error;
  ASSERT_EQ(OpenJournal(path, true, &journal, &error), JournalStatus::kMapped) << error;
  // Start from zero so that the total depends only on the appends below.
  ResetJournalCalls(journal.bytes);
  // Calls without a line shown, then the calls whose lines are shown.
  for (std::uint64_t call = log.size(); call < calls; ++call) AppendJournalCall(journal.bytes, "x");
  // Drops the filler lines. With calls = 5 and two log lines, the loop ran for 2, 3 and 4, and the
  // two real lines bring the total to five.
  ClearJournalLog(journal.bytes);
  for (const std::string &line : log) AppendJournalCall(journal.bytes, line);
  CountNodeChange(journal.bytes);
  UnmapJournalFile(&journal);
}

void NodeFileTest::SetUp() {
  const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
  // The process number keeps test processes running in parallel out of each other's folders.
  std::string leaf = "vantrel-sim-test-" + std::to_string(GetProcessNumber()) + "-" +
                     test->test_suite_name() + "-" + test->name();
  // Parameterized tests have slashes in their names.
  std::replace(leaf.begin(), leaf.end(), '/', '_');
  folder_ = std::filesystem::temp_directory_path() / leaf;
  // Process numbers get reused, so an earlier run that died may have left this folder behind.
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
  nodePath_ = folder_ / "node";
  SetEnvironment("VANTREL_SIM_NODE", nodePath_.string());
  g_fakeNow = 1797379200;
  // Must be saved before the next line overwrites it, since TearDown restores from it.
  previousClock_ = g_readClock;
  g_readClock = ReadFakeClock;
}

void NodeFileTest::TearDown() {
  // Windows removes no file that a process holds open.
  ForgetNodeFile();
  std::error_code ignored;
  // The error_code overload reports failure without throwing, so the environment and clock are
  // still restored.
  std::filesystem::remove_all(folder_, ignored);
  SetEnvironment("VANTREL_SIM_NODE", "");
  g_readClock = previousClock_;
}

}  // namespace vantrel
