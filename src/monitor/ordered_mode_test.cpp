/*
 * Runs CheckOrderedLink on made-up link lists, one check at a time, and compares what each check
 * did with a table of expected events. The fixture turns ordered mode on, Watch fills the table,
 * Check builds a list and observes a single call, and RunChecks repeats that on a moving fake
 * clock. The state under test is global: g_orderedPhase, g_currentIndex and the counters in
 * g_watched carry over from one check to the next, so within a test the order of the checks
 * matters. Tests that begin in the middle of an outage write these globals directly, after Watch.
 */
#include "monitor/ordered_mode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "monitor/watched_links.h"
#include "test_support/monitor_helpers.h"

namespace {

// The phase and the current index after a check.
struct Position {
  // The phase comes first in the tables below as well: {-1, 1} is phase -1 on entry 1.
  int phase;
  int index;
};

using Timeline = std::map<int, std::vector<Event>>;
using ListAt = std::function<std::vector<TestLink>(int check)>;

class OrderedMode : public MonitorTest {
 protected:
  void SetUp() override {
    // The base goes first, so that whatever its set-up does to the settings, ordered mode is on
    // afterwards.
    MonitorTest::SetUp();
    g_settings.orderedMode = true;
  }

  // Watches the names in order, as the named selection leaves them.
  void Watch(const std::vector<std::string> &names) {
    // The place in `names` becomes the entry index, so the first name is entry 0, where ordered
    // mode starts and where it falls back to.
    for (const std::string &name : names) AddWatched(name, kLinkActive);
  }

  CheckEvents Check(const std::vector<TestLink> &links) {
    // `list` owns the records and outlives the observed call, which gets only a raw pointer to
    // them.
    LinkList list = MakeLinkList(links);
    return Observe([&] { CheckOrderedLink(list.get(), kTestWriteEnd); });
  }

  // Runs checks `first` to `last`, each on the list that `listAt` gives and
  // one check interval after the one before; each check does what `timeline`
  // says (nothing when the check is not in it) and leaves the phase and index
  // that `positions` gives for it.
  void RunChecks(int first, int last, const ListAt &listAt, const Timeline &timeline,
                 const std::map<int, Position> &positions = {}) {
    for (int check = first; check <= last; ++check) {
      SCOPED_TRACE("check " + std::to_string(check));
      // The clock moves before the check, so the expected events carry the time that the check
      // itself sees. A second RunChecks in the same test goes on from the time the first one
      // reached.
      g_fake.now += g_settings.checkInterval;
      const CheckEvents events = Check(listAt(check));
      const auto at = timeline.find(check);
      // A check without a timeline entry is compared with an empty list, so a stray line or
      // request fails the test. Passing the beep setting lets the same kind of timeline serve with
      // the beep on or off.
      ExpectSameEvents(events,
                       ExpectedEvents(at == timeline.end() ? std::vector<Event>{} : at->second,
                                      g_fake.now, g_settings.beep));
      // Unlike a gap in the timeline, a gap here asserts nothing, so the tables need only list the
      // checks around a change.
      const auto position = positions.find(check);
      if (position != positions.end()) {
        EXPECT_EQ(g_orderedPhase, position->second.phase);
        EXPECT_EQ(g_currentIndex, position->second.index);
      }
    }
  }
};

// The lambda keeps its own copy of the links, because the braced list that callers pass is gone
// before the checks run.
ListAt Always(const std::vector<TestLink> &links) {
  return [links](int) { return links; };
}

// --- Whole outages, check by check ----------------------------------------------

// Entries LINKA and LINKB, both down for good from check 1 on; LINKA was
// found active at the check before.
struct OutageCase {
  // Also becomes part of the test's name, so it must be unique within the suite and hold no blanks
  // or punctuation.
  const char *what;
  std::int32_t checkInterval;
  double restartWait;
  int downState;  // inactive or pending deactivation
  // Counted without the opening check that finds LINKA active.
  int checks;
  Timeline timeline;
  std::map<int, Position> positions;
};

// googletest finds this by argument-dependent lookup and shows the case by its name in a failure;
// without it the struct would come out as raw bytes.
void PrintTo(const OutageCase &c, std::ostream *os) {
  *os << c.what;
}

class OrderedModeOutage : public OrderedMode, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(OrderedModeOutage, StagesAndGiveUpsComeAtTheseChecks) {
  const OutageCase &c = GetParam();
  // Both settings must be in place before the checks: the stages are measured with them, and
  // RunChecks moves the clock by the interval.
  g_settings.checkInterval = c.checkInterval;
  g_settings.restartWait = c.restartWait;
  Watch({"LINKA", "LINKB"});
  ExpectSameEvents(Check({{"LINKA", kLinkActive}, {"LINKB", c.downState}}), CheckEvents{});
  // The opening check took the phase from -1 to 0, which is what makes the loss lines of the first
  // stage appear. An ASSERT, since every later expectation rests on it.
  ASSERT_EQ(g_orderedPhase, 0);
  RunChecks(1, c.checks, Always({{"LINKA", c.downState}, {"LINKB", c.downState}}), c.timeline,
            c.positions);
}

// A stage takes 7 checks here: its first sends the request and its seventh ends it. LINKA has its
// first stage at checks 1 to 7 and its second at 8 to 14, and is given up at 15. LINKB was never
// seen active, so its first stage, 16 to 22, has no loss lines. Check 30 wraps round to LINKA,
// which now starts at phase -1 too, so check 31 sends a request without a loss line.
const Timeline kDefaultsTimeline = {
    {1, {Lost("LINKA"), Request("LINKA")}},
    {2, {Lost("LINKA")}},
    {3, {Lost("LINKA")}},
    {4, {Lost("LINKA")}},
    {5, {Lost("LINKA")}},
    {6, {Lost("LINKA")}},
    {7, {Lost("LINKA")}},
    {8, {Request("LINKA")}},
    {15, {GivingUp("LINKA"), NowUsing("LINKB"), IsInactive("LINKB")}},
    {16, {Request("LINKB")}},
    {23, {Request("LINKB")}},
    {30, {GivingUp("LINKB"), NowUsing("LINKA"), IsInactive("LINKA")}},
    {31, {Request("LINKA")}},
};

// Pins the phase on both sides of a change: checks 6 and 7 for the end of the first stage, 13 and
// 14 for the second. Check 7 still has its loss line although it leaves phase 1, because the phase
// was 0 when it began.
const std::map<int, Position> kDefaultsPositions = {
    {1, {0, 0}},   {6, {0, 0}},   {7, {1, 0}},   {13, {1, 0}}, {14, {2, 0}},
    {15, {-1, 1}}, {16, {-1, 1}}, {21, {-1, 1}}, {22, {1, 1}}, {28, {1, 1}},
    {29, {2, 1}},  {30, {-1, 0}}, {31, {-1, 0}},
};

// W = 0: every stage lasts 2 checks.
const Timeline kNoWaitTimeline = {
    {1, {Lost("LINKA"), Request("LINKA")}},
    {2, {Lost("LINKA")}},
    {3, {Request("LINKA")}},
    {5, {GivingUp("LINKA"), NowUsing("LINKB"), IsInactive("LINKB")}},
    {6, {Request("LINKB")}},
    {8, {Request("LINKB")}},
    {10, {GivingUp("LINKB"), NowUsing("LINKA"), IsInactive("LINKA")}},
};

// The second check of a stage already ends it: phase 1 at check 2, phase 2 at check 4, the move to
// LINKB at 5 and the move back to LINKA at 10.
const std::map<int, Position> kNoWaitPositions = {
    {1, {0, 0}},  {2, {1, 0}}, {3, {1, 0}}, {4, {2, 0}},   {5, {-1, 1}},
    {6, {-1, 1}}, {7, {1, 1}}, {9, {2, 1}}, {10, {-1, 0}},
};

// The inactive and the pending-deactivation cases share their tables, which holds the two states
// to exactly the same treatment.
INSTANTIATE_TEST_SUITE_P(
    Settings, OrderedModeOutage,
    ::testing::Values(
        OutageCase{"Defaults", 10, 30, kLinkInactive, 31, kDefaultsTimeline, kDefaultsPositions},
        OutageCase{"DefaultsPendingDeactivation", 10, 30, kLinkPendingDeactivation, 31,
                   kDefaultsTimeline, kDefaultsPositions},
        OutageCase{"NoRestartWait", 10, 0, kLinkInactive, 10, kNoWaitTimeline, kNoWaitPositions},
        OutageCase{"NoRestartWaitPendingDeactivation", 10, 0, kLinkPendingDeactivation, 10,
                   kNoWaitTimeline, kNoWaitPositions}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(OrderedMode, NoCheckIntervalNeverEndsTheFirstStage) {
  // With an interval of 0 the clock stands still. The counter still rises by one a check, but the
  // phase stays 0, so checks 2 to 50 repeat the loss line and no second request goes out.
  g_settings.checkInterval = 0;
  Watch({"LINKA", "LINKB"});
  Check({{"LINKA", kLinkActive}, {"LINKB", kLinkInactive}});
  Timeline timeline = {{1, {Lost("LINKA"), Request("LINKA")}}};
  std::map<int, Position> positions;
  for (int check = 2; check <= 50; ++check) timeline[check] = {Lost("LINKA")};
  for (int check = 1; check <= 50; ++check) positions[check] = {0, 0};
  RunChecks(1, 50, Always({{"LINKA", kLinkInactive}, {"LINKB", kLinkInactive}}), timeline,
            positions);
  EXPECT_EQ(g_watched[0].checkCounter, 50);
}

TEST_F(OrderedMode, BeepOffSilencesLossAndReconnection) {
  g_settings.beep = false;
  Watch({"LINKA", "LINKB"});
  // LINKB is left out of the list on purpose: without a give-up only the current link is looked
  // up, so its absence must go unnoticed.
  Check({{"LINKA", kLinkActive}});
  const ListAt listAt = [](int check) {
    return std::vector<TestLink>{{"LINKA", check < 15 ? kLinkInactive : kLinkActive}};
  };
  // LINKA comes back at check 15, the very check that would otherwise give it up: the phase is 2
  // by then, yet the reconnection wins over the move to LINKB.
  RunChecks(1, 15, listAt,
            {{1, {Lost("LINKA"), Request("LINKA")}},
             {2, {Lost("LINKA")}},
             {3, {Lost("LINKA")}},
             {4, {Lost("LINKA")}},
             {5, {Lost("LINKA")}},
             {6, {Lost("LINKA")}},
             {7, {Lost("LINKA")}},
             {8, {Request("LINKA")}},
             {15, {Reconnected("LINKA")}}});
  EXPECT_TRUE(g_fake.beeps.empty());
}

// --- The first check ---------------------------------------------------------

struct FirstCheckCase {
  int state;  // entry 0's state
  std::vector<Event> events;
  int phase;
  // The count is 1 in the cases where a request went out, and 0 in the others.
  int counter;
};

void PrintTo(const FirstCheckCase &c, std::ostream *os) {
  *os << "state=" << c.state;
}

class OrderedModeFirstCheck : public OrderedMode,
                              public ::testing::WithParamInterface<FirstCheckCase> {};

TEST_P(OrderedModeFirstCheck, StartsWithEntryZeroWithoutALossLine) {
  Watch({"LINKA", "LINKB"});
  // LINKB stands first in the list, so a check that went by list order instead of table order
  // would miss the state of LINKA.
  ExpectSameEvents(Check({{"LINKB", kLinkActive}, {"LINKA", GetParam().state}}),
                   ExpectedEvents(GetParam().events, g_fake.now));
  EXPECT_EQ(g_orderedPhase, GetParam().phase);
  EXPECT_EQ(g_currentIndex, 0);
  EXPECT_EQ(g_watched[0].checkCounter, GetParam().counter);
  // Only the current entry is counted.
  EXPECT_EQ(g_watched[1].checkCounter, 0);
}

// Only an active link takes the phase to 0. Both down states get a request and stay at -1, since
// the link was not seen active; pending activation is left to finish, with no request and no
// count.
INSTANTIATE_TEST_SUITE_P(States, OrderedModeFirstCheck,
                         ::testing::Values(FirstCheckCase{kLinkActive, {}, 0, 0},
                                           FirstCheckCase{kLinkInactive, {Request("LINKA")}, -1, 1},
                                           FirstCheckCase{
                                               kLinkPendingDeactivation, {Request("LINKA")}, -1, 1},
                                           FirstCheckCase{kLinkPendingActivation, {}, -1, 0}));

// --- A current link that comes back, or is pending activation ---------------

struct ReturnCase {
  int phase;                  // before the check
  std::vector<Event> events;  // at the check that finds the link active
};

void PrintTo(const ReturnCase &c, std::ostream *os) {
  *os << "phase=" << c.phase;
}

class OrderedModeReturn : public OrderedMode, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(OrderedModeReturn, ReconnectionIsReportedOnlyAfterTheFirstStage) {
  Watch({"LINKA", "LINKB"});
  // Puts LINKB in the middle of an outage by hand. The list shows LINKA down at the same time,
  // which must not matter while LINKB is current.
  g_orderedPhase = GetParam().phase;
  g_currentIndex = 1;
  g_watched[1].checkCounter = 3;
  ExpectSameEvents(Check({{"LINKA", kLinkInactive}, {"LINKB", kLinkActive}}),
                   ExpectedEvents(GetParam().events, g_fake.now));
  EXPECT_EQ(g_orderedPhase, 0);
  EXPECT_EQ(g_currentIndex, 1);
  // The return does not clear the count.
  EXPECT_EQ(g_watched[1].checkCounter, 3);
}

// In phases -1 and 0 the first stage is not over, so the return is silent; from phase 1 on it gets
// its line. In each case the phase ends at 0, so the next loss is reported again.
INSTANTIATE_TEST_SUITE_P(Phases, OrderedModeReturn,
                         ::testing::Values(ReturnCase{-1, {}}, ReturnCase{0, {}},
                                           ReturnCase{1, {Reconnected("LINKB")}},
                                           ReturnCase{2, {Reconnected("LINKB")}}));

class OrderedModePendingActivation : public OrderedMode,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(OrderedModePendingActivation, ChangesNothing) {
  Watch({"LINKA", "LINKB"});
  g_orderedPhase = GetParam();
  g_currentIndex = 1;
  // A count other than 0 shows both that the check does not add to it and that it does not clear
  // it.
  g_watched[1].checkCounter = 2;
  ExpectSameEvents(Check({{"LINKA", kLinkInactive}, {"LINKB", kLinkPendingActivation}}),
                   CheckEvents{});
  EXPECT_EQ(g_orderedPhase, GetParam());
  EXPECT_EQ(g_currentIndex, 1);
  EXPECT_EQ(g_watched[1].checkCounter, 2);
}

// Phase 2 matters most here: a link that is coming up is not given up, even with both stages over.
INSTANTIATE_TEST_SUITE_P(Phases, OrderedModePendingActivation, ::testing::Values(-1, 0, 1, 2));

TEST_F(OrderedMode, StageBrokenOffByAReturnKeepsItsCount) {
  Watch({"LINKA", "LINKB"});
  // LINKA down at checks 1 to 3, back at 4, down again from 5 on.
  const ListAt listAt = [](int check) {
    return std::vector<TestLink>{{"LINKA", check == 4 ? kLinkActive : kLinkInactive},
                                 {"LINKB", kLinkInactive}};
  };
  // There is no opening check, so the phase is still -1 and check 1 sends its request without a
  // loss line. Checks 1 to 3 bring the counter to 3; check 4 finds LINKA active and sets the phase
  // to 0.
  RunChecks(1, 4, listAt, {{1, {Request("LINKA")}}}, {{3, {-1, 0}}, {4, {0, 0}}});
  EXPECT_EQ(g_watched[0].checkCounter, 3);
  // The next stage goes on from 3 without a request of its own and ends when
  // the continued count reaches 6; the stage after it starts at 0.
  RunChecks(5, 9, listAt,
            {{5, {Lost("LINKA")}},
             {6, {Lost("LINKA")}},
             {7, {Lost("LINKA")}},
             {8, {Lost("LINKA")}},
             {9, {Request("LINKA")}}},
            {{7, {0, 0}}, {8, {1, 0}}, {9, {1, 0}}});
}

// --- Moving between entries -------------------------------------------------

TEST_F(OrderedMode, LossOfAnotherLinkRestartsEntryZero) {
  Watch({"LINKA", "LINKB"});
  // The position after a give-up that led to LINKB and found it active.
  g_currentIndex = 1;
  g_orderedPhase = 0;
  ExpectSameEvents(Check({{"LINKA", kLinkInactive}, {"LINKB", kLinkInactive}}),
                   ExpectedEvents({Lost("LINKB"), Request("LINKA")}, g_fake.now));
  EXPECT_EQ(g_currentIndex, 0);
  EXPECT_EQ(g_orderedPhase, 0);
  // The request sent on the way back is already the first step of LINKA's stage, so its count
  // stands at 1 and the next check adds to it without sending another.
  EXPECT_EQ(g_watched[0].checkCounter, 1);
  EXPECT_EQ(g_watched[1].checkCounter, 0);
  // The next check looks at LINKA: down, so its loss line and its stage.
  ExpectSameEvents(Check({{"LINKA", kLinkInactive}, {"LINKB", kLinkInactive}}),
                   ExpectedEvents({Lost("LINKA")}, g_fake.now));
  EXPECT_EQ(g_watched[0].checkCounter, 2);
}

TEST_F(OrderedMode, LossOfAnotherLinkWhileEntryZeroIsActiveLeadsBackQuietly) {
  Watch({"LINKA", "LINKB"});
  g_currentIndex = 1;
  g_orderedPhase = 0;
  // The request to LINKA goes out although this same list shows it active: the way back to entry 0
  // does not depend on its state.
  ExpectSameEvents(Check({{"LINKA", kLinkActive}, {"LINKB", kLinkInactive}}),
                   ExpectedEvents({Lost("LINKB"), Request("LINKA")}, g_fake.now));
  // LINKA is found active in phase 0, so there is neither a loss nor a reconnection to report.
  ExpectSameEvents(Check({{"LINKA", kLinkActive}, {"LINKB", kLinkInactive}}), CheckEvents{});
  EXPECT_EQ(g_currentIndex, 0);
  EXPECT_EQ(g_orderedPhase, 0);
}

TEST_F(OrderedMode, GiveUpToAnActiveLinkWatchesItUntilItIsLost) {
  Watch({"LINKA", "LINKB"});
  // LINKA down until check 19 and back at 20; LINKB active until check 17.
  const ListAt listAt = [](int check) {
    return std::vector<TestLink>{{"LINKA", check < 20 ? kLinkInactive : kLinkActive},
                                 {"LINKB", check < 18 ? kLinkActive : kLinkInactive}};
  };
  // Moving to an active link sets phase 0 at once, so LINKB is merely watched and checks 16 and 17
  // are silent. Its loss at 18 leads straight back to LINKA, with no stage spent on LINKB. LINKA
  // returns at 20 while its first stage is still running, hence no reconnection line.
  RunChecks(1, 20, listAt,
            {{1, {Request("LINKA")}},
             {8, {Request("LINKA")}},
             {15, {GivingUp("LINKA"), NowUsing("LINKB"), IsActive("LINKB")}},
             {18, {Lost("LINKB"), Request("LINKA")}},
             {19, {Lost("LINKA")}}},
            {{7, {1, 0}},
             {14, {2, 0}},
             {15, {0, 1}},
             {17, {0, 1}},
             {18, {0, 0}},
             {19, {0, 0}},
             {20, {0, 0}}});
}

// At a give-up, the line for the new current link and the phase it starts in.
struct GiveUpCase {
  const char *what;
  std::vector<TestLink> others;  // what the list says of LINKB and LINKC
  Event line;
  int phase;
};

void PrintTo(const GiveUpCase &c, std::ostream *os) {
  *os << c.what;
}

class OrderedModeGiveUp : public OrderedMode, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(OrderedModeGiveUp, NamesTheNextLinkAndItsState) {
  Watch({"LINKA", "LINKB", "LINKC"});
  // Phase 2 makes a single check reach the give-up, in place of the 14 checks that lead there from
  // the start.
  g_orderedPhase = 2;
  // LINKA has to be in the list and down: left out it would count as the bug case, and active it
  // would be a reconnection.
  std::vector<TestLink> links = {{"LINKA", kLinkInactive}};
  links.insert(links.end(), GetParam().others.begin(), GetParam().others.end());
  ExpectSameEvents(
      Check(links),
      ExpectedEvents({GivingUp("LINKA"), NowUsing("LINKB"), GetParam().line}, g_fake.now));
  EXPECT_EQ(g_currentIndex, 1);
  EXPECT_EQ(g_orderedPhase, GetParam().phase);
}

// Only an active link starts in phase 0. Pending states and a link missing from the list are all
// announced as inactive and start at -1.
INSTANTIATE_TEST_SUITE_P(
    NextStates, OrderedModeGiveUp,
    ::testing::Values(
        GiveUpCase{"Active", {{"LINKB", kLinkActive}}, IsActive("LINKB"), 0},
        GiveUpCase{"Inactive", {{"LINKB", kLinkInactive}}, IsInactive("LINKB"), -1},
        GiveUpCase{
            "PendingActivation", {{"LINKB", kLinkPendingActivation}}, IsInactive("LINKB"), -1},
        GiveUpCase{
            "PendingDeactivation", {{"LINKB", kLinkPendingDeactivation}}, IsInactive("LINKB"), -1},
        GiveUpCase{"NotDefined", {{"LINKC", kLinkActive}}, IsInactive("LINKB"), -1}),
    [](const auto &info) { return std::string(info.param.what); });

// --- A current link the list does not carry ------------------------------------

struct MissingCase {
  int index;  // current index before the check, of 3 entries
  // Expected after the check as well, since moving on must not change it.
  int phase;
  int nextIndex;
};

void PrintTo(const MissingCase &c, std::ostream *os) {
  *os << "index=" << c.index << " phase=" << c.phase;
}

class OrderedModeMissingLink : public OrderedMode,
                               public ::testing::WithParamInterface<MissingCase> {};

TEST_P(OrderedModeMissingLink, ReportsTheBugAndMovesOn) {
  Watch({"LINKA", "LINKB", "LINKC"});
  g_currentIndex = GetParam().index;
  g_orderedPhase = GetParam().phase;
  std::vector<TestLink> links;
  // Lists each name except that of the current entry. The comparison reads the watched table, so
  // Watch must have run, and the plain names are padded because the table holds them padded.
  for (const char *name : {"LINKA", "LINKB", "LINKC"})
    if (PaddedName(name) != std::string(g_watchedNames[GetParam().index]))
      links.push_back({name, kLinkInactive});
  ExpectSameEvents(Check(links), ExpectedEvents({Bug()}, g_fake.now));
  EXPECT_EQ(g_currentIndex, GetParam().nextIndex);
  EXPECT_EQ(g_orderedPhase, GetParam().phase);
  // Moving on counts nothing; the new current link gets its first count at the next check.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g_watched[i].checkCounter, 0);
}

// From entry 2 the index wraps round to 0. Each phase from -1 to 2 occurs once.
INSTANTIATE_TEST_SUITE_P(Positions, OrderedModeMissingLink,
                         ::testing::Values(MissingCase{0, -1, 1}, MissingCase{1, 0, 2},
                                           MissingCase{2, 1, 0}, MissingCase{2, 2, 0}));

TEST_F(OrderedMode, NextCheckAfterTheBugUsesTheUnchangedPhase) {
  Watch({"LINKA", "LINKB"});
  g_orderedPhase = 1;
  ExpectSameEvents(Check({{"LINKB", kLinkInactive}}), ExpectedEvents({Bug()}, g_fake.now));
  // Phase 1 on LINKB: its second stage, which starts with a request.
  ExpectSameEvents(Check({{"LINKB", kLinkInactive}}),
                   ExpectedEvents({Request("LINKB")}, g_fake.now));
  EXPECT_EQ(g_orderedPhase, 1);
  EXPECT_EQ(g_currentIndex, 1);
}

// --- FindLinkState ----------------------------------------------------------

TEST_F(OrderedMode, FindLinkStateTakesTheFirstRecordInListOrder) {
  Watch({"LINKA", "LINKB", "LINK"});
  // LINKA is listed twice with different states, so the answer tells which record was taken. LINK
  // is watched but not listed; padded with blanks, it differs from LINKA at the fifth byte.
  LinkList list = MakeLinkList(
      {{"LINKB", kLinkPendingActivation}, {"LINKA", kLinkInactive}, {"LINKA", kLinkActive}});
  EXPECT_EQ(FindLinkState(list.get(), 0), kLinkInactive);
  EXPECT_EQ(FindLinkState(list.get(), 1), kLinkPendingActivation);
  EXPECT_EQ(FindLinkState(list.get(), 2), kLinkNotDefined);  // a prefix does not match
}

}  // namespace
