// The node under hostile conditions: a journal cut short or without room on
// the disk, links and foreign files planted in a shared folder, a node path
// that is a link, a lock held by a process that does not go on, a failing
// standard output, and a node at the largest number of stations.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "control_tool.h"
#include "node/node_entry.h"
#include "node/verb_records.h"
#include "node_file.h"
#include "node_journal.h"
#include "node_store.h"
#include "node_verbs.h"
#include "test_support.h"

namespace vantrel {
namespace {

const std::string kRunningNode =
    "vantrel-sim node 2\n"
    "running 1\n"
    "station 4C494E4B41202020 1 1 0 never 1 1797379000\n"
    "end\n";

struct Answer {
  std::uint16_t primary;
  std::uint32_t secondary;
  bool operator==(const Answer &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Answer &answer) {
  return out << std::hex << answer.primary << "/" << answer.secondary;
}

// A size query through WinVTL, as TETHRA begins each query.
Answer RunSizeQuery() {
  std::array<unsigned char, kQueryRecordLength> record{};
  PutU16(record.data() + kOffsetOperationCode, kQueryLinkStations);
  PutU16(record.data() + kOffsetEntriesWanted, 1);
  record[kOffsetListOptions] = kListFromFirst;
  WinVTL(record.data(), record.size());
  return {GetU16(record.data() + kOffsetPrimaryRc), GetU32(record.data() + kOffsetSecondaryRc)};
}

bool IsOneToolLine(const std::string &err) {
  return err.rfind("vantrel-sim: ", 0) == 0 && err.find('\n') == err.size() - 1;
}

// Makes a symbolic link, or tells why this system cannot.
bool MakeLink(const std::filesystem::path &target, const std::filesystem::path &link,
              std::string *why) {
  std::error_code code;
  std::filesystem::create_symlink(target, link, code);
  if (code) *why = "this system makes no symbolic link here: " + code.message();
  return !code;
}

using NodeSafety = NodeFileTest;

TEST_F(NodeSafety, JournalCutShortWhileMappedIsDamagedNotASignal) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows refuses to cut short a file that a process has mapped";
#else
  for (const std::size_t size : {std::size_t{0}, kJournalSize / 2, std::size_t{100}}) {
    SCOPED_TRACE(size);
    std::filesystem::remove(JournalPathOf(nodePath_));
    WriteNode(nodePath_, kRunningNode, 3, {});
    // The first call maps the journal and keeps it mapped.
    ASSERT_EQ(RunSizeQuery(), (Answer{kPrimaryOk, 0}));
    std::filesystem::resize_file(JournalPathOf(nodePath_), size);
    EXPECT_EQ(RunSizeQuery(), (Answer{kPrimaryNodeFileFault, kSecondaryNodeFileUnreadable}));
    EXPECT_EQ(std::filesystem::file_size(JournalPathOf(nodePath_)), size);
    // The tool reads it afresh and says the same in one line.
    std::string out, err;
    if (size != 0) {
      EXPECT_EQ(RunControlTool({"show"}, &out, &err), 1);
      EXPECT_TRUE(IsOneToolLine(err)) << err;
      EXPECT_NE(err.find("is damaged"), std::string::npos) << err;
    }
    ForgetNodeFile();
  }
#endif
}

TEST_F(NodeSafety, JournalWithoutRoomOnTheDiskIsOneLineNotASignal) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a small tmpfs; Windows sets a journal's size with SetEndOfFile, "
                  "which allocates the space or fails";
#else
  // A file system with no room for the journal (128 KiB on a 64 KiB tmpfs):
  // without its space reserved, the journal maps fine and the first store
  // into it is a SIGBUS. The tmpfs is mounted in a child with a mount
  // namespace of its own, so that it goes with the child whatever happens.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::filesystem::path full = folder_ / "full";
  std::filesystem::create_directory(full);
  const std::filesystem::path node = full / "node";
  const std::string expected = "vantrel-sim: cannot make the journal " +
                               JournalPathOf(node).string() + ": No space left on device\n";
  constexpr int kCannotMount = 77;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(kCannotMount);
    SetEnvironment("VANTREL_SIM_NODE", node.string());
    int failed = 0;
    std::string out, err;
    failed |= (RunControlTool({"start"}, &out, &err) != 1 || err != expected) << 0;
    failed |= std::filesystem::exists(node) << 1;
    failed |= (std::filesystem::file_size(JournalPathOf(node)) != 0) << 2;
    // A node file that fits, and the journal that does not: the verb
    // answers that the node cannot be written.
    WriteWholeFile(node, kRunningNode);
    failed |= !(RunSizeQuery() == Answer{kPrimaryNodeFileFault, kSecondaryNodeFileUnwritable}) << 3;
    failed |= (std::filesystem::file_size(JournalPathOf(node)) != 0) << 4;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kCannotMount)
    GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks that failed, as bits";
#endif
}

// Files planted at the names beside the node, each a link to a file of
// someone else; none of them may be written through.
TEST_F(NodeSafety, PlantedLinksBesideTheNodeAreNotFollowed) {
  const std::filesystem::path victims = folder_ / "victims";
  std::filesystem::create_directory(victims);
  const std::string planted = "not yours\n";
  struct Plant {
    const char *suffix;  // after the node file's name
    bool refused;        // the tool refuses the node while it is there
  };
  const std::string pidName = ".tmp." + std::to_string(GetProcessNumber());
  const Plant plants[] = {{".lock", true}, {".journal", true}, {pidName.c_str(), false}};
  for (const Plant &plant : plants) {
    SCOPED_TRACE(plant.suffix);
    ForgetNodeFile();
    std::filesystem::remove(nodePath_);
    for (const char *other : {".lock", ".journal"})
      std::filesystem::remove(nodePath_.string() + other);
    // One victim with text, one empty (a journal would be made in it), one
    // that does not exist yet (a link may make it).
    const std::filesystem::path link = nodePath_.string() + plant.suffix;
    for (const char *victim : {"text", "empty", "absent"}) {
      SCOPED_TRACE(victim);
      std::filesystem::remove(link);
      const std::filesystem::path target = victims / (std::string(victim) + plant.suffix);
      if (std::string(victim) != "absent") WriteWholeFile(target, victim[0] == 't' ? planted : "");
      std::string why;
      if (!MakeLink(target, link, &why)) GTEST_SKIP() << why;
      std::string out, err;
      const int status = RunControlTool({"start"}, &out, &err);
      if (plant.refused) {
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(IsOneToolLine(err)) << err;
      } else {
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(RunControlTool({"define", victim}, &out, &err), 0) << err;
        EXPECT_EQ(RunSizeQuery(), (Answer{kPrimaryOk, 0}));
      }
      EXPECT_TRUE(std::filesystem::is_symlink(link));
      if (std::string(victim) == "absent") {
        EXPECT_FALSE(std::filesystem::exists(target));
      } else {
        EXPECT_EQ(ReadWholeFile(target), victim[0] == 't' ? planted : "");
      }
    }
  }
}

TEST_F(NodeSafety, ForeignFilesBesideTheNodeAreRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "hard links and file owners are set apart by ACLs on Windows, "
                  "where the node's folder is the user's own";
#else
  std::string out, err;
  ASSERT_EQ(RunControlTool({"start"}, &out, &err), 0) << err;
  const std::string journal = ReadWholeFile(JournalPathOf(nodePath_));
  // A second name for the journal, as a hard link planted elsewhere gives it.
  std::filesystem::create_hard_link(JournalPathOf(nodePath_), folder_ / "other");
  EXPECT_EQ(RunControlTool({"define", "A"}, &out, &err), 1);
  EXPECT_EQ(err, "vantrel-sim: the journal " + JournalPathOf(nodePath_).string() +
                     " is damaged: it has other names (hard links)\n");
  EXPECT_EQ(RunSizeQuery(), (Answer{kPrimaryNodeFileFault, kSecondaryNodeFileUnreadable}));
  std::filesystem::remove(folder_ / "other");
  EXPECT_EQ(RunControlTool({"define", "A"}, &out, &err), 0) << err;
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  for (const char *suffix : {".lock", ".journal"}) {
    SCOPED_TRACE(suffix);
    const std::filesystem::path file = nodePath_.string() + suffix;
    ASSERT_EQ(chown(file.c_str(), 4321, 4321), 0) << std::strerror(errno);
    const std::string before = ReadWholeFile(nodePath_);
    EXPECT_EQ(RunControlTool({"define", "B"}, &out, &err), 1);
    EXPECT_TRUE(IsOneToolLine(err)) << err;
    EXPECT_NE(err.find("owned by another user"), std::string::npos) << err;
    ForgetNodeFile();
    EXPECT_EQ(RunSizeQuery().primary, kPrimaryNodeFileFault);
    EXPECT_EQ(ReadWholeFile(nodePath_), before);
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0) << std::strerror(errno);
  }
#endif
}

TEST_F(NodeSafety, NodePathThatIsALinkKeepsNamingTheSameNode) {
  const std::filesystem::path realFolder = folder_ / "real";
  const std::filesystem::path realNode = realFolder / "node";
  std::filesystem::create_directory(realFolder);
  const std::filesystem::path link = folder_ / "link";
  std::string why;
  // A relative link, followed from the link's own folder.
  if (!MakeLink(std::filesystem::path("real") / "node", link, &why)) GTEST_SKIP() << why;
  // Through the link the node is made where the link points.
  SetEnvironment("VANTREL_SIM_NODE", link.string());
  std::string out, err;
  ASSERT_EQ(RunControlTool({"start"}, &out, &err), 0) << err;
  ASSERT_EQ(RunControlTool({"define", "A"}, &out, &err), 0) << err;
  EXPECT_EQ(RunSizeQuery(), (Answer{kPrimaryOk, 0}));
  // A change through the real name is seen through the link, by the tool and
  // by a process that holds the node between calls.
  SetEnvironment("VANTREL_SIM_NODE", realNode.string());
  ASSERT_EQ(RunControlTool({"define", "B"}, &out, &err), 0) << err;
  ASSERT_EQ(RunControlTool({"delete", "A"}, &out, &err), 0) << err;
  SetEnvironment("VANTREL_SIM_NODE", link.string());
  out.clear();
  ASSERT_EQ(RunControlTool({"show"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("\"B       \""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"A       \""), std::string::npos) << out;
  std::array<unsigned char, kStartRecordLength> start{};
  PutU16(start.data() + kOffsetOperationCode, kStartLinkStation);
  std::copy_n("A       ", 8, start.begin() + kOffsetStationName);
  WinVTL(start.data(), start.size());
  EXPECT_EQ(GetU32(start.data() + kOffsetSecondaryRc), kSecondaryUnknownStation);
  // The link is still the link; every file lies beside the real node.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::vector<std::string> beside;
  for (const auto &entry : std::filesystem::directory_iterator(folder_))
    beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"link", "real"}));
  EXPECT_TRUE(std::filesystem::exists(realFolder / "node.lock"));
  EXPECT_TRUE(std::filesystem::exists(realFolder / "node.journal"));
}

TEST_F(NodeSafety, NodePathLinkOfAnotherUserIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "links of other users are a matter of ACLs on Windows, where the node's "
                  "folder is the user's own";
#else
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const std::filesystem::path target = folder_ / "elsewhere";
  std::filesystem::create_symlink(target, nodePath_);
  ASSERT_EQ(lchown(nodePath_.c_str(), 4321, 4321), 0) << std::strerror(errno);
  std::string out, err;
  EXPECT_EQ(RunControlTool({"start"}, &out, &err), 1);
  EXPECT_EQ(err, "vantrel-sim: the node file " + nodePath_.string() +
                     " is a symbolic link of another user; it is not followed\n");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(RunSizeQuery(), (Answer{kPrimaryNodeFileFault, kSecondaryNodeFileUnreadable}));
#endif
}

// The lock held by a process that does not go on (stopped, or in a debugger):
// here another open lock file of this very process, which conflicts with the
// node's own as another process's would.
TEST_F(NodeSafety, LockHeldForTooLongIsOneLineAndTheLockCodes) {
  std::string out, err;
  ASSERT_EQ(RunControlTool({"start"}, &out, &err), 0) << err;
  ASSERT_EQ(RunSizeQuery(), (Answer{kPrimaryOk, 0}));
  const std::uint32_t savedWait = g_lockWaitMilliseconds;
  g_lockWaitMilliseconds = 300;
  NodeLock holder;
  std::string error;
  ASSERT_TRUE(LockNodeFile(nodePath_, &holder, &error)) << error;
  for (const std::vector<std::string> &command :
       {std::vector<std::string>{"show"}, std::vector<std::string>{"define", "A"}}) {
    EXPECT_EQ(RunControlTool(command, &out, &err), 1);
    EXPECT_EQ(err, "vantrel-sim: " + DescribeLockWait() + "\n");
  }
  EXPECT_EQ(RunSizeQuery(), (Answer{kPrimaryNodeFileFault, kSecondaryNodeFileUnwritable}));
  UnlockNodeFile(&holder);
  g_lockWaitMilliseconds = savedWait;
  EXPECT_EQ(RunSizeQuery(), (Answer{kPrimaryOk, 0}));
  EXPECT_EQ(RunControlTool({"define", "A"}, &out, &err), 0) << err;
}

TEST_F(NodeSafety, LockWaitIsSaidInTheUnitGiven) {
  const std::uint32_t savedWait = g_lockWaitMilliseconds;
  g_lockWaitMilliseconds = kLockWaitSeconds * 1000;
  EXPECT_EQ(DescribeLockWait(),
            "the node is locked by another process, which held it for more than 5 seconds "
            "(is a process stopped?)");
  g_lockWaitMilliseconds = 250;
  EXPECT_NE(DescribeLockWait().find("more than 250 milliseconds"), std::string::npos);
  g_lockWaitMilliseconds = savedWait;
}

bool FailToWrite(const std::string &, std::string *error) {
  *error = "cannot write to standard output: No space left on device";
  return false;
}

TEST_F(NodeSafety, FailedOutputIsOneLineAndClearsNoLog) {
  WriteNode(nodePath_, kRunningNode, 3, {"1797379000 QueryLinkStations \"\" 0000"});
  const std::string journal = ReadWholeFile(JournalPathOf(nodePath_));
  for (const std::vector<std::string> &command :
       {std::vector<std::string>{"log", "--clear"}, std::vector<std::string>{"log"},
        std::vector<std::string>{"show"}, std::vector<std::string>{"help"}}) {
    SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
    std::string err;
    EXPECT_EQ(RunControlTool(command, FailToWrite, &err), 1);
    EXPECT_EQ(err, "vantrel-sim: cannot write to standard output: No space left on device\n");
    EXPECT_EQ(ReadWholeFile(JournalPathOf(nodePath_)), journal);
  }
}

TEST_F(NodeSafety, LogClearKeepsTheCallsThatCameWhileItPrinted) {
  WriteNode(nodePath_, kRunningNode, 3, {"1797379000 QueryLinkStations \"\" 0000"});
  std::string printed, err;
  // A verb call of another process while the log is being written out.
  const auto writeOut = [&printed](const std::string &text, std::string *) {
    printed += text;
    return RunSizeQuery() == Answer{kPrimaryOk, 0};
  };
  EXPECT_EQ(RunControlTool({"log", "--clear"}, writeOut, &err), 0) << err;
  EXPECT_EQ(printed, "1797379000 QueryLinkStations \"\" 0000\n");
  std::string out;
  ASSERT_EQ(RunControlTool({"log"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "1797379200 QueryLinkStations \"\" 0000\n");
  ASSERT_EQ(RunControlTool({"log", "--clear"}, &out, &err), 0) << err;
  out.clear();
  ASSERT_EQ(RunControlTool({"log"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "");
}

TEST_F(NodeSafety, DefineStopsAtTheLargestNumberOfStationsTheQueryReports) {
  Node node;
  node.running = true;
  for (std::size_t i = 0; i + 1 < kStationLimit; ++i) {
    Station station;
    ASSERT_TRUE(MakeStationName("S" + std::to_string(i), &station.name));
    node.stations.push_back(station);
  }
  WriteNode(nodePath_, FormatNodeText(node), 0, {});
  const std::string before = ReadWholeFile(nodePath_);
  std::string out, err;
  // All or nothing: two more would be one too many.
  EXPECT_EQ(RunControlTool({"define", "X", "Y"}, &out, &err), 1);
  EXPECT_EQ(err, "vantrel-sim: a node holds at most 65535 link stations; it has 65534\n");
  // Compared as a whole: a diff of two 4 MB texts would take for ever.
  EXPECT_TRUE(ReadWholeFile(nodePath_) == before) << "the node file changed";
  EXPECT_EQ(RunControlTool({"define", "X"}, &out, &err), 0) << err;
  EXPECT_EQ(RunControlTool({"define", "Y"}, &out, &err), 1);
  EXPECT_EQ(err, "vantrel-sim: a node holds at most 65535 link stations; it has 65535\n");
  ASSERT_EQ(ReadNodeFile(nodePath_, &node, &err), NodeFileStatus::kRead) << err;
  EXPECT_EQ(node.stations.size(), kStationLimit);
}

}  // namespace
}  // namespace vantrel
