/*
 * Runs the monitoring cycle and the normal-mode check against a fake node and a fake clock, and
 * compares the printed text, beeps, request bytes and event commands with what is expected. Most
 * tests fill the watched table with AddWatched, give the node its links with StartNode, then drive
 * RunMonitorTurn through Turn; others hand a built list straight to the check, which leaves out
 * the sleep and the query. The tests share the global table, settings and fakes, so they depend on
 * the order: settings and entries first, then the node's state, then the turn. Further groups
 * compare the indexed check with a nested loop over the same data and try the arithmetic that
 * spaces restart requests.
 */
#include "monitor/monitor_cycle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "monitor/check_policy.h"
#include "monitor/normal_mode.h"
#include "monitor/ordered_mode.h"
#include "monitor/watched_links.h"
#include "test_support/fake_node.h"
#include "test_support/monitor_helpers.h"

namespace {

// The largest value of a 32-bit count, where NextCheckCount stops adding.
constexpr std::int32_t kMaxCount = 2'147'483'647;

// A cycle on the fake node: the first query's list in hand, then one turn of
// RunMonitorTurn per check, each sleeping on the fake clock.
class MonitorCycle : public MonitorTest {
 protected:
  void TearDown() override {
    // After a turn that ended the monitor list_ is still null, because Turn took the list out
    // before the call and the assignment never ran; nothing is then freed twice.
    FreeLinkList(list_);
    list_ = nullptr;
    MonitorTest::TearDown();
  }

  // Defines the node's links, in report order, and takes the first query's list.
  void StartNode(const std::vector<std::pair<std::string, int>> &links) {
    // The list a query returns runs opposite to the order given here: links reported C, B, A are
    // checked as A, B, C. Tests that compare the order of events depend on it.
    for (const auto &[name, state] : links)
      g_fakeNode.stations.push_back({name, StationCode(state)});
    list_ = QueryLinks();
    ASSERT_NE(list_, nullptr);
  }

  // Changes only the fake node. The list in hand keeps the old state, so the change is seen by the
  // query of the next Turn.
  void SetState(const std::string &name, int linkState) {
    SetFakeStation(name, StationCode(linkState));
  }

  // One turn: sleep, release the list in hand, query, check.
  CheckEvents Turn() {
    // Observe collects what the turn printed, beeped and started, and also survives the monitor
    // ending itself: status then holds the exit status, and -1 when the turn came back normally.
    return Observe([this] {
      // The turn releases the list it is given, even when it then ends.
      LinkRecord *inHand = std::exchange(list_, nullptr);
      list_ = RunMonitorTurn(inHand, kTestWriteEnd);
    });
  }

  // One check on a hand-built list.
  CheckEvents Check(const std::vector<TestLink> &links) {
    // The list belongs to this function, not to list_, so it is released here even when the check
    // ends the monitor half way. No sleep is made, so the fake clock stands still unless a test
    // moves it.
    LinkList list = MakeLinkList(links);
    return Observe([&] { CheckWatchedLinks(list.get(), kTestWriteEnd); });
  }

  // One turn, which must do `events`; the clock is read after the turn has moved it.
  void ExpectTurn(const std::vector<Event> &events, bool beepOn = true) {
    // The turn has to run before the expected events are built: with an interval of 10 the line
    // carries a time ten seconds later than the clock showed on entry.
    const CheckEvents actual = Turn();
    ExpectSameEvents(actual, ExpectedEvents(events, g_fake.now, beepOn));
  }

  // The list in hand between turns, owned by the fixture. It is null while a turn runs, since the
  // turn releases the list it is given.
  LinkRecord *list_ = nullptr;
};

// "L" loss, "R" reconnection, "Q" restart request, in that order of letters.
std::vector<Event> EventsFromLetters(const std::string &letters, const std::string &name) {
  // The letters' order is the expected order of events, so "LQ" means the loss is reported before
  // the request. An empty string expects a silent check.
  std::vector<Event> events;
  for (const char letter : letters) {
    if (letter == 'L') events.push_back(Lost(name));
    if (letter == 'R') events.push_back(Reconnected(name));
    if (letter == 'Q') events.push_back(Request(name));
  }
  return events;
}

// --- Exact texts and bytes --------------------------------------------------

TEST_F(MonitorCycle, LossLineRequestAndAttemptLineAreExact) {
  // Last seen active and now inactive: a single check both reports the loss and, as the entry's
  // count is still 0, sends the first request.
  AddWatched("LINKA", kLinkActive);
  StartNode({{"LINKA", kLinkInactive}});
  const CheckEvents events = Turn();
  // 1,800,000,010 seconds: the fake clock after one sleep of 10 s.
  EXPECT_EQ(events.out,
            "- Lost link LINKA    at Fri Jan 15 08:00:10 2027\n"
            "\n"
            "Attempting to restart link LINKA   \n");
  // The first number tells the two beeps apart: 500 for a loss, 2500 for a reconnection.
  EXPECT_EQ(events.beeps, (std::vector<std::pair<unsigned, unsigned>>{{500, 300}}));
  const std::vector<unsigned char> golden = {
      'L',  'I',  'N',  'K',  'A', ' ', ' ', ' ',  // link name, blank padded
      0x0A, 0xD2, 0x49, 0x6B,                      // time stamp 1,800,000,010, little-endian
  };
  EXPECT_EQ(g_fake.written, golden);
  // A request is 12 bytes sent as two writes, the name and then the time stamp. Comparing the
  // bytes alone would not notice a change in how they are split.
  EXPECT_EQ(g_fake.writeSizes, (std::vector<std::size_t>{8, 4}));
}

TEST_F(MonitorCycle, ReconnectionLineIsExact) {
  AddWatched("LINKA", kLinkInactive);
  StartNode({{"LINKA", kLinkActive}});
  const CheckEvents events = Turn();
  EXPECT_EQ(events.out, "- Reconnected link LINKA    at Fri Jan 15 08:00:10 2027\n\n");
  EXPECT_EQ(events.beeps, (std::vector<std::pair<unsigned, unsigned>>{{2500, 300}}));
  // A reconnection only reports; nothing goes to the restarter.
  EXPECT_TRUE(g_fake.written.empty());
}

class MonitorCycleAttemptLine : public MonitorCycle,
                                public ::testing::WithParamInterface<const char *> {};

TEST_P(MonitorCycleAttemptLine, NameIsPrintedAsExactlyEightCharacters) {
  const std::string name = GetParam();
  // With the last state already inactive there is no loss line, so the attempt line is the whole
  // output and can be compared in full.
  AddWatched(name, kLinkInactive);
  const CheckEvents events = Check({{name, kLinkInactive}});
  EXPECT_EQ(events.out, "Attempting to restart link " + PaddedName(name) + "\n");
  // Checks the width without PaddedName, so a helper that padded to another length could not hide
  // a wrong line.
  EXPECT_EQ(events.out.size(), std::string("Attempting to restart link \n").size() + 8);
}

// One character, a name in between, and a full eight that needs no padding.
INSTANTIATE_TEST_SUITE_P(NameLengths, MonitorCycleAttemptLine,
                         ::testing::Values("A", "LINKA", "ABCDEFGH"));

// --- One link, check by check -----------------------------------------------

// A watched link's state at each check, and what each check does.
struct ScriptCase {
  // Also becomes the test's name, so it must be unique and made of letters, digits and
  // underscores, as GoogleTest requires.
  const char *what;
  // States are written as numbers in the table: 0 inactive, 1 pending activation, 2 active, 3
  // pending deactivation.
  int lastState;                     // the entry's last state when the cycle starts
  std::vector<int> states;           // the link's state at checks 1, 2, ...
  std::vector<std::string> letters;  // per check: "L" loss, "R" reconnection, "Q" request
  int finalLastState;
  // The entry's count after the last check: 1 right after a request, one more for each further
  // inactive check, and 0 after a reconnection.
  int finalCounter;
};

// GoogleTest finds this overload through the parameter's namespace and prints the case's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const ScriptCase &c, std::ostream *os) {
  *os << c.what;
}

class MonitorCycleScript : public MonitorCycle, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(MonitorCycleScript, EachCheckDoesWhatTheTableSays) {
  const ScriptCase &c = GetParam();
  AddWatched("LINKA", c.lastState);
  StartNode({{"LINKA", c.states[0]}});
  ASSERT_EQ(c.states.size(), c.letters.size());
  for (std::size_t k = 0; k < c.states.size(); ++k) {
    SCOPED_TRACE("check " + std::to_string(k + 1));
    // The turn queries after this, so check k + 1 sees states[k]. The list that StartNode took is
    // released by the first turn without being checked.
    SetState("LINKA", c.states[k]);
    const CheckEvents events = Turn();
    ExpectSameEvents(events, ExpectedEvents(EventsFromLetters(c.letters[k], "LINKA"), g_fake.now));
  }
  // Only active and inactive replace the last state; a pending state seen on the way leaves it as
  // it was, which is why a link going 2, 0, 1, 2 is lost once and reconnected once.
  EXPECT_EQ(g_watched[0].lastState, c.finalLastState);
  EXPECT_EQ(g_watched[0].checkCounter, c.finalCounter);
}

// At interval 10 and wait 30 a request is due at count 0 and again at count 6, since 6 * 10 / 30
// is 2. In LastStatePendingActivationCountGoesOn check 1 sends and leaves 1, checks 2 to 6 raise
// it to 6, the active check 7 leaves it alone, and check 8 sends again and leaves 1. Pending
// checks do not count either, so PendingActivationWhileDown ends at 2 after four checks.
INSTANTIATE_TEST_SUITE_P(
    States, MonitorCycleScript,
    ::testing::Values(
        ScriptCase{"ActiveDownPendingActive", 2, {2, 0, 1, 2}, {"", "LQ", "", "R"}, 2, 0},
        ScriptCase{"StaysActive", 2, {2, 2, 2}, {"", "", ""}, 2, 0},
        ScriptCase{"PendingDeactivationIsNotALoss", 2, {3, 3, 2}, {"", "", ""}, 2, 0},
        ScriptCase{"PendingActivationWhileDown", 0, {0, 1, 1, 0}, {"Q", "", "", ""}, 0, 2},
        ScriptCase{"ReconnectionStartsTheCountAgain", 2, {0, 0, 2, 0}, {"LQ", "", "R", "LQ"}, 0, 1},
        ScriptCase{"LastStateZeroActiveAtFirstCheck", 0, {2, 2}, {"R", ""}, 2, 0},
        ScriptCase{"LastStateZeroInactiveAtFirstCheck", 0, {0, 0}, {"Q", ""}, 0, 2},
        // Last state 1 or 3 stays for the whole run: no loss or reconnection
        // lines, and the count goes on across an outage.
        ScriptCase{"LastStatePendingActivationCountGoesOn",
                   1,
                   {0, 0, 0, 0, 0, 0, 2, 0},
                   {"Q", "", "", "", "", "", "", "Q"},
                   1,
                   1},
        ScriptCase{"LastStatePendingDeactivationCountGoesOn",
                   3,
                   {0, 0, 0, 0, 2, 2, 0, 0, 0},
                   {"Q", "", "", "", "", "", "", "", "Q"},
                   3,
                   1}),
    [](const auto &info) { return std::string(info.param.what); });

// A link that stays inactive from the first check on: the checks that send a
// request, for a check interval and a restart wait.
struct SpacingCase {
  const char *what;
  std::int32_t checkInterval;
  double restartWait;
  int checks;
  // Numbers of the checks, counted from 1, that send a request; every other check must send none.
  std::set<int> requestAt;
};

void PrintTo(const SpacingCase &c, std::ostream *os) {
  *os << c.what;
}

class MonitorCycleSpacing : public MonitorCycle,
                            public ::testing::WithParamInterface<SpacingCase> {};

TEST_P(MonitorCycleSpacing, RequestsGoOutAtTheseChecks) {
  const SpacingCase &c = GetParam();
  g_settings.checkInterval = c.checkInterval;
  g_settings.restartWait = c.restartWait;
  AddWatched("LINKA", kLinkActive);
  StartNode({{"LINKA", kLinkInactive}});
  // A model of the entry's own count, kept beside it and compared after every check, so that a
  // wrong count shows at once and not only when a request comes too early or late.
  std::int32_t counter = 0;
  for (int check = 1; check <= c.checks; ++check) {
    SCOPED_TRACE("check " + std::to_string(check));
    const CheckEvents events = Turn();
    std::vector<Event> expected;
    if (check == 1) expected.push_back(Lost("LINKA"));
    if (c.requestAt.count(check)) expected.push_back(Request("LINKA"));
    ExpectSameEvents(events, ExpectedEvents(expected, g_fake.now));
    // A request leaves the count at 1, not 0: 0 would make the next check send again at once.
    counter = c.requestAt.count(check) ? 1 : counter + 1;
    EXPECT_EQ(g_watched[0].checkCounter, counter);
  }
}

// A request follows when count * interval / wait reaches 2. For T7, 8 * 7 / 30 is below 2 and 9 *
// 7 / 30 is 2.1, so the check that finds count 9 sends: check 10, then 19. For T60 a count of 1 is
// already enough. With interval 0 the product never grows, and 0 / 0 compares false, so only the
// first request, due at count 0, goes out.
INSTANTIATE_TEST_SUITE_P(Intervals, MonitorCycleSpacing,
                         ::testing::Values(SpacingCase{"Defaults", 10, 30, 20, {1, 7, 13, 19}},
                                           SpacingCase{"T5", 5, 30, 26, {1, 13, 25}},
                                           SpacingCase{"T7", 7, 30, 20, {1, 10, 19}},
                                           SpacingCase{"T60", 60, 30, 4, {1, 2, 3, 4}},
                                           SpacingCase{"W0", 10, 0, 5, {1, 2, 3, 4, 5}},
                                           SpacingCase{"T0", 0, 30, 12, {1}},
                                           SpacingCase{"T0W0", 0, 0, 12, {1}}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(MonitorCycle, BeepOffSilencesLossAndReconnection) {
  g_settings.beep = false;
  AddWatched("LINKA", kLinkActive);
  StartNode({{"LINKA", kLinkInactive}});
  ExpectTurn({Lost("LINKA"), Request("LINKA")}, false);
  SetState("LINKA", kLinkActive);
  ExpectTurn({Reconnected("LINKA")}, false);
  // Asked of the fake directly too, after both turns, beside the comparison each turn makes.
  EXPECT_TRUE(g_fake.beeps.empty());
}

// --- Several entries and records ------------------------------------------

TEST_F(MonitorCycle, SameLinkWatchedTwiceReportsForEachEntry) {
  AddWatched("LINKA", kLinkActive);
  AddWatched("LINKA", kLinkActive);
  StartNode({{"LINKA", kLinkInactive}});
  // Each entry keeps its own last state and count, so both report, one entry finished before the
  // next begins. Only the checks that do something are listed; the others must be silent.
  const std::map<int, std::vector<Event>> timeline = {
      {1, {Lost("LINKA"), Request("LINKA"), Lost("LINKA"), Request("LINKA")}},
      {7, {Request("LINKA"), Request("LINKA")}},
      {13, {Request("LINKA"), Request("LINKA")}},
  };
  for (int check = 1; check <= 13; ++check) {
    SCOPED_TRACE("check " + std::to_string(check));
    const CheckEvents events = Turn();
    const auto at = timeline.find(check);
    ExpectSameEvents(
        events,
        ExpectedEvents(at == timeline.end() ? std::vector<Event>{} : at->second, g_fake.now));
  }
}

TEST_F(MonitorCycle, LinksLostTogetherAreReportedInListOrder) {
  // Watched in the opposite order to the list, so that events following the table instead of the
  // list would fail.
  AddWatched("LINKB", kLinkActive);
  AddWatched("LINKA", kLinkActive);
  const CheckEvents events = Check({{"LINKA", kLinkInactive}, {"LINKB", kLinkInactive}});
  ExpectSameEvents(
      events, ExpectedEvents({Lost("LINKA"), Request("LINKA"), Lost("LINKB"), Request("LINKB")},
                             g_fake.now));
}

TEST_F(MonitorCycle, LinksReconnectedTogetherAreReportedInListOrder) {
  AddWatched("LINKB", kLinkInactive);
  AddWatched("LINKA", kLinkInactive);
  AddWatched("LINKC", kLinkInactive);
  // Reported C, B, A: list order A, B, C.
  StartNode({{"LINKC", kLinkActive}, {"LINKB", kLinkActive}, {"LINKA", kLinkActive}});
  ExpectTurn({Reconnected("LINKA"), Reconnected("LINKB"), Reconnected("LINKC")});
}

TEST_F(MonitorCycle, NameMissingFromTheListIsLeftAlone) {
  AddWatched("LINKA", kLinkInactive);
  // Any value other than 0 and below 6 serves: a reset would show, and no request falls due when
  // the link is listed again.
  g_watched[0].checkCounter = 3;
  ExpectSameEvents(Check({{"LINKB", kLinkInactive}}), CheckEvents{});
  EXPECT_EQ(g_watched[0].lastState, kLinkInactive);
  EXPECT_EQ(g_watched[0].checkCounter, 3);

  // Listed again: its count goes on from where it stood.
  ExpectSameEvents(Check({{"LINKA", kLinkInactive}}), CheckEvents{});
  EXPECT_EQ(g_watched[0].checkCounter, 4);
}

TEST_F(MonitorCycle, LinkDroppedFromTheNodeIsLeftAloneUntilListedAgain) {
  AddWatched("LINKA", kLinkActive);
  // LINKB keeps the node's list from becoming empty while LINKA is away; a node without link
  // stations would end the monitor.
  StartNode({{"LINKB", kLinkActive}, {"LINKA", kLinkInactive}});
  ExpectTurn({Lost("LINKA"), Request("LINKA")});
  const FakeStation dropped = g_fakeNode.stations[1];
  g_fakeNode.stations.pop_back();
  // Had the count gone on while the link was missing, it would have reached 6 at check 6 and sent
  // a request at check 7. Silence up to check 10 shows that it stood still.
  for (int check = 2; check <= 10; ++check) ExpectTurn({});
  EXPECT_EQ(g_watched[0].lastState, kLinkInactive);
  EXPECT_EQ(g_watched[0].checkCounter, 1);
  g_fakeNode.stations.push_back(dropped);
  ExpectTurn({});
  // Goes on from the 1 that the first request left.
  EXPECT_EQ(g_watched[0].checkCounter, 2);
}

// --- The indexed check against the nested loop ------------------------------

// The watched-link table, all of it, to run two checks from the same start.
struct TableCopy {
  char names[kMaxWatchedLinks][kLinkNameLength + 1];
  WatchedLink entries[kMaxWatchedLinks];
  std::int32_t count;
};

TableCopy CopyTable() {
  TableCopy copy;
  // The sizes come from the copy, so its arrays must keep the same types and bounds as the
  // globals.
  std::memcpy(copy.names, g_watchedNames, sizeof copy.names);
  std::memcpy(copy.entries, g_watched, sizeof copy.entries);
  copy.count = g_watchedCount;
  return copy;
}

void RestoreTable(const TableCopy &copy) {
  // Puts back the table alone and touches no index; the indexed check that follows has to work
  // from the names as they now stand.
  std::memcpy(g_watchedNames, copy.names, sizeof copy.names);
  std::memcpy(g_watched, copy.entries, sizeof copy.entries);
  g_watchedCount = copy.count;
}

bool SameTable(const TableCopy &left, const TableCopy &right) {
  // Compares the whole arrays, not just the first `count` entries, so a check that wrote past the
  // entries in use would be noticed as well.
  return left.count == right.count &&
         std::memcmp(left.names, right.names, sizeof left.names) == 0 &&
         std::memcmp(left.entries, right.entries, sizeof left.entries) == 0;
}

class MonitorCycleIndexed : public MonitorCycle {
 protected:
  // Checks `links` with the nested loop and then, from the same table and
  // clock, with the index; both must print, beep, send and leave the same.
  void ExpectSameAsNestedLoop(const std::vector<TestLink> &links) {
    const LinkList list = MakeLinkList(links);
    // Taken before the first check, which changes last states and counts; the second check must
    // start from the same values.
    const TableCopy before = CopyTable();
    const std::int64_t now = g_fake.now;
    const CheckEvents nested =
        Observe([&] { CheckWatchedLinksPairwise(list.get(), kTestWriteEnd); });
    const TableCopy afterNested = CopyTable();
    RestoreTable(before);
    // Lines, requests and event commands carry the time, so both checks have to see the same
    // clock.
    g_fake.now = now;
    const CheckEvents indexed = Observe([&] { CheckWatchedLinks(list.get(), kTestWriteEnd); });
    ExpectSameEvents(indexed, nested);
    // The globals now hold what the indexed check left, and a further call goes on from there.
    EXPECT_TRUE(SameTable(CopyTable(), afterNested));
  }
};

TEST_F(MonitorCycleIndexed, DuplicateAndMissingNamesGiveWhatTheNestedLoopGives) {
  // B is watched three times, C is watched but not listed, D is listed but
  // not watched, and A is listed twice (no node does that, the check allows it).
  AddWatched("B", kLinkActive);
  AddWatched("A", kLinkInactive);
  AddWatched("C", kLinkActive);
  AddWatched("B", kLinkInactive);
  AddWatched("ABCDEFGH", kLinkActive);
  AddWatched("B", kLinkPendingActivation);
  // At the default settings count 6 makes a request due, so this third B sends in the first check
  // while its last state, pending activation, gives no loss line.
  g_watched[5].checkCounter = 6;
  // ABCDEFG differs from the watched ABCDEFGH only in the last of the eight characters, which a
  // comparison that stopped short would take for a match.
  const std::vector<TestLink> links = {
      {"D", kLinkInactive}, {"B", kLinkInactive},        {"A", kLinkActive},
      {"A", kLinkInactive}, {"ABCDEFGH", kLinkInactive}, {"ABCDEFG", kLinkInactive},
  };
  ExpectSameAsNestedLoop(links);
  // The second check of the same list, from what the first one left.
  CheckWatchedLinks(MakeLinkList(links).get(), kTestWriteEnd);
  ExpectSameAsNestedLoop(links);
}

TEST_F(MonitorCycleIndexed, FollowsTheTableWhenItChanges) {
  AddWatched("A", kLinkActive);
  AddWatched("B", kLinkActive);
  const std::vector<TestLink> links = {
      {"A", kLinkInactive}, {"B", kLinkInactive}, {"C", kLinkInactive}};
  ExpectSameAsNestedLoop(links);
  // Same count, another name; then one more entry.
  std::memcpy(g_watchedNames[1], "C       ", kLinkNameLength);
  // The first check left this entry inactive. Set back to active, C's inactive record is a loss
  // that must be printed, so an index still holding B's old name would be caught.
  g_watched[1].lastState = kLinkActive;
  ExpectSameAsNestedLoop(links);
  AddWatched("B", kLinkActive);
  ExpectSameAsNestedLoop(links);
  // With the table empty nothing may be reported, though all three names were found by the checks
  // before.
  ResetWatchedLinks();
  ExpectSameAsNestedLoop(links);
}

TEST_F(MonitorCycleIndexed, RandomTablesGiveWhatTheNestedLoopGives) {
  // Few names, so that tables and lists are full of repeats and misses.
  const char *names[] = {"A", "B", "LINKC", "ABCDEFGH", "ABCDEFGI", "MISSING"};
  // The fixed seed brings a failing round back on the next run, under the number in the trace.
  std::mt19937 random(20260116);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ResetWatchedLinks();
    // From 0 to 15 entries, so empty tables occur too.
    const int entries = static_cast<int>(random() % 16);
    for (int i = 0; i < entries; ++i) {
      const int index = AddWatched(names[random() % 6], static_cast<int>(random() % 4));
      // Counts from 0 to 7 lie on both sides of 6, where the default settings make a request due.
      g_watched[index].checkCounter = static_cast<std::int32_t>(random() % 8);
    }
    std::vector<TestLink> links;
    // From 0 to 9 records, drawn from the first five names only: MISSING may be watched but is
    // never listed.
    const int records = static_cast<int>(random() % 10);
    for (int i = 0; i < records; ++i)
      links.push_back({names[random() % 5], static_cast<int>(random() % 4)});
    ExpectSameAsNestedLoop(links);
  }
}

TEST_F(MonitorCycleIndexed, FullTableOverALargeListGivesWhatTheNestedLoopGives) {
  // 512 entries, every one of them watched twice but the last, over 4,096 records.
  for (int i = 0; i < kMaxWatchedLinks; ++i)
    AddWatched("L" + std::to_string(i / 2), i % 3 == 0 ? kLinkActive : kLinkInactive);
  std::vector<TestLink> links;
  // 7 shares no factor with 4,096, so i * 7 % 4096 takes each number once: every watched name is
  // listed exactly once, scattered over the list.
  for (int i = 0; i < 4096; ++i)
    links.push_back({"L" + std::to_string(i * 7 % 4096), i % 2 == 0 ? kLinkInactive : kLinkActive});
  ExpectSameAsNestedLoop(links);
}

// --- The turn ----------------------------------------------------------------

struct SleepCase {
  std::int32_t checkInterval;
  // The single sleeps asked of the platform, in order. An interval of 0 still asks for one sleep
  // of 0.
  std::vector<std::uint32_t> sleeps;  // milliseconds
};

void PrintTo(const SleepCase &c, std::ostream *os) {
  *os << "T=" << c.checkInterval;
}

class MonitorCycleSleep : public MonitorCycle, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(MonitorCycleSleep, SleepsTheCheckIntervalBeforeTheQuery) {
  g_settings.checkInterval = GetParam().checkInterval;
  AddWatched("LINKA", kLinkActive);
  StartNode({{"LINKA", kLinkActive}});
  const std::int64_t before = g_fake.now;
  // Read after StartNode, whose own query has already made calls, so that only the turn's query
  // can raise the number.
  const std::size_t callsBefore = g_fakeNode.calls.size();
  Turn();
  EXPECT_EQ(g_fake.sleeps, GetParam().sleeps);
  EXPECT_EQ(g_fake.now - before, GetParam().checkInterval);
  EXPECT_GT(g_fakeNode.calls.size(), callsBefore);
}

INSTANTIATE_TEST_SUITE_P(Intervals, MonitorCycleSleep,
                         ::testing::Values(SleepCase{10, {10'000}}, SleepCase{0, {0}},
                                           SleepCase{1, {1'000}}, SleepCase{3600, {3'600'000}}));

TEST_F(MonitorCycle, IntervalBeyond32BitMillisecondsSleepsInFull) {
  // 5,000,000 seconds are 5,000,000,000 milliseconds, more than the 4,294,967,295 a 32-bit sleep
  // can hold; cut to 32 bits the monitor would sleep only 705,032,704.
  g_settings.checkInterval = 5'000'000;
  AddWatched("LINKA", kLinkActive);
  StartNode({{"LINKA", kLinkActive}});
  Turn();
  // Added in 64 bits, since the sum of the pieces does not fit in the 32 bits of one piece.
  std::uint64_t total = 0;
  for (const std::uint32_t sleep : g_fake.sleeps) total += sleep;
  EXPECT_EQ(total, 5'000'000'000u);
}

TEST_F(MonitorCycle, FailedQueryEndsTheMonitor) {
  AddWatched("LINKA", kLinkActive);
  StartNode({{"LINKA", kLinkInactive}});
  // Stopped after the first query has succeeded, so it is the turn's own query that fails.
  g_fakeNode.running = false;
  const CheckEvents events = Turn();
  EXPECT_EQ(events.status, 1);
  EXPECT_EQ(events.out,
            "\nQuery failed: the Vantrel is not running\n"
            "ERROR: The Query command failed, TETHRA is exiting.");
  // The link was inactive, so a check would have beeped and sent a request. That neither happened
  // shows the monitor ended before checking.
  EXPECT_TRUE(g_fake.written.empty());
  EXPECT_TRUE(g_fake.beeps.empty());
  EXPECT_EQ(
      events.commands,
      (std::vector<std::vector<std::string>>{EventVariables(
          "exiting", "", g_fake.now, "ERROR: The Query command failed, TETHRA is exiting.")}));
}

TEST_F(MonitorCycle, GoneReaderOfStandardOutputEndsTheMonitorBeforeTheQuery) {
  AddWatched("LINKA", kLinkActive);
  StartNode({{"LINKA", kLinkActive}});
  const std::size_t calls = g_fakeNode.calls.size();
  g_fake.outputGone = true;
  const CheckEvents events = Turn();
  EXPECT_EQ(events.status, kBrokenPipeStatus);
  EXPECT_EQ(events.out, "");
  // No new call to the node: the turn looks at the output after releasing the list and before it
  // queries.
  EXPECT_EQ(g_fakeNode.calls.size(), calls);
}

TEST_F(MonitorCycle, LineAndEventCommandShareOneClockReading) {
  // The clock moves on by a second at every reading: two readings would
  // give the line and TETHRA_TIME different seconds.
  g_fake.onNow = [](FakePlatform &fake) { ++fake.now; };
  AddWatched("LINKA", kLinkActive);
  StartNode({{"LINKA", kLinkActive}});
  // One turn for a loss and one for a reconnection, as each has its own line and event command.
  for (const int state : {kLinkInactive, kLinkActive}) {
    SetState("LINKA", state);
    const CheckEvents events = Turn();
    ASSERT_FALSE(events.commands.empty());
    // "... at Fri Jan 15 08:00:12 2027" and "TETHRA_TIME=2027-01-15T08:00:12+00:00".
    const std::size_t at = events.out.find(" at ");
    ASSERT_NE(at, std::string::npos) << events.out;
    // The 4 characters of " at " and the 11 of "Fri Jan 15 " make 15; the next 8 are the time of
    // day.
    const std::string lineTime = events.out.substr(at + 15, 8);
    const std::string eventTime =
        events.commands[0][2].substr(std::string("TETHRA_TIME=").size() + 11, 8);
    EXPECT_EQ(lineTime, eventTime) << events.out << events.commands[0][2];
  }
  // Takes the hook out again, so that the clock does not go on moving at every reading.
  g_fake.onNow = nullptr;
}

TEST_F(MonitorCycle, NodeWithNoLinkStationsEndsTheMonitor) {
  AddWatched("LINKA", kLinkActive);
  StartNode({{"LINKA", kLinkInactive}});
  g_fakeNode.stations.clear();
  const CheckEvents events = Turn();
  EXPECT_EQ(events.status, 1);
  // An empty list ends the monitor just as a failed query does, but without a "Query failed" line
  // before it, since the node did answer.
  EXPECT_EQ(events.out, "ERROR: The Query command failed, TETHRA is exiting.");
  EXPECT_TRUE(g_fake.written.empty());
  ASSERT_EQ(events.commands.size(), 1u);
  EXPECT_EQ(events.commands[0][0], "TETHRA_EVENT=exiting");
}

TEST_F(MonitorCycle, OrderedModeTurnRunsTheOrderedCheck) {
  g_settings.orderedMode = true;
  AddWatched("LINKA", kLinkActive);
  AddWatched("LINKB", kLinkActive);
  StartNode({{"LINKB", kLinkInactive}, {"LINKA", kLinkInactive}});
  // The normal-mode check would report a loss of both; the ordered one only
  // restarts the current link, silently at the first check.
  ExpectTurn({Request("LINKA")});
  EXPECT_EQ(g_orderedPhase, -1);
}

// --- Restart ratio and counter limits ----------------------------------------

struct RatioCase {
  std::int32_t checkInterval;
  double restartWait;
  std::int32_t counter;
  // Whether counter * checkInterval / restartWait is at least 2.
  bool reached;
};

void PrintTo(const RatioCase &c, std::ostream *os) {
  *os << "T=" << c.checkInterval << " W=" << c.restartWait << " counter=" << c.counter;
}

class RestartRatio : public MonitorCycle, public ::testing::WithParamInterface<RatioCase> {};

TEST_P(RestartRatio, ReachesTheThresholdAtTwo) {
  g_settings.checkInterval = GetParam().checkInterval;
  g_settings.restartWait = GetParam().restartWait;
  EXPECT_EQ(RestartRatioReached(GetParam().counter), GetParam().reached);
}

// The last cases need a product wider than 32 bits: 2 * 2,000,000,000 would wrap to a negative
// number there and never reach the ratio. kMaxCount * 2 over a wait of kMaxCount is exactly 2 and
// counts as reached; kMaxCount * 3 over twice that wait is 1.5 and does not.
INSTANTIATE_TEST_SUITE_P(Products, RestartRatio,
                         ::testing::Values(RatioCase{10, 30, 0, false}, RatioCase{10, 30, 5, false},
                                           RatioCase{10, 30, 6, true}, RatioCase{7, 30, 8, false},
                                           RatioCase{7, 30, 9, true}, RatioCase{60, 30, 1, true},
                                           // W = 0: +infinity above a product of 0, undefined at 0.
                                           RatioCase{10, 0, 0, false}, RatioCase{10, 0, 1, true},
                                           RatioCase{0, 0, 7, false},
                                           RatioCase{0, 30, kMaxCount, false},
                                           // Products beyond 32 bits.
                                           RatioCase{2'000'000'000, 2'000'000'000, 1, false},
                                           RatioCase{2'000'000'000, 2'000'000'000, 2, true},
                                           RatioCase{kMaxCount, 2'147'483'647.0, 2, true},
                                           RatioCase{kMaxCount, 2'147'483'647.0 * 2, 3, false},
                                           RatioCase{kMaxCount, 0, kMaxCount, true}));

struct CountCase {
  std::int32_t counter;
  std::int32_t next;
};

void PrintTo(const CountCase &c, std::ostream *os) {
  *os << "counter=" << c.counter;
}

// Needs no fixture: the next count depends only on the count passed in.
class CheckCountLimit : public ::testing::TestWithParam<CountCase> {};

TEST_P(CheckCountLimit, AddsOneUpToTheLimit) {
  EXPECT_EQ(NextCheckCount(GetParam().counter), GetParam().next);
}

// The count stays at the limit instead of passing it, as overflow of a signed integer is
// undefined.
INSTANTIATE_TEST_SUITE_P(Counts, CheckCountLimit,
                         ::testing::Values(CountCase{0, 1}, CountCase{41, 42},
                                           CountCase{kMaxCount - 1, kMaxCount},
                                           CountCase{kMaxCount, kMaxCount}));

TEST_F(MonitorCycle, LargeIntervalAndWaitSpaceRequestsByTheirRatio) {
  g_settings.checkInterval = 2'000'000'000;
  g_settings.restartWait = 2'000'000'000;
  AddWatched("LINKA", kLinkInactive);
  // Check 1 sends at count 0 and leaves 1; check 2 finds a ratio of 1 and raises the count to 2;
  // check 3 finds 2 and sends. Check is used rather than Turn, so the clock need not jump by the
  // interval each time.
  const std::set<int> requestAt = {1, 3, 5};
  for (int check = 1; check <= 5; ++check) {
    SCOPED_TRACE("check " + std::to_string(check));
    std::vector<Event> expected;
    if (requestAt.count(check)) expected.push_back(Request("LINKA"));
    ExpectSameEvents(Check({{"LINKA", kLinkInactive}}), ExpectedEvents(expected, g_fake.now));
  }
}

TEST_F(MonitorCycle, CounterStopsAtTheLargest32BitValue) {
  // With interval 0 the ratio never reaches 2, so no request sets the count back to 1 before it
  // meets the limit.
  g_settings.checkInterval = 0;
  AddWatched("LINKA", kLinkInactive);
  g_watched[0].checkCounter = kMaxCount - 1;
  for (int check = 1; check <= 3; ++check) {
    ExpectSameEvents(Check({{"LINKA", kLinkInactive}}), CheckEvents{});
    EXPECT_EQ(g_watched[0].checkCounter, kMaxCount);
  }
}

// --- The restarter -------------------------------------------------------------

TEST_F(MonitorCycle, EndedRestarterEndsTheMonitorAtADueRequest) {
  g_fake.restarterEnded = true;
  AddWatched("LINKA", kLinkActive);
  // A list of the test's own: the ending leaves the check half way.
  const CheckEvents events = Check({{"LINKA", kLinkInactive}});
  EXPECT_EQ(events.status, 1);
  EXPECT_EQ(events.out, "- Lost link LINKA    at " + ExpectedTimeStamp(g_fake.now) +
                            "\nTETHRA's restarter has ended, TETHRA is exiting.\n");
  // The loss is announced in full, line and beep, before the due request finds the restarter gone;
  // the exit message then stands where the attempt line would be.
  EXPECT_EQ(events.beeps, (std::vector<std::pair<unsigned, unsigned>>{{500, 300}}));
  EXPECT_TRUE(g_fake.written.empty());
  // The loss, then the end; no restart, since no request was written.
  EXPECT_EQ(events.commands,
            (std::vector<std::vector<std::string>>{
                ExpectedEvents({Lost("LINKA")}, g_fake.now).commands[0],
                EventVariables("exiting", "", g_fake.now,
                               "TETHRA's restarter has ended, TETHRA is exiting.")}));
}

TEST_F(MonitorCycle, EndedRestarterGoesUnnoticedWhileNoRequestIsDue) {
  g_fake.restarterEnded = true;
  AddWatched("LINKA", kLinkInactive);
  // Below 6, so the check raises it to 3 and has nothing to send.
  g_watched[0].checkCounter = 2;
  StartNode({{"LINKA", kLinkInactive}});
  // The turn itself also asks whether the restarter has ended, but ignores the answer; only a due
  // request ends the monitor for it.
  ExpectTurn({});
  EXPECT_EQ(g_watched[0].checkCounter, 3);
}

TEST_F(MonitorCycle, WithoutARestarterNoRequestIsWrittenButTheAttemptIsReported) {
  g_restarterStarted = false;
  AddWatched("LINKA", kLinkInactive);
  const CheckEvents events = Check({{"LINKA", kLinkInactive}});
  EXPECT_EQ(events.out, "Attempting to restart link LINKA   \n");
  EXPECT_EQ(events.status, -1);
  EXPECT_TRUE(g_fake.written.empty());
  // The count moves as if a request had been sent, so attempt lines keep the usual spacing.
  EXPECT_EQ(g_watched[0].checkCounter, 1);
}

}  // namespace
