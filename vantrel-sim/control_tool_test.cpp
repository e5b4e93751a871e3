/*
 * These tests run the tool's commands in-process through RunControlTool and compare the exit
 * status, both output texts and the node and journal files left on disk. Most begin from a
 * two-station node written to disk, run commands, then read the files back under the node lock.
 * Some also issue verb calls to the same node, which shows that the tool's settings govern later
 * calls and that those calls appear in its output. Time comes from the settable clock `g_fakeNow`,
 * so state changes that depend on elapsed seconds are tested without waiting. Tables of parameters
 * at the end cover refused commands, absent and damaged nodes, and number parsing.
 */
#include "control_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "node/verb_records.h"
#include "node_file.h"
#include "node_journal.h"
#include "node_store.h"
#include "node_verbs.h"
#include "test_support.h"

namespace vantrel {
namespace {

// Lies 200 seconds after the sample stations' change time and 100 after its log lines, so a
// `changedAt` equal to it proves that the command under test stamped the station.
constexpr std::int64_t kStart = 1797379200;

// What one command left behind. `status` has no initial value; RunTool sets it.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// The string overload adds to `out`, so each run starts from fresh strings and the texts compared
// belong to this command alone.
ToolRun RunTool(const std::vector<std::string> &args) {
  ToolRun run;
  run.status = RunControlTool(args, &run.out, &run.err);
  return run;
}

// Goes through MakeStationName so that the result has the stored form, filled with blanks to eight
// characters: "LINKA" equals the sample's 4C494E4B41202020. EXPECT is used since ASSERT cannot
// return from a function that has a result.
StationName Name(const std::string &text) {
  StationName name;
  EXPECT_TRUE(MakeStationName(text, &name));
  return name;
}

// A node with two stations, as the tests start from; its journal holds two
// calls and their log lines.
const std::string kSampleNode =
    "vantrel-sim node 2\n"
    "running 1\n"
    "station 4C494E4B41202020 1 1 0 never 1 1797379000\n"
    "station 4C494E4B42202020 0 0 5 40 1 1797379000\n"
    "end\n";
// Both lines are queries, so the next query is query call 3 while the next start is start call 1.
// The fault and hang numbers expected below build on this.
const std::vector<std::string> kSampleLog = {
    "1797379100 QueryLinkStations \"\" 0000",
    "1797379100 QueryLinkStations \"LINKA   \" 0000",
};

// Base of the tests that need a node. It writes none by itself: a test that wants the sample calls
// WriteSample, the others see what a command does without a node file.
class ControlTool : public NodeFileTest {
 protected:
  // The node as another process reads it: under its lock, so that a call
  // of this process that changes it meanwhile (on a thread of the test) is
  // never read half-way, nor kept from replacing the file.
  Node ReadNode() {
    Node node;
    std::string error;
    NodeLock lock;
    EXPECT_TRUE(LockNodeFile(nodePath_, &lock, &error)) << error;
    EXPECT_EQ(ReadNodeFile(nodePath_, &node, &error), NodeFileStatus::kRead) << error;
    // The copy is complete here, so the lock goes before the caller runs a further command or call
    // on the same file.
    UnlockNodeFile(&lock);
    return node;
  }
  // After the name in hexadecimal, a station line gives state, preferred flag, activation delay,
  // drop-after, reachable and change time. LINKB is thus inactive, not preferred, with a delay of
  // 5 and a drop after 40 seconds.
  void WriteSample() { WriteNode(nodePath_, kSampleNode, 2, kSampleLog); }
};

// No node is written first, so help has to work without one. The bad-call table refuses `help me`,
// so these words stand alone.
TEST_F(ControlTool, HelpGoesToStandardOutput) {
  for (const char *word : {"help", "--help", "-h"}) {
    const ToolRun run = RunTool({word});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kUsageText);
    EXPECT_EQ(run.err, "");
  }
}

// The whole usage text goes to standard error here, unlike the other usage errors, which give a
// single line starting with the program name.
TEST_F(ControlTool, NoArgumentsIsAUsageError) {
  const ToolRun run = RunTool({});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kUsageText);
}

// Neither `a` nor `b` exists beforehand, so start has to create the missing folders as well as the
// node file.
TEST_F(ControlTool, StartCreatesAnEmptyRunningNode) {
  const std::filesystem::path nested = folder_ / "a" / "b" / "node";
  SetEnvironment("VANTREL_SIM_NODE", nested.string());
  const ToolRun run = RunTool({"start"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(ReadWholeFile(nested), "vantrel-sim node 2\nrunning 1\nend\n");
  // The journal has its full size from the start, although no call has been logged yet.
  EXPECT_EQ(std::filesystem::file_size(JournalPathOf(nested)), kJournalSize);
}

TEST_F(ControlTool, StartOfANodeMadeAfreshForgetsEarlierCalls) {
  // The node file went, its journal stayed.
  WriteSample();
  // The journal left behind still records two calls. Were start to take it over, the new node
  // would report 2 calls and their log lines instead of none.
  std::filesystem::remove(nodePath_);
  ASSERT_EQ(RunTool({"start"}).status, 0);
  const Node node = ReadNode();
  EXPECT_EQ(node.calls, 0u);
  EXPECT_TRUE(node.log.empty());
  EXPECT_TRUE(node.stations.empty());
}

// Stopping and starting change only the running flag: the stations stay, and so do the two log
// lines kept in the journal.
TEST_F(ControlTool, StopAndStartKeepTheStations) {
  WriteSample();
  ASSERT_EQ(RunTool({"stop"}).status, 0);
  Node node = ReadNode();
  EXPECT_FALSE(node.running);
  EXPECT_EQ(node.stations.size(), 2u);
  ASSERT_EQ(RunTool({"start"}).status, 0);
  node = ReadNode();
  EXPECT_TRUE(node.running);
  EXPECT_EQ(node.stations.size(), 2u);
  EXPECT_EQ(node.log.size(), 2u);
}

// The node is stopped first to show that demo also starts it. Only the stations are replaced; the
// two logged calls remain.
TEST_F(ControlTool, DemoReplacesTheStations) {
  WriteSample();
  ASSERT_EQ(RunTool({"stop"}).status, 0);
  ASSERT_EQ(RunTool({"demo"}).status, 0);
  const Node node = ReadNode();
  EXPECT_TRUE(node.running);
  EXPECT_EQ(FindStation(node, Name("LINKA")), kNoStation);
  // An ASSERT, because the checks below index `stations[0]`, which must not happen on an empty
  // list.
  ASSERT_GE(node.stations.size(), 3u);
  // The first station is the preferred network-node link that drops now and then.
  EXPECT_EQ(node.stations[0].preferred, 1);
  EXPECT_EQ(node.stations[0].state, kStationActive);
  EXPECT_TRUE(node.stations[0].dropAfter.has_value());
  // At least one demo station is not active, so the demo list shows more than one state.
  EXPECT_GT(std::count_if(node.stations.begin(), node.stations.end(),
                          [](const Station &s) { return s.state != kStationActive; }),
            0);
  EXPECT_EQ(node.log.size(), 2u);
}

// Like start, and unlike the commands listed for ControlToolWithoutNode, demo creates the node
// itself.
TEST_F(ControlTool, DemoWithoutANodeStartsOne) {
  ASSERT_EQ(RunTool({"demo"}).status, 0);
  EXPECT_TRUE(ReadNode().running);
}

// Options count for every name in the command wherever they stand: `link1` comes before `--state`
// and still gets it, and LINK2 gets the options after it. The delay 0x10 is stored as 16, and
// lower case in a name is kept.
TEST_F(ControlTool, DefineAppendsStationsInTheOrderGiven) {
  WriteSample();
  g_fakeNow = kStart;
  const ToolRun run =
      RunTool({"define", "link1", "--state", "pending-activation", "LINK2", "--activation-delay",
               "0x10", "--drop-after", "30", "--preferred", "--unreachable"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Node node = ReadNode();
  ASSERT_EQ(node.stations.size(), 4u);
  // Places 0 and 1 hold the sample's LINKA and LINKB, so the new stations are at 2 and 3.
  for (std::size_t i : {2u, 3u}) {
    const Station &station = node.stations[i];
    EXPECT_EQ(station.state, kStationPendingActivation);
    EXPECT_EQ(station.preferred, 1);
    EXPECT_EQ(station.activationDelay, 16u);
    EXPECT_EQ(station.dropAfter, 30u);
    EXPECT_FALSE(station.reachable);
    EXPECT_EQ(station.changedAt, kStart);
  }
  EXPECT_EQ(node.stations[2].name, Name("link1"));
  EXPECT_EQ(node.stations[3].name, Name("LINK2"));
}

// The defaults are those of a default-constructed Station, compared as a whole, with only name and
// change time filled in. The clock is not set here, so the test relies on it already standing at
// kStart.
TEST_F(ControlTool, DefineGivesDefaults) {
  WriteSample();
  ASSERT_EQ(RunTool({"define", "NEW"}).status, 0);
  Station expected;
  expected.name = Name("NEW");
  expected.changedAt = kStart;
  EXPECT_EQ(ReadNode().stations.back(), expected);
}

// 65535 is kStationLimit, the largest number a 16-bit count can report. The names run from S0 to
// S65534, at most six characters, so they fit the eight of a station name.
TEST_F(ControlTool, DefineOfManyStationsAtOnce) {
  ASSERT_EQ(RunTool({"start"}).status, 0);
  std::vector<std::string> args = {"define"};
  for (int i = 0; i < 65535; ++i) args.push_back("S" + std::to_string(i));
  ASSERT_EQ(RunTool(args).status, 0);
  EXPECT_EQ(ReadNode().stations.size(), 65535u);

  // The last station of the report order ends a listing.
  std::vector<unsigned char> buffer(kEntryLength, 0x55);
  std::array<unsigned char, kQueryRecordLength> record{};
  PutU16(record.data(), kQueryLinkStations);
  PutU32(record.data() + kOffsetBufferSize, kEntryLength);
  // The listing asks for what follows the start name. As nothing follows the last station, the
  // call succeeds, still reports 65535 stations in total and writes no entry, so the 0x55 filling
  // of the buffer must survive.
  record[kOffsetListOptions] = kListAfterStartName;
  StoreBufferAddress(record.data(), buffer.data());
  const StationName last = Name("S65534");
  std::copy(last.begin(), last.end(), record.begin() + kOffsetStartName);
  WinVTL(record.data(), record.size());
  EXPECT_EQ(GetU16(record.data() + kOffsetPrimaryRc), kPrimaryOk);
  EXPECT_EQ(GetU16(record.data() + kOffsetTotalEntries), 65535u);
  EXPECT_EQ(buffer, std::vector<unsigned char>(kEntryLength, 0x55));
}

// After `--` even `--state` is a name, seven characters long and so valid. The `--state active`
// before it is still an option and applies to both names.
TEST_F(ControlTool, NamesAfterDoubleDashMayStartWithADash) {
  WriteSample();
  ASSERT_EQ(RunTool({"define", "--state", "active", "--", "-X", "--state"}).status, 0);
  const Node node = ReadNode();
  ASSERT_EQ(node.stations.size(), 4u);
  EXPECT_EQ(node.stations[2].name, Name("-X"));
  EXPECT_EQ(node.stations[3].name, Name("--state"));
  EXPECT_EQ(node.stations[3].state, kStationActive);
}

// The change time belongs to the state. The first command names no state, so 1797379000 stays; the
// second does, so it becomes kStart. 0x11 is stored as given although it is none of the named
// states.
TEST_F(ControlTool, SetChangesOnlyWhatItNames) {
  WriteSample();
  g_fakeNow = kStart;
  ASSERT_EQ(RunTool({"set", "LINKB", "--preferred-flag", "7", "--drop-after", "never"}).status, 0);
  Station station = ReadNode().stations[1];
  EXPECT_EQ(station.preferred, 7);
  EXPECT_FALSE(station.dropAfter.has_value());
  EXPECT_EQ(station.activationDelay, 5u);
  EXPECT_EQ(station.state, kStationInactive);
  EXPECT_EQ(station.changedAt, 1797379000);

  ASSERT_EQ(RunTool({"set", "LINKB", "--state", "0x11", "--reachable"}).status, 0);
  station = ReadNode().stations[1];
  EXPECT_EQ(station.state, 0x11);
  EXPECT_EQ(station.changedAt, kStart);
}

// LINKB has a delay of 5 and a drop after 40 seconds. Set pending at kStart, it is still pending
// at +4, active from +5 and inactive at +45, which is 5 + 40. No command changes the node in
// between: show works the state out from the clock.
TEST_F(ControlTool, SetPendingActivationLetsTimeRun) {
  WriteSample();
  g_fakeNow = kStart;
  ASSERT_EQ(RunTool({"set", "LINKB", "--state", "pending-activation"}).status, 0);
  g_fakeNow = kStart + 4;
  EXPECT_NE(RunTool({"show"}).out.find("\"LINKB   \"  pending-activation"), std::string::npos);
  g_fakeNow = kStart + 5;
  EXPECT_NE(RunTool({"show"}).out.find("\"LINKB   \"  active "), std::string::npos);
  g_fakeNow = kStart + 45;
  EXPECT_NE(RunTool({"show"}).out.find("\"LINKB   \"  inactive "), std::string::npos);
}

// LINKA never drops by itself, so its inactive state and the new change time can come only from
// the command.
TEST_F(ControlTool, DropMakesAStationInactiveNow) {
  WriteSample();
  g_fakeNow = kStart;
  ASSERT_EQ(RunTool({"drop", "LINKA"}).status, 0);
  const Station station = ReadNode().stations[0];
  EXPECT_EQ(station.state, kStationInactive);
  EXPECT_EQ(station.changedAt, kStart);
}

// LINKC is appended at place 2 and moves to place 1 once LINKB, between the two, is gone.
TEST_F(ControlTool, DeleteKeepsTheOrderOfTheRest) {
  WriteSample();
  ASSERT_EQ(RunTool({"define", "LINKC"}).status, 0);
  ASSERT_EQ(RunTool({"delete", "LINKB"}).status, 0);
  const Node node = ReadNode();
  ASSERT_EQ(node.stations.size(), 2u);
  EXPECT_EQ(node.stations[0].name, Name("LINKA"));
  EXPECT_EQ(node.stations[1].name, Name("LINKC"));
}

// The stored number is the calls so far plus `--call`, which is 1 when left out: 2 + 1 = 3 and 2 +
// 3 = 5. A second fault for call 5 replaces the first, and a secondary code left out is 0.
TEST_F(ControlTool, FailCountsFromTheNextCall) {
  WriteSample();  // two calls so far
  ASSERT_EQ(RunTool({"fail", "0x1A"}).status, 0);
  ASSERT_EQ(RunTool({"fail", "--call", "3", "0x0FFF", "0xFFFFFFFF"}).status, 0);
  ASSERT_EQ(RunTool({"fail", "--call", "3", "0x0002", "9"}).status, 0);
  EXPECT_EQ(ReadNode().faults, (std::vector<Fault>{{3, 0x1A, 0}, {5, 0x0002, 9}}));
}

TEST_F(ControlTool, FailAndHangCountAmongTheCallsOfTheirVerb) {
  // Two calls so far, no start among them.
  WriteNode(nodePath_, kSampleNode, 2, kSampleLog);
  // With `--verb`, the number is counted from the calls of that verb alone: 0 + 1 = 1 for start, 2
  // + 2 = 4 for the query fault and 2 + 1 = 3 for the query hang. Without it all calls count, so
  // `--call 4` becomes 2 + 4 = 6.
  ASSERT_EQ(RunTool({"fail", "--verb", "start", "0x0003", "0x00000F01"}).status, 0);
  ASSERT_EQ(RunTool({"fail", "--verb", "query", "--call", "2", "0x1A"}).status, 0);
  ASSERT_EQ(RunTool({"hang", "--verb", "query", "30"}).status, 0);
  ASSERT_EQ(RunTool({"hang", "--call", "4", "5"}).status, 0);
  ASSERT_EQ(RunTool({"hang", "--call", "4", "7"}).status, 0);  // replaces the one before
  const Node node = ReadNode();
  EXPECT_EQ(node.faults, (std::vector<Fault>{{1, 0x0003, 0xF01, VerbFilter::kStart},
                                             {4, 0x1A, 0, VerbFilter::kQuery}}));
  EXPECT_EQ(node.hangs, (std::vector<Hang>{{3, 30, VerbFilter::kQuery}, {6, 7, VerbFilter::kAny}}));
  const ToolRun run = RunTool({"show"});
  // The output is cut before the table heading. Faults come before hangs, and an entry for any
  // verb names none, as in `hang at call 6`.
  EXPECT_EQ(run.out.substr(0, run.out.find("NAME")),
            "node running, 2 verb calls so far\n"
            "fault at start call 1: primary 0003, secondary 00000F01\n"
            "fault at query call 4: primary 001A, secondary 00000000\n"
            "hang at query call 3: 30 seconds\n"
            "hang at call 6: 7 seconds\n");
}

// Asks the node to start `name`; returns the primary return code.
std::uint16_t CallStart(const char *name) {
  std::array<unsigned char, kStartRecordLength> record{};
  PutU16(record.data() + kOffsetOperationCode, kStartLinkStation);
  // Copies exactly eight bytes without the terminator, so callers must pass a name already filled
  // with blanks to eight characters.
  std::memcpy(record.data() + kOffsetStationName, name, 8);
  RunVerbOnNodeFile(record.data(), kStartRecordLength);
  return GetU16(record.data() + kOffsetPrimaryRc);
}

// Asks the node for the size of its link-station list; returns the primary
// return code.
std::uint16_t CallQuery() {
  // The zeroed record leaves the buffer address and size at 0, so the call has nowhere to put
  // entries.
  std::array<unsigned char, kQueryRecordLength> record{};
  PutU16(record.data() + kOffsetOperationCode, kQueryLinkStations);
  record[kOffsetListOptions] = kListFromFirst;
  RunVerbOnNodeFile(record.data(), kQueryRecordLength);
  return GetU16(record.data() + kOffsetPrimaryRc);
}

TEST_F(ControlTool, FaultsForAVerbCountFromItsCallsServedSoFar) {
  WriteSample();  // two queries so far
  ASSERT_EQ(CallStart("LINKA   "), 0);
  ASSERT_EQ(CallStart("LINKB   "), 0);
  // Two starts served: the next start is start call 3, the one after it 4.
  ASSERT_EQ(RunTool({"fail", "--verb", "start", "0x0003"}).status, 0);
  // Start call 2 + 2 = 4. The test makes only one more start before it removes the node, so this
  // hang is never reached and costs no waiting.
  ASSERT_EQ(RunTool({"hang", "--verb", "start", "--call", "2", "1"}).status, 0);
  ASSERT_EQ(RunTool({"fail", "--verb", "query", "--call", "2", "0x1A"}).status, 0);
  Node node = ReadNode();
  EXPECT_EQ(node.faults, (std::vector<Fault>{{3, 0x0003, 0, VerbFilter::kStart},
                                             {4, 0x1A, 0, VerbFilter::kQuery}}));
  EXPECT_EQ(node.hangs, (std::vector<Hang>{{4, 1, VerbFilter::kStart}}));
  // Calls of the two verbs alternate to show that each has its own count. This is query 3 and
  // passes, the next is start 3 and meets its fault, the last is query 4 and meets the other.
  // Counted together they would be calls 5, 6 and 7.
  EXPECT_EQ(CallQuery(), 0);
  EXPECT_EQ(CallStart("LINKA   "), 0x0003);
  EXPECT_EQ(CallQuery(), 0x1A);

  // A node made afresh over the old journal counts from zero again.
  std::filesystem::remove(nodePath_);
  ASSERT_EQ(RunTool({"start"}).status, 0);
  // Both counts are back at 0, so each fault is stored for call 1 of its verb and hits the first
  // such call below.
  ASSERT_EQ(RunTool({"fail", "--verb", "start", "0x0003"}).status, 0);
  ASSERT_EQ(RunTool({"fail", "--verb", "query", "0x1A"}).status, 0);
  node = ReadNode();
  EXPECT_EQ(node.calls, 0u);
  EXPECT_EQ(node.startCalls, 0u);
  EXPECT_EQ(node.faults, (std::vector<Fault>{{1, 0x0003, 0, VerbFilter::kStart},
                                             {1, 0x1A, 0, VerbFilter::kQuery}}));
  EXPECT_EQ(CallQuery(), 0x1A);
  EXPECT_EQ(CallStart("LINKA   "), 0x0003);
}

// Were the lock held during the wait, show, the query and ReadNode below would be stuck until the
// start call is answered.
TEST_F(ControlTool, AHungCallWaitsHoldingNoLockAndIsCountedWhenAnswered) {
  WriteSample();
  ASSERT_EQ(RunTool({"hang", "--verb", "start", "3"}).status, 0);
  std::thread hung([] {
    std::array<unsigned char, kStartRecordLength> record{};
    PutU16(record.data() + kOffsetOperationCode, kStartLinkStation);
    std::memcpy(record.data() + kOffsetStationName, "LINKB   ", 8);
    RunVerbOnNodeFile(record.data(), kStartRecordLength);
  });
  // The hang is used up as the call takes it, before the call waits.
  for (int turn = 0; turn < 500 && !ReadNode().hangs.empty(); ++turn)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ReadNode().hangs.empty());
  // Meanwhile the control tool and other calls of this process go on.
  EXPECT_EQ(RunTool({"show"}).status, 0);
  // This query and the log check after it must finish while the start call still waits. Otherwise
  // the log would already hold four lines instead of three.
  std::array<unsigned char, kQueryRecordLength> query{};
  PutU16(query.data() + kOffsetOperationCode, kQueryLinkStations);
  query[kOffsetListOptions] = kListFromFirst;
  RunVerbOnNodeFile(query.data(), kQueryRecordLength);
  EXPECT_EQ(ReadNode().log.size(), 3u);  // the start not yet among them
  // The join makes sure that the start call has been answered and logged before the last read. It
  // must also come before `hung` is destroyed, since destroying a joinable std::thread ends the
  // program.
  hung.join();
  const Node node = ReadNode();
  ASSERT_EQ(node.log.size(), 4u);
  EXPECT_EQ(node.log[3], std::to_string(g_fakeNow) + " StartLinkStation \"LINKB   \" 0000");
  EXPECT_EQ(node.startCalls, 1u);
  // LINKB has an activation delay of 5 and the fake clock has not moved, so the station is pending
  // rather than active.
  EXPECT_EQ(node.stations[1].state, kStationPendingActivation);
}

TEST_F(ControlTool, AHangSetWhileACallWaitsIsForTheNextCallNotThatOne) {
  WriteSample();
  ASSERT_EQ(RunTool({"hang", "--verb", "start", "1"}).status, 0);
  std::thread hung([] { CallStart("LINKB   "); });
  for (int turn = 0; turn < 500 && !ReadNode().hangs.empty(); ++turn)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ReadNode().hangs.empty());
  // The next start call, as the tool counts them while the first waits
  // uncounted, is the number that the waiting call is answered as.
  ASSERT_EQ(RunTool({"hang", "--verb", "start", "30"}).status, 0);
  hung.join();
  // Answered once its own second had passed, the new hang still pending
  // for the start call that comes next.
  const Node node = ReadNode();
  EXPECT_EQ(node.startCalls, 1u);
  // The second hang was set as 0 + 1 = start call 1, the number the waiting call then takes. It
  // has to move on to 2, or it would name a call already served and never take effect.
  EXPECT_EQ(node.hangs, (std::vector<Hang>{{2, 30, VerbFilter::kStart}}));
}

TEST_F(ControlTool, ShowPrintsTheNodeAsATable) {
  WriteSample();
  ASSERT_EQ(RunTool({"fail", "--call", "2", "0x1A", "0x10"}).status, 0);
  ASSERT_EQ(
      RunTool({"define", std::string("A\x01\"", 3), "--state", "200", "--unreachable"}).status, 0);
  const ToolRun run = RunTool({"show"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The third name is A, byte 0x01, a quote and five blanks. Its two special bytes are escaped,
  // which makes it wider than the column, so a single blank separates it from the state. State 200
  // has no name and is printed as a number.
  EXPECT_EQ(run.out,
            "node running, 2 verb calls so far\n"
            "fault at call 4: primary 001A, secondary 00000010\n"
            "NAME        STATE                 PREFERRED  DELAY  DROP-AFTER  REACHABLE  CHANGED\n"
            "\"LINKA   \"  active                1          0      never       yes        "
            "1797379000\n"
            "\"LINKB   \"  inactive              0          5      40          yes        "
            "1797379000\n"
            "\"A\\x01\\x22     \" 200                   0          0      never       no         "
            "1797379200\n");
}

// Without stations a sentence takes the place of the table, heading included.
TEST_F(ControlTool, ShowOfAnEmptyStoppedNode) {
  ASSERT_EQ(RunTool({"start"}).status, 0);
  ASSERT_EQ(RunTool({"stop"}).status, 0);
  EXPECT_EQ(RunTool({"show"}).out, "node stopped, 0 verb calls so far\nno link stations\n");
}

TEST_F(ControlTool, LogPrintsAndClears) {
  WriteSample();
  const std::string lines =
      "1797379100 QueryLinkStations \"\" 0000\n"
      "1797379100 QueryLinkStations \"LINKA   \" 0000\n";
  // Kept to show that a plain log only reads: neither the journal nor the node file may differ by
  // a byte afterwards.
  const std::string journal = ReadWholeFile(JournalPathOf(nodePath_));
  EXPECT_EQ(RunTool({"log"}).out, lines);
  EXPECT_EQ(ReadWholeFile(nodePath_), kSampleNode);
  EXPECT_EQ(ReadWholeFile(JournalPathOf(nodePath_)), journal);
  EXPECT_EQ(RunTool({"log", "--clear"}).out, lines);
  EXPECT_EQ(RunTool({"log"}).out, "");
  // Clearing removes the lines but not the count. The next call is still number 3, so faults and
  // hangs set by number keep their meaning.
  EXPECT_EQ(ReadNode().calls, 2u);
}

// Calls through WinVTL, the entry point for programs, and then looks through the tool, so both
// must work on the same node file. LINKB's delay of 5 makes it pending at kStart and active at
// kStart + 5.
TEST_F(ControlTool, StartLinkStationFollowsTheToolsOptions) {
  WriteSample();
  g_fakeNow = kStart;
  std::array<unsigned char, kStartRecordLength> record{};
  PutU16(record.data(), kStartLinkStation);
  const StationName name = Name("LINKB");
  std::copy(name.begin(), name.end(), record.begin() + kOffsetStationName);
  WinVTL(record.data(), record.size());
  EXPECT_EQ(GetU16(record.data() + kOffsetPrimaryRc), kPrimaryOk);
  EXPECT_NE(RunTool({"show"}).out.find("\"LINKB   \"  pending-activation"), std::string::npos);
  g_fakeNow = kStart + 5;
  EXPECT_NE(RunTool({"show"}).out.find("\"LINKB   \"  active "), std::string::npos);
  // The log line bears the time of the call, 1797379200, although the clock has since moved on by
  // 5 seconds.
  EXPECT_EQ(ReadNode().log.back(), "1797379200 StartLinkStation \"LINKB   \" 0000");
}

// A command that must be refused and its exit status: 2 when the arguments are wrong in
// themselves, 1 when they are well formed but do not fit the sample node.
struct BadCall {
  std::vector<std::string> args;
  int status;
};

// Adds the parameter through WithParamInterface, because ControlTool already derives from the test
// base class and TestWithParam would bring in a second one.
class ControlToolRefuses : public ControlTool, public testing::WithParamInterface<BadCall> {};

TEST_P(ControlToolRefuses, WithOneLineAndNoChange) {
  WriteSample();
  const std::string journal = ReadWholeFile(JournalPathOf(nodePath_));
  const ToolRun run = RunTool(GetParam().args);
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_EQ(run.out, "");
  // `rfind` with position 0 matches only at the very start, so this checks the prefix.
  EXPECT_EQ(run.err.rfind("vantrel-sim: ", 0), 0u) << run.err;
  // Exactly one line even when an argument itself holds a line break, as `--bad\noption` does, so
  // the message cannot repeat such text as it stands.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.back(), '\n');
  // Compared byte by byte, so a command that fails part of the way must not have written anything.
  EXPECT_EQ(ReadWholeFile(nodePath_), kSampleNode);
  EXPECT_EQ(ReadWholeFile(JournalPathOf(nodePath_)), journal);
}

// Limits are tried just past their end: a nine-character name, state 256, delay 4294967296. `X`
// and `X   ` are the same name once filled with blanks. The status 1 rows depend on LINKA and
// LINKB in the sample: `define NEW LINKB` must not add NEW either, and `linka` is not LINKA, since
// case counts.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlToolRefuses,
    testing::Values(
        BadCall{{"bogus"}, 2}, BadCall{{"START"}, 2}, BadCall{{"help", "me"}, 2},
        BadCall{{"start", "now"}, 2}, BadCall{{"stop", "--force"}, 2}, BadCall{{"demo", "x"}, 2},
        BadCall{{"show", "LINKA"}, 2}, BadCall{{"define"}, 2},
        BadCall{{"define", "--preferred"}, 2}, BadCall{{"define", "TOOLONGNM"}, 2},
        BadCall{{"define", ""}, 2}, BadCall{{"define", "X", "X"}, 2},
        BadCall{{"define", "X", "X   "}, 2}, BadCall{{"define", "X", "--state"}, 2},
        BadCall{{"define", "X", "--state", "up"}, 2}, BadCall{{"define", "X", "--state", "256"}, 2},
        BadCall{{"define", "X", "--state", "ACTIVE"}, 2},
        BadCall{{"define", "X", "--state", "active", "--state", "active"}, 2},
        BadCall{{"define", "X", "--preferred-flag", "0x100"}, 2},
        BadCall{{"define", "X", "--preferred-flag", "0x"}, 2},
        BadCall{{"define", "X", "--preferred", "--preferred-flag", "2"}, 2},
        BadCall{{"define", "X", "--activation-delay", "-1"}, 2},
        BadCall{{"define", "X", "--activation-delay", "4294967296"}, 2},
        BadCall{{"define", "X", "--activation-delay", "99999999999999999999999"}, 2},
        BadCall{{"define", "X", "--drop-after", "1.5"}, 2},
        BadCall{{"define", "X", "--drop-after", " 5"}, 2},
        BadCall{{"define", "X", "--reachable", "--unreachable"}, 2},
        BadCall{{"define", "X", "--colour"}, 2}, BadCall{{"define", "X", "--state=active"}, 2},
        BadCall{{"define", "X", "--bad\noption"}, 2}, BadCall{{"define", "X\nTOOLONG"}, 2},
        BadCall{{"set", "LINKA"}, 2}, BadCall{{"set", "--preferred"}, 2},
        BadCall{{"set", "LINKA", "LINKB", "--preferred"}, 2}, BadCall{{"drop"}, 2},
        BadCall{{"drop", "LINKA", "--state", "active"}, 2},
        BadCall{{"delete", "LINKA", "LINKB"}, 2}, BadCall{{"fail"}, 2},
        BadCall{{"fail", "0x10000"}, 2}, BadCall{{"fail", "-1"}, 2},
        BadCall{{"fail", "1", "0x100000000"}, 2}, BadCall{{"fail", "1", "2", "3"}, 2},
        BadCall{{"fail", "--call", "0", "1"}, 2}, BadCall{{"fail", "--call"}, 2},
        BadCall{{"fail", "--call", "x", "1"}, 2},
        BadCall{{"fail", "--call", "1", "--call", "2", "1"}, 2},
        BadCall{{"fail", "--verb", "stop", "1"}, 2}, BadCall{{"fail", "--verb"}, 2},
        BadCall{{"fail", "--verb", "query", "--verb", "start", "1"}, 2}, BadCall{{"hang"}, 2},
        BadCall{{"hang", "1", "2"}, 2}, BadCall{{"hang", "-1"}, 2},
        BadCall{{"hang", "0x100000000"}, 2}, BadCall{{"hang", "--call", "0", "1"}, 2},
        BadCall{{"hang", "--verb", "any", "1"}, 2}, BadCall{{"hang", "--clear", "1"}, 2},
        BadCall{{"log", "--clear", "--clear"}, 2}, BadCall{{"log", "all"}, 2},
        BadCall{{"define", "LINKA"}, 1}, BadCall{{"define", "NEW", "LINKB"}, 1},
        BadCall{{"set", "NOPE", "--preferred"}, 1}, BadCall{{"set", "linka", "--preferred"}, 1},
        BadCall{{"drop", "NOPE"}, 1}, BadCall{{"delete", "NOPE"}, 1}));

// Commands that need an existing node, run with none written. Start and demo are not in this table
// because they create one.
class ControlToolWithoutNode : public ControlTool,
                               public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ControlToolWithoutNode, SaysHowToSetItUp) {
  const ToolRun run = RunTool(GetParam());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vantrel-sim: the node is not set up (no node file " + nodePath_.string() +
                         "); run `vantrel-sim start`\n");
  // The refused command leaves no file of any kind in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControlToolWithoutNode,
    testing::Values(std::vector<std::string>{"stop"}, std::vector<std::string>{"define", "X"},
                    std::vector<std::string>{"set", "X", "--preferred"},
                    std::vector<std::string>{"drop", "X"}, std::vector<std::string>{"delete", "X"},
                    std::vector<std::string>{"fail", "1"}, std::vector<std::string>{"show"},
                    std::vector<std::string>{"log"}));

// Commands run on a node whose files cannot be read. Start and demo are among them: they create a
// node where there is none but must not overwrite a damaged one.
class ControlToolDamagedNode : public ControlTool,
                               public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ControlToolDamagedNode, IsLeftAlone) {
  const std::string damaged = "vantrel-sim node 2\nrunning x\nend\n";
  WriteWholeFile(nodePath_, damaged);
  const ToolRun run = RunTool(GetParam());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vantrel-sim: the node file " + nodePath_.string() +
                         " is damaged: line 2: expected `running 0` or `running 1`\n");
  EXPECT_EQ(ReadWholeFile(nodePath_), damaged);
}

// The node file itself is sound here, so the refusal can come only from the journal. Stop and
// define are refused too, although they do not ask for the log.
TEST_P(ControlToolDamagedNode, IsLeftAloneWhenItsJournalIsDamaged) {
  WriteSample();
  const std::filesystem::path journalPath = JournalPathOf(nodePath_);
  std::string journal = ReadWholeFile(journalPath);
  // Changing the first byte is enough for the file no longer to be recognised as a journal; its
  // length stays the same.
  journal[0] = 'V';
  WriteWholeFile(journalPath, journal);
  const ToolRun run = RunTool(GetParam());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vantrel-sim: the journal " + journalPath.string() +
                         " is damaged: not a vantrel-sim journal of version 1\n");
  EXPECT_EQ(ReadWholeFile(nodePath_), kSampleNode);
  EXPECT_EQ(ReadWholeFile(journalPath), journal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControlToolDamagedNode,
    testing::Values(std::vector<std::string>{"start"}, std::vector<std::string>{"demo"},
                    std::vector<std::string>{"stop"}, std::vector<std::string>{"define", "X"},
                    std::vector<std::string>{"fail", "1"}, std::vector<std::string>{"show"},
                    std::vector<std::string>{"log", "--clear"}));

// `value` counts only when `valid` is true; the refused rows hold 0 there.
struct NumberCase {
  std::string text;
  std::uint64_t max;
  bool valid;
  std::uint64_t value;
};

// Derives from TestWithParam directly, as parsing a number needs no node.
class ControlToolNumbers : public testing::TestWithParam<NumberCase> {};

TEST_P(ControlToolNumbers, AreDecimalOrHexadecimalWithinRange) {
  // A value that no row expects. It must still be there after a refusal, which shows that
  // ParseNumber writes its result only on success.
  std::uint64_t value = 12345;
  ASSERT_EQ(ParseNumber(GetParam().text, GetParam().max, &value), GetParam().valid);
  EXPECT_EQ(value, GetParam().valid ? GetParam().value : 12345u);
}

// Leading zeros do not mean octal: `007` is 7. The 0x prefix counts once and needs digits after
// it, so `0x` and `0x0x1` fail, as does `1A` without it. 18446744073709551615 is the largest
// 64-bit value; one more must be refused rather than wrap round to 0, in either notation.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlToolNumbers,
    testing::Values(NumberCase{"0", 255, true, 0}, NumberCase{"255", 255, true, 255},
                    NumberCase{"256", 255, false, 0}, NumberCase{"007", 255, true, 7},
                    NumberCase{"0x1A", 255, true, 26}, NumberCase{"0X1a", 255, true, 26},
                    NumberCase{"0xFF", 255, true, 255}, NumberCase{"0x100", 255, false, 0},
                    NumberCase{"0x", 255, false, 0}, NumberCase{"x1", 255, false, 0},
                    NumberCase{"", 255, false, 0}, NumberCase{"-1", 255, false, 0},
                    NumberCase{"+1", 255, false, 0}, NumberCase{" 1", 255, false, 0},
                    NumberCase{"1 ", 255, false, 0}, NumberCase{"1e3", 65535, false, 0},
                    NumberCase{"0b1", 255, false, 0}, NumberCase{"0x0x1", 255, false, 0},
                    NumberCase{"1A", 255, false, 0},
                    NumberCase{"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
                    NumberCase{"18446744073709551616", UINT64_MAX, false, 0},
                    NumberCase{"0xFFFFFFFFFFFFFFFF", UINT64_MAX, true, UINT64_MAX},
                    NumberCase{"0x10000000000000000", UINT64_MAX, false, 0},
                    NumberCase{"4294967295", 0xFFFFFFFF, true, 0xFFFFFFFF},
                    NumberCase{"4294967296", 0xFFFFFFFF, false, 0}));

}  // namespace
}  // namespace vantrel
