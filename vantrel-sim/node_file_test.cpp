/*
 * Tests a simulated node whose state lives in a text file, with a lock file and a journal of calls
 * beside it. A typical test puts a node file in the fixture's folder, sends hand-built records
 * through WinVTL or commands through RunControlTool, then checks the return codes in the record
 * and what is left on disk. ReadNodeFile joins the node file with the journal's call count and
 * log, so tests use it where the raw text is not enough. Later tests cover how the file's path
 * follows from the environment and how several processes share one node.
 */
#include "node_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "control_tool.h"
#include "node/verb_records.h"
#include "node_journal.h"
#include "node_verbs.h"
#include "test_support.h"

namespace vantrel {
namespace {

using QueryRecord = std::array<unsigned char, kQueryRecordLength>;

// One running node with one station, whose name queries report as "LINKA   ". Starting it turns
// the first number after the name from 0 to 1 and replaces the last number with the current time.
const std::string kRunningNode =
    "vantrel-sim node 2\n"
    "running 1\n"
    "station 4C494E4B41202020 0 1 0 never 1 1797379000\n"
    "end\n";

// The buffer address and size stay zero, so this record alone asks for no entries to be stored.
// QueryNames adds a buffer to it.
QueryRecord MakeSizeQuery() {
  QueryRecord record{};
  PutU16(record.data() + kOffsetOperationCode, kQueryLinkStations);
  PutU16(record.data() + kOffsetEntriesWanted, 1);
  record[kOffsetListOptions] = kListFromFirst;
  return record;
}

// A name that MakeStationName refuses marks the test failed, but the record is still returned: an
// ASSERT cannot be used in a function that returns a value.
std::array<unsigned char, kStartRecordLength> MakeStart(const char *name) {
  std::array<unsigned char, kStartRecordLength> record{};
  PutU16(record.data() + kOffsetOperationCode, kStartLinkStation);
  StationName padded;
  EXPECT_TRUE(MakeStationName(name, &padded));
  std::copy(padded.begin(), padded.end(), record.begin() + kOffsetStationName);
  return record;
}

using NodeFile = NodeFileTest;

TEST_F(NodeFile, MissingNodeIsNotRunningAndNothingIsCreated) {
  QueryRecord record = MakeSizeQuery();
  // Filled with ones beforehand, so that the zero checked below proves the call wrote this field.
  PutU32(record.data() + kOffsetSecondaryRc, 0xFFFFFFFF);
  WinVTL(record.data(), record.size());
  EXPECT_EQ(GetU16(record.data() + kOffsetPrimaryRc), kPrimaryNotRunning);
  EXPECT_EQ(GetU32(record.data() + kOffsetSecondaryRc), 0u);
  // An empty folder also rules out a lock file or journal made by the failed call.
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

std::vector<std::string> FilesIn(const std::filesystem::path &folder) {
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    files.push_back(entry.path().filename().string());
  // A directory iterator has no fixed order, so names are sorted before tests compare them with a
  // list.
  std::sort(files.begin(), files.end());
  return files;
}

std::uint16_t RunSizeQuery() {
  QueryRecord record = MakeSizeQuery();
  WinVTL(record.data(), record.size());
  return GetU16(record.data() + kOffsetPrimaryRc);
}

// The names a whole query through WinVTL reports, in report order.
std::vector<std::string> QueryNames() {
  std::vector<std::string> names;
  // Room for exactly one entry, so each round brings one name. The record holds this buffer's
  // address, so the vector must not be resized inside the loop.
  std::vector<unsigned char> buffer(kEntryLength);
  QueryRecord record = MakeSizeQuery();
  PutU32(record.data() + kOffsetBufferSize, kEntryLength);
  StoreBufferAddress(record.data(), buffer.data());
  // With stations A and B the first call gives A, the next, after A, gives B, and a third, after
  // B, gives nothing and ends the loop. So n stations cost n + 1 calls, a number that tests of the
  // log and call count rely on.
  for (;;) {
    // Without clearing, a call that stores no entry would leave the last one in place, and the
    // zero test below would not end the loop.
    std::fill(buffer.begin(), buffer.end(), 0);
    WinVTL(record.data(), record.size());
    // A failed call ends the list just as the end of the stations does, so a caller sees a short
    // or empty list, not the error.
    if (GetU16(record.data() + kOffsetPrimaryRc) != kPrimaryOk || GetU16(buffer.data()) == 0)
      return names;
    names.emplace_back(buffer.begin() + kEntryOffsetName, buffer.begin() + kEntryOffsetName + 8);
    std::copy_n(buffer.begin() + kEntryOffsetName, 8, record.begin() + kOffsetStartName);
    // From the second round on, the list goes on behind the name just copied; keeping
    // kListFromFirst would report the first station for ever.
    record[kOffsetListOptions] = kListAfterStartName;
  }
}

TEST_F(NodeFile, StartReplacesTheNodeFileAndTheJournalTakesTheCall) {
  // Seven earlier calls are put on record, so the start below must make the count 8 and not begin
  // again at 1.
  WriteNode(nodePath_, kRunningNode, 7, {});
  // The same time must turn up in the station's line and in the log line.
  g_fakeNow = 1797379231;
  auto start = MakeStart("LINKA");
  WinVTL(start.data(), start.size());
  EXPECT_EQ(GetU16(start.data() + kOffsetPrimaryRc), kPrimaryOk);
  EXPECT_EQ(ReadWholeFile(nodePath_),
            "vantrel-sim node 2\n"
            "running 1\n"
            "station 4C494E4B41202020 1 1 0 never 1 1797379231\n"
            "end\n");
  Node node;
  std::string error;
  ASSERT_EQ(ReadNodeFile(nodePath_, &node, &error), NodeFileStatus::kRead) << error;
  // The node file's text has no call count, as the comparison above shows.
  EXPECT_EQ(node.calls, 8u);
  EXPECT_EQ(node.log, std::vector<std::string>{"1797379231 StartLinkStation \"LINKA   \" 0000"});
  // No temporary file is left.
  EXPECT_EQ(FilesIn(folder_), (std::vector<std::string>{"node", "node.journal", "node.lock"}));
}

// A reader that holds the node file open without the lock, and on Windows
// without sharing its deletion (the C runtime's fopen, an editor), while a
// call changes the node: the call waits it out and is answered.
TEST_F(NodeFile, AChangeWaitsOutAReaderThatHoldsTheNodeFileForAMoment) {
  WriteNode(nodePath_, kRunningNode, 0, {});
  std::ifstream reader(nodePath_, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  // Written by the calling thread and read by this one while both run, hence atomic.
  std::atomic<bool> answered{false};
  auto start = MakeStart("LINKA");
  // The call needs its own thread: it may not return until this one closes the reader.
  std::thread call([&] {
    WinVTL(start.data(), start.size());
    answered = true;
  });
  // The new node file is written beside the old one before it is moved over
  // it: the reader lets go a moment after that, or once the call is answered.
  const auto beside = [&] {
    // rfind with position 0 matches only at the start of the name, so this is a prefix test.
    for (const std::string &name : FilesIn(folder_))
      if (name.rfind("node.tmp.", 0) == 0) return true;
    return false;
  };
  while (!answered && !beside()) std::this_thread::yield();
  // Keeps the reader open past the moment the temporary file appears, so that the move has time to
  // meet it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  reader.close();
  // The record belongs to the other thread until the join; its return code may be read only after
  // it.
  call.join();
  EXPECT_EQ(GetU16(start.data() + kOffsetPrimaryRc), kPrimaryOk);
  Node node;
  std::string error;
  ASSERT_EQ(ReadNodeFile(nodePath_, &node, &error), NodeFileStatus::kRead) << error;
  EXPECT_EQ(node.stations.at(0).state, kStationActive);
  EXPECT_EQ(node.calls, 1u);
}

TEST_F(NodeFile, QueryLeavesTheNodeFileAlone) {
  WriteNode(nodePath_, kRunningNode, 0, {});
  // The time is compared as well as the text, since rewriting the same text would leave the
  // contents equal.
  const std::filesystem::file_time_type written = std::filesystem::last_write_time(nodePath_);
  EXPECT_EQ(QueryNames(), std::vector<std::string>{"LINKA   "});
  EXPECT_EQ(ReadWholeFile(nodePath_), kRunningNode);
  EXPECT_EQ(std::filesystem::last_write_time(nodePath_), written);
  Node node;
  std::string error;
  ASSERT_EQ(ReadNodeFile(nodePath_, &node, &error), NodeFileStatus::kRead) << error;
  // One station takes two calls: the first has a blank start name, the second starts after "LINKA
  // " and finds no more.
  EXPECT_EQ(node.log, (std::vector<std::string>{"1797379200 QueryLinkStations \"\" 0000",
                                                "1797379200 QueryLinkStations \"LINKA   \" 0000"}));
}

TEST_F(NodeFile, EveryChangeIsSeenByTheNextCall) {
  // WinVTL keeps the node between calls; each way the node file can change
  // must reach the next call all the same.
  std::string out, err;
  ASSERT_EQ(RunControlTool({"start"}, &out, &err), 0) << err;
  ASSERT_EQ(RunControlTool({"define", "A", "B"}, &out, &err), 0) << err;
  EXPECT_EQ(QueryNames(), (std::vector<std::string>{"A       ", "B       "}));

  // A change by the tool.
  ASSERT_EQ(RunControlTool({"define", "C"}, &out, &err), 0) << err;
  EXPECT_EQ(QueryNames(), (std::vector<std::string>{"A       ", "B       ", "C       "}));

  // A node file written by hand, in place.
  WriteWholeFile(nodePath_,
                 "vantrel-sim node 2\nrunning 1\nstation 4420202020202020 0 0 0 never 1 0\nend\n");
  EXPECT_EQ(QueryNames(), std::vector<std::string>{"D       "});

  // No node file: the node software is not running; a new one runs again.
  std::filesystem::remove(nodePath_);
  // The node kept from the call before must not answer once its file is gone.
  EXPECT_EQ(RunSizeQuery(), kPrimaryNotRunning);
  ASSERT_EQ(RunControlTool({"start"}, &out, &err), 0) << err;
  ASSERT_EQ(RunControlTool({"define", "E"}, &out, &err), 0) << err;
  EXPECT_EQ(QueryNames(), std::vector<std::string>{"E       "});

  // Stopped and started by the tool.
  ASSERT_EQ(RunControlTool({"stop"}, &out, &err), 0) << err;
  EXPECT_EQ(RunSizeQuery(), kPrimaryNotRunning);
  ASSERT_EQ(RunControlTool({"start"}, &out, &err), 0) << err;
  EXPECT_EQ(RunSizeQuery(), kPrimaryOk);
}

TEST_F(NodeFile, NodeMadeAnewInAFolderMadeAnewIsSeen) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows removes no folder whose files this process holds open";
#else
  std::string out, err;
  ASSERT_EQ(RunControlTool({"start"}, &out, &err), 0) << err;
  ASSERT_EQ(RunControlTool({"define", "OLD"}, &out, &err), 0) << err;
  EXPECT_EQ(QueryNames(), std::vector<std::string>{"OLD     "});
  // Lock file and journal go too: what this process holds open is stale.
  std::filesystem::remove_all(folder_);
  // The folder has the same path but is a new one, so handles opened before still lead to the
  // removed files.
  std::filesystem::create_directories(folder_);
  ASSERT_EQ(RunControlTool({"start"}, &out, &err), 0) << err;
  ASSERT_EQ(RunControlTool({"define", "NEW", "NEWER"}, &out, &err), 0) << err;
  EXPECT_EQ(QueryNames(), (std::vector<std::string>{"NEW     ", "NEWER   "}));
  Node node;
  std::string error;
  ASSERT_EQ(ReadNodeFile(nodePath_, &node, &error), NodeFileStatus::kRead) << error;
  // QueryNames made three calls here: from the first, after NEW and after NEWER. The two made for
  // OLD went with the old journal, and the tool's own commands do not count.
  EXPECT_EQ(node.calls, 3u);
#endif
}

TEST_F(NodeFile, DamagedJournalIsReportedAndLeftAlone) {
  WriteNode(nodePath_, kRunningNode, 0, {});
  const std::filesystem::path journalPath = JournalPathOf(nodePath_);
  QueryRecord first = MakeSizeQuery();
  WinVTL(first.data(), first.size());
  // Taken after a successful call, so the one-byte-longer case below differs from a good journal
  // in its length alone.
  const std::string sound = ReadWholeFile(journalPath);
  ASSERT_EQ(sound.size(), kJournalSize);
  for (const std::string &damaged :
       {std::string(100, 'x'), std::string(kJournalSize, 'x'), std::string(),
        // A sound journal with one byte more is not one of ours.
        sound + 'x'}) {
    // Has to come before the write: Windows will not shorten a file while a view of it is mapped.
    ForgetNodeFile();
    WriteWholeFile(journalPath, damaged);
    QueryRecord record = MakeSizeQuery();
    WinVTL(record.data(), record.size());
    if (damaged.empty()) {
      // An empty journal is one just made: it holds no calls yet.
      EXPECT_EQ(GetU16(record.data() + kOffsetPrimaryRc), kPrimaryOk);
      continue;
    }
    EXPECT_EQ(GetU16(record.data() + kOffsetPrimaryRc), kPrimaryNodeFileFault);
    EXPECT_EQ(GetU32(record.data() + kOffsetSecondaryRc), kSecondaryNodeFileUnreadable);
    // The damaged bytes must survive the call, neither repaired nor replaced by a new journal.
    EXPECT_EQ(ReadWholeFile(journalPath), damaged);
  }
}

#ifndef _WIN32
// A signal during the reservation (a SIGCHLD from an event command of the
// monitor that loaded the node) interrupts it: it is tried again, and the
// call goes on as if nothing had happened.
int g_interruptionsLeft = 0;
// The function that was in g_reserveFileSpace before the test; InterruptedReserve passes calls on
// to it, so it must be set first.
int (*g_realReserve)(int, std::uint64_t) = nullptr;

// EINTR is handed back as the result, not through errno.
int InterruptedReserve(int descriptor, std::uint64_t size) {
  if (g_interruptionsLeft > 0) {
    --g_interruptionsLeft;
    return EINTR;
  }
  return g_realReserve(descriptor, size);
}

TEST_F(NodeFile, InterruptedJournalReservationIsTriedAgain) {
  WriteNode(nodePath_, kRunningNode, 0, {});
  const std::filesystem::path journalPath = JournalPathOf(nodePath_);
  // With the journal gone, the next call has to make one and so reserve its space.
  std::filesystem::remove(journalPath);
  ForgetNodeFile();
  g_realReserve = g_reserveFileSpace;
  g_reserveFileSpace = InterruptedReserve;
  // The first three attempts return EINTR and the fourth reaches the real function; the zero
  // checked below shows all three were used up.
  g_interruptionsLeft = 3;
  QueryRecord record = MakeSizeQuery();
  WinVTL(record.data(), record.size());
  g_reserveFileSpace = g_realReserve;
  EXPECT_EQ(g_interruptionsLeft, 0);
  EXPECT_EQ(GetU16(record.data() + kOffsetPrimaryRc), kPrimaryOk);
  EXPECT_EQ(ReadWholeFile(journalPath).size(), kJournalSize);
}
#endif

TEST_F(NodeFile, DamagedNodeFileIsReportedAndLeftAlone) {
  // All of kRunningNode is valid by itself; only the line after "end" makes this file unreadable.
  const std::string damaged = kRunningNode + "trailing\n";
  WriteWholeFile(nodePath_, damaged);
  QueryRecord record = MakeSizeQuery();
  WinVTL(record.data(), record.size());
  EXPECT_EQ(GetU16(record.data() + kOffsetPrimaryRc), kPrimaryNodeFileFault);
  EXPECT_EQ(GetU32(record.data() + kOffsetSecondaryRc), kSecondaryNodeFileUnreadable);
  EXPECT_EQ(ReadWholeFile(nodePath_), damaged);
}

TEST_F(NodeFile, NodeFileThatIsAFolderIsUnreadable) {
  // Something exists at the path, so the answer must be a fault and not kPrimaryNotRunning, which
  // a missing file gets.
  std::filesystem::create_directory(nodePath_);
  QueryRecord record = MakeSizeQuery();
  WinVTL(record.data(), record.size());
  EXPECT_EQ(GetU16(record.data() + kOffsetPrimaryRc), kPrimaryNodeFileFault);
  EXPECT_EQ(GetU32(record.data() + kOffsetSecondaryRc), kSecondaryNodeFileUnreadable);
}

TEST_F(NodeFile, RefusedRecordNeverTouchesTheFile) {
  WriteWholeFile(nodePath_, kRunningNode);
  QueryRecord record = MakeSizeQuery();
  // One byte less than the 48 passed with the null pointer below. The record is refused, yet it
  // still receives both return codes.
  WinVTL(record.data(), 47);
  EXPECT_EQ(GetU16(record.data() + kOffsetPrimaryRc), kPrimaryBadRecord);
  EXPECT_EQ(GetU32(record.data() + kOffsetSecondaryRc), kSecondaryBadVerb);
  // At 11 bytes the record comes back untouched, without even a return code.
  std::array<unsigned char, 11> shortRecord{};
  WinVTL(shortRecord.data(), shortRecord.size());
  EXPECT_EQ(shortRecord, (std::array<unsigned char, 11>{}));
  WinVTL(nullptr, 48);
  EXPECT_EQ(ReadWholeFile(nodePath_), kRunningNode);
  // No lock file means the refusal came before the node was locked.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "node.lock"));
}

TEST_F(NodeFile, FaultSetByTheToolHitsTheNextCall) {
  std::string out, err;
  ASSERT_EQ(RunControlTool({"start"}, &out, &err), 0) << err;
  ASSERT_EQ(RunControlTool({"fail", "0x1A", "0x10"}, &out, &err), 0) << err;
  // The fault serves once: the first query returns 0x001A and the second succeeds.
  for (const std::uint16_t expected : {0x001A, 0x0000}) {
    QueryRecord record = MakeSizeQuery();
    WinVTL(record.data(), record.size());
    EXPECT_EQ(GetU16(record.data() + kOffsetPrimaryRc), expected);
  }
}

// One row of the path table: three settings and the expected outcome. The path is compared only
// where found is true. On Windows, home is given to LOCALAPPDATA and xdgStateHome is not used.
struct PathCase {
  const char *node;
  const char *xdgStateHome;
  const char *home;
  bool found;
  const char *path;
};

// Saves the variables before each row and puts them back afterwards, also when an ASSERT leaves
// the test body early.
class NodeFilePath : public testing::TestWithParam<PathCase> {
 protected:
  void TearDown() override {
    for (const char *name : {"VANTREL_SIM_NODE", "XDG_STATE_HOME", "HOME"})
      SetEnvironment(name, saved_[name]);
  }
  void SetUp() override {
    for (const char *name : {"VANTREL_SIM_NODE", "XDG_STATE_HOME", "HOME"}) {
      const char *value = std::getenv(name);
      // getenv returns null for an unset variable, from which no string may be built. Unset and
      // empty are therefore saved alike.
      saved_[name] = value ? value : "";
    }
  }
  std::map<std::string, std::string> saved_;
};

#ifndef _WIN32
TEST_P(NodeFilePath, FollowsTheEnvironment) {
  const PathCase &c = GetParam();
  SetEnvironment("VANTREL_SIM_NODE", c.node);
  SetEnvironment("XDG_STATE_HOME", c.xdgStateHome);
  SetEnvironment("HOME", c.home);
  std::filesystem::path path;
  std::string error;
  ASSERT_EQ(FindNodePath(&path, &error), c.found);
  if (c.found) {
    EXPECT_EQ(path, std::filesystem::path(c.path));
  } else {
    // The message has to name the variable a user can set to get out of this.
    EXPECT_NE(error.find("VANTREL_SIM_NODE"), std::string::npos) << error;
  }
}

// VANTREL_SIM_NODE wins and is taken as it stands, even when relative. Next comes XDG_STATE_HOME,
// but only if absolute: "/x" gives /x/vantrel-sim/node, while "relative" is passed over for HOME.
// With all three empty, no path is found.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeFilePath,
    testing::Values(PathCase{"/tmp/n", "/x", "/h", true, "/tmp/n"},
                    PathCase{"rel/n", "", "", true, "rel/n"},
                    PathCase{"", "/x", "/h", true, "/x/vantrel-sim/node"},
                    PathCase{"", "relative", "/h", true, "/h/.local/state/vantrel-sim/node"},
                    PathCase{"", "", "/h", true, "/h/.local/state/vantrel-sim/node"},
                    PathCase{"", "", "", false, ""}));
#else
TEST_P(NodeFilePath, FollowsTheEnvironment) {
  const PathCase &c = GetParam();
  const char *saved = std::getenv("LOCALAPPDATA");
  // Copied at once, because changing the environment may invalidate the pointer from getenv.
  const std::string localAppData = saved ? saved : "";
  SetEnvironment("VANTREL_SIM_NODE", c.node);
  SetEnvironment("LOCALAPPDATA", c.home);
  std::filesystem::path path;
  std::string error;
  const bool found = FindNodePath(&path, &error);
  // TearDown does not cover LOCALAPPDATA, so it is restored here, before an ASSERT can leave the
  // test.
  SetEnvironment("LOCALAPPDATA", localAppData);
  ASSERT_EQ(found, c.found);
  if (c.found) {
    EXPECT_EQ(path, std::filesystem::path(c.path));
  }
}

// LOCALAPPDATA gets no .local/state part: C:\h leads straight to C:\h\vantrel-sim\node.
INSTANTIATE_TEST_SUITE_P(Table, NodeFilePath,
                         testing::Values(PathCase{"C:\\n", "", "C:\\h", true, "C:\\n"},
                                         PathCase{"", "", "C:\\h", true,
                                                  "C:\\h\\vantrel-sim\\node"},
                                         PathCase{"", "", "", false, ""}));
#endif

TEST_F(NodeFile, ProcessesActingAtOnceLoseNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork(); the lock itself is the same LockFileEx code the tool uses";
#else
  std::string out, err;
  ASSERT_EQ(RunControlTool({"start"}, &out, &err), 0) << err;
  constexpr int kProcesses = 4;
  constexpr int kStationsEach = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A failed expectation in a child would not reach the parent's test result, so failures are
      // counted and passed on as the exit status.
      int failures = 0;
      for (int i = 0; i < kStationsEach; ++i) {
        std::string childOut, childErr;
        // The names run from P0S0 to P3S49, so no two processes define the same station.
        const std::string name = "P" + std::to_string(p) + "S" + std::to_string(i);
        failures += RunControlTool({"define", name}, &childOut, &childErr) != 0;
        QueryRecord record = MakeSizeQuery();
        WinVTL(record.data(), record.size());
        failures += GetU16(record.data() + kOffsetPrimaryRc) != kPrimaryOk;
      }
      // _exit ends the child here, without exit handlers or destructors; otherwise it would go on
      // as a second copy of the test program.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a child
    // killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Node node;
  std::string error;
  ASSERT_EQ(ReadNodeFile(nodePath_, &node, &error), NodeFileStatus::kRead) << error;
  // 4 processes with 50 stations each make 200. A lower number means one process overwrote
  // another's change.
  EXPECT_EQ(node.stations.size(), static_cast<std::size_t>(kProcesses * kStationsEach));
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kStationsEach; ++i) {
      StationName name;
      ASSERT_TRUE(MakeStationName("P" + std::to_string(p) + "S" + std::to_string(i), &name));
      EXPECT_NE(FindStation(node, name), kNoStation) << p << " " << i;
    }
  }
  // Each child sends one query per station, so 200 calls again; the tool's defines are not among
  // them.
  EXPECT_EQ(node.calls, static_cast<std::uint64_t>(kProcesses * kStationsEach));
  EXPECT_EQ(node.log.size(), static_cast<std::size_t>(kProcesses * kStationsEach));
#endif
}

}  // namespace
}  // namespace vantrel
