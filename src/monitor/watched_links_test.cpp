/*
 * Checks which links the selection puts in the watched table and the exact text it prints on the
 * way. A test gives names or sets a mode, runs SelectWatchedLinks inside Capture, and then looks
 * at the captured text, the exit status and the global table. Lists come either from the fake node
 * through QueryLinks, which turns the reported order round, or straight from MakeLinkList in the
 * order written. The groups follow the three ways of selecting: default, named and all links.
 */
#include "monitor/watched_links.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/help_text.h"
#include "common/settings.h"
#include "node/verb_records.h"
#include "test_support/fake_node.h"
#include "test_support/monitor_helpers.h"

namespace {

// The three error texts are compared to the letter, with the help text directly behind them, so a
// change of wording or of blank lines in the selection has to be made here too.
const std::string kNoMatchError =
    "ERROR: You gave TETHRA a set of parameters that it thinks are a list of links\n"
    "to keep active.  TETHRA could not match your list to any links defined.\n\n";
const std::string kOrderedError =
    "ERROR: TETHRA was not able to find at least two valid link names in the list\n"
    "you specified. You must have at least two for the /O option.\n\n";
const std::string kNoDefaultError =
    "ERROR: You did not specify any parameters on the TETHRA command and \n\n"
    "  1) No link was specified as PREFERRED_NN_SERVER(YES)\n"
    "  2) You either had no link definitions or you had more than one\n"
    "     and TETHRA could not guess which one to keep up.\n\n";

std::string P(const std::string &name) {
  return PaddedName(name);
}

class WatchedLinks : public TethraTest {
 protected:
  // The help text as PrintHelp prints it; its wording is checked beside the command line.
  std::string HelpText() {
    // Taken from PrintHelp itself, so that a new help text does not break the tests of the usage
    // exits.
    return Capture([] { PrintHelp(); }).out;
  }

  // Runs the selection on what the fake node reports, as the monitor's start
  // sequence does after the first query.
  Captured SelectFromNode(const std::vector<FakeStation> &stations) {
    // Goes through the real query, so these tests also cover its mapping of station states and its
    // list order: the station reported last heads the list.
    g_fakeNode.stations = stations;
    LinkList list(QueryLinks());
    EXPECT_NE(list, nullptr);
    return Capture([&] { SelectWatchedLinks(list.get()); });
  }

  Captured SelectFrom(const std::vector<TestLink> &links) {
    // Leaves the query out, for tests that need a certain list order or a preferred value chosen
    // freely.
    LinkList list = MakeLinkList(links);
    return Capture([&] { SelectWatchedLinks(list.get()); });
  }

  // Names as the command line enters them.
  void GiveNames(const std::vector<std::string> &names) {
    // The names go in with state inactive, as AppendWatchedName leaves them, so a different state
    // afterwards must have come from the selection.
    for (const std::string &name : names) AddWatched(name, kLinkInactive);
  }

  void ExpectEntry(int index, const std::string &name, int lastState) {
    SCOPED_TRACE("entry " + std::to_string(index));
    // The table's text is blank-padded and ends at its terminator, so this comparison covers all 8
    // bytes of the name.
    EXPECT_EQ(std::string(g_watchedNames[index]), P(name));
    EXPECT_EQ(g_watched[index].lastState, lastState);
    // Whichever way an entry was chosen, its counter must start at 0.
    EXPECT_EQ(g_watched[index].checkCounter, 0);
  }
};

// --- Default selection ----------------------------------------------------

TEST_F(WatchedLinks, PreferredLinkIsChosenOverAnother) {
  // Reported first, so last in list order: still the one chosen.
  const Captured result = SelectFromNode({{"LINKP", kStationActive, 1}, {"LINKQ", 0, 0}});
  // The status stays -1 when the selection returns normally; a usage exit leaves 1.
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out, "Preferred network node link is LINKP   \nLink LINKP    is active\n");
  ASSERT_EQ(g_watchedCount, 1);
  ExpectEntry(0, "LINKP", kLinkActive);
}

// The query's list begins with LAST, and the search stops at the first preferred record, so FIRST
// is never reached.
TEST_F(WatchedLinks, OfTwoPreferredLinksTheOneReportedLastIsChosen) {
  const Captured result =
      SelectFromNode({{"FIRST", kStationActive, 1}, {"LAST", kStationPendingDeactivation, 1}});
  EXPECT_EQ(result.out,
            "Preferred network node link is LAST    \nLink LAST     is pending deactivation\n");
  ASSERT_EQ(g_watchedCount, 1);
  ExpectEntry(0, "LAST", kLinkPendingDeactivation);
}

TEST_F(WatchedLinks, OnlyLinkDefinedIsChosen) {
  const Captured result = SelectFromNode({{"SOLO", kStationPendingActivation, 0}});
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out, "Only link defined is SOLO    \nLink SOLO     is pending activation\n");
  ASSERT_EQ(g_watchedCount, 1);
  ExpectEntry(0, "SOLO", kLinkPendingActivation);
}

TEST_F(WatchedLinks, TwoLinksNonePreferredIsAUsageExit) {
  const std::string help = HelpText();
  const Captured result = SelectFromNode({{"LINKA", kStationActive, 0}, {"LINKB", 0, 0}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kNoDefaultError + help);
  // The default selection leaves the table empty when it cannot choose, and that is what leads to
  // the exit.
  EXPECT_EQ(g_watchedCount, 0);
}

TEST_F(WatchedLinks, OnlyAPreferredFlagOfOneCounts) {
  const std::string help = HelpText();
  // A preferred value of 2 is not a preference. With two links in the list the only-link rule does
  // not apply either, so nothing is chosen.
  const Captured result = SelectFrom({{"LINKA", kLinkActive, 2}, {"LINKB", kLinkActive, 0}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kNoDefaultError + help);
}

// The state line that each station state gives, through the query's mapping.
struct StateLineCase {
  std::uint8_t stationCode;
  const char *line;
};

// The unary plus promotes the code to int; a std::uint8_t would be printed as a character.
void PrintTo(const StateLineCase &c, std::ostream *os) {
  *os << "code=" << +c.stationCode;
}

class WatchedLinksStateLine : public WatchedLinks,
                              public ::testing::WithParamInterface<StateLineCase> {};

TEST_P(WatchedLinksStateLine, OnlyLinkReportsItsState) {
  const Captured result = SelectFromNode({{"SOLO", GetParam().stationCode, 0}});
  EXPECT_EQ(result.out, std::string("Only link defined is SOLO    \n") + GetParam().line);
}

// Code 5 has no state line of its own and comes out as inactive, like 0.
INSTANTIATE_TEST_SUITE_P(
    StationStates, WatchedLinksStateLine,
    ::testing::Values(StateLineCase{0, "Link SOLO     is inactive\n"},
                      StateLineCase{1, "Link SOLO     is active\n"},
                      StateLineCase{2, "Link SOLO     is pending activation\n"},
                      StateLineCase{8, "Link SOLO     is pending deactivation\n"},
                      StateLineCase{5, "Link SOLO     is inactive\n"}));

// --- Named selection ------------------------------------------------------

TEST_F(WatchedLinks, UndefinedNameIsDroppedAndTheRestKeepTheirOrder) {
  GiveNames({"LINKA", "LINKX", "LINKB"});
  // List order B, A: the lines still follow the order given.
  const Captured result = SelectFrom({{"LINKB", kLinkInactive}, {"LINKA", kLinkActive}});
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out,
            "Link LINKA    is active\n"
            "Link LINKX    is not defined\n"
            "Link LINKB    is inactive\n"
            "\n\n");
  // LINKB has moved from index 2 to 1, with its state, to close the gap left by LINKX.
  ASSERT_EQ(g_watchedCount, 2);
  ExpectEntry(0, "LINKA", kLinkActive);
  ExpectEntry(1, "LINKB", kLinkInactive);
}

TEST_F(WatchedLinks, NamedSelectionReturnsTheFoundCount) {
  // LINKA is given twice and counted twice, so 3 of the 4 entries are found although the list
  // defines only 2 links.
  GiveNames({"LINKA", "LINKX", "LINKB", "LINKA"});
  LinkList list = MakeLinkList({{"LINKA", kLinkActive}, {"LINKB", kLinkActive}});
  std::uint32_t found = 0;
  // Called directly, since SelectWatchedLinks does not pass the count on; Capture also takes up
  // the printed lines.
  Capture([&] { found = SelectNamedLinks(list.get()); });
  EXPECT_EQ(found, 3u);
  EXPECT_EQ(g_watchedCount, 3);
}

TEST_F(WatchedLinks, SingleDefinedNameAmongUndefinedIsEnoughOutsideOrderedMode) {
  GiveNames({"LINKX", "LINKA", "LINKY"});
  const Captured result = SelectFrom({{"LINKA", kLinkActive}});
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out,
            "Link LINKX    is not defined\n"
            "Link LINKA    is active\n"
            "Link LINKY    is not defined\n"
            "\n\n");
  // The names on both sides of LINKA are gone, and it has moved down to entry 0.
  ASSERT_EQ(g_watchedCount, 1);
  ExpectEntry(0, "LINKA", kLinkActive);
}

class WatchedLinksNoMatch : public WatchedLinks, public ::testing::WithParamInterface<bool> {};

TEST_P(WatchedLinksNoMatch, ReportsEveryNameThenTheNoMatchError) {
  // Finding nothing fails the ordered-mode minimum of two as well, so with the mode on this shows
  // which of the two errors wins.
  g_settings.orderedMode = GetParam();
  const std::string help = HelpText();
  GiveNames({"LINKX", "LINKY"});
  const Captured result = SelectFrom({{"LINKA", kLinkActive}, {"LINKB", kLinkActive}});
  EXPECT_EQ(result.status, 1);
  // The ordered-mode error does not follow the no-match error.
  EXPECT_EQ(result.out,
            "Link LINKX    is not defined\n"
            "Link LINKY    is not defined\n"
            "\n\n" +
                kNoMatchError + help);
}

INSTANTIATE_TEST_SUITE_P(OrderedModeOffAndOn, WatchedLinksNoMatch, ::testing::Bool());

// The same names as in the test outside ordered mode, where one link found is enough; here it
// falls short of two.
TEST_F(WatchedLinks, OrderedModeWithOneNameFoundIsAUsageExit) {
  g_settings.orderedMode = true;
  const std::string help = HelpText();
  GiveNames({"LINKX", "LINKA", "LINKY"});
  const Captured result = SelectFrom({{"LINKB", kLinkActive}, {"LINKA", kLinkPendingActivation}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "Link LINKX    is not defined\n"
            "Link LINKA    is pending activation\n"
            "Link LINKY    is not defined\n"
            "\n\n" +
                kOrderedError + help);
}

TEST_F(WatchedLinks, OrderedModeWithOneLinkNamedTwiceGoesOn) {
  g_settings.orderedMode = true;
  // The minimum is checked against entries, not distinct links, so the same name twice passes, and
  // both copies stay in the table.
  GiveNames({"LINKA", "LINKA"});
  const Captured result = SelectFrom({{"LINKA", kLinkActive}});
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out, "Link LINKA    is active\nLink LINKA    is active\n\n\n");
  ASSERT_EQ(g_watchedCount, 2);
  ExpectEntry(0, "LINKA", kLinkActive);
  ExpectEntry(1, "LINKA", kLinkActive);
}

TEST_F(WatchedLinks, PrefixOfADefinedNameDoesNotMatch) {
  const std::string help = HelpText();
  // Padded to 8 bytes, LINK has a blank where LINKA has its last letter, so comparing the full
  // length tells them apart.
  GiveNames({"LINK"});
  const Captured result = SelectFrom({{"LINKA", kLinkActive}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Link LINK     is not defined\n\n\n" + kNoMatchError + help);
}

TEST_F(WatchedLinks, NamesAreComparedWithoutFoldingCase) {
  const std::string help = HelpText();
  // The name keeps its lower case in the message too: the selection changes nothing in what was
  // given.
  GiveNames({"linka"});
  const Captured result = SelectFrom({{"LINKA", kLinkActive}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Link linka    is not defined\n\n\n" + kNoMatchError + help);
}

// --- All-links mode -------------------------------------------------------

TEST_F(WatchedLinks, AllLinksFollowListOrder) {
  g_settings.allLinksMode = true;
  // Reported C, B, A: list order A, B, C.
  const Captured result = SelectFromNode(
      {{"LINKC", kStationActive, 0}, {"LINKB", kStationPendingDeactivation, 0}, {"LINKA", 0, 1}});
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out,
            "TETHRA is keeping up all defined links.\n"
            "Link LINKA    is inactive\n"
            "Link LINKB    is pending deactivation\n"
            "Link LINKC    is active\n");
  ASSERT_EQ(g_watchedCount, 3);
  ExpectEntry(0, "LINKA", kLinkInactive);
  ExpectEntry(1, "LINKB", kLinkPendingDeactivation);
  ExpectEntry(2, "LINKC", kLinkActive);
}

TEST_F(WatchedLinks, NamesBesideStarComeFirstWithoutLines) {
  g_settings.allLinksMode = true;
  GiveNames({"LINKC", "LINKD"});
  // LINKD is not defined; LINKC is, and so is watched twice.
  const Captured result = SelectFrom({{"LINKC", kLinkActive}, {"LINKE", kLinkPendingActivation}});
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out,
            "TETHRA is keeping up all defined links.\n"
            "Link LINKC    is active\n"
            "Link LINKE    is pending activation\n");
  ASSERT_EQ(g_watchedCount, 4);
  // This entry keeps the inactive state it was given, although the list says active, because
  // all-links mode does not look up names already in the table. The second LINKC, appended from
  // the list, has the real state. LINKD stays for the same reason, although it is not defined.
  ExpectEntry(0, "LINKC", kLinkInactive);
  ExpectEntry(1, "LINKD", kLinkInactive);
  ExpectEntry(2, "LINKC", kLinkActive);
  ExpectEntry(3, "LINKE", kLinkPendingActivation);
}

// "L00042" for 42.
std::string NumberedName(int n) {
  // Takes 0 to 99999 only: with more than 5 digits the number of zeros would wrap round to a huge
  // length.
  std::string digits = std::to_string(n);
  return "L" + std::string(5 - digits.size(), '0') + digits;
}

// All-links mode beyond the table's 512 entries: the first that fit are
// watched, and one line says how many are left out.
struct CapCase {
  int namesBeside;  // names given beside "*"
  int defined;      // links the node defines
  int notWatched;   // 0: no line
};

void PrintTo(const CapCase &c, std::ostream *os) {
  *os << c.namesBeside << " names, " << c.defined << " defined";
}

class WatchedLinksCap : public WatchedLinks, public ::testing::WithParamInterface<CapCase> {};

TEST_P(WatchedLinksCap, StopsAt512Entries) {
  const CapCase c = GetParam();
  g_settings.allLinksMode = true;
  // These names start with N and the node's links with L, so the two groups never share a name.
  for (int n = 0; n < c.namesBeside; ++n) AddWatched("N" + std::to_string(n), kLinkInactive);
  std::vector<TestLink> links;
  for (int n = 0; n < c.defined; ++n) links.push_back({NumberedName(n), kLinkActive});

  const Captured result = SelectFrom(links);

  EXPECT_EQ(result.status, -1);
  // With 510 names beside and 5 links defined, 3 are left out, so 2 are taken and the table ends
  // at 512.
  const int taken = c.defined - c.notWatched;
  std::string expected = "TETHRA is keeping up all defined links.\n";
  for (int n = 0; n < taken; ++n) expected += "Link " + P(NumberedName(n)) + " is active\n";
  if (c.notWatched > 0)
    expected += "TETHRA can watch at most 512 links; " + std::to_string(c.notWatched) +
                " defined links are not watched\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(g_watchedCount, c.namesBeside + taken);
  // An ASSERT, because the next line uses the count as an index into the table.
  ASSERT_LE(g_watchedCount, kMaxWatchedLinks);
  // The last entry must be the last link that fitted: in the case of 510 and 5, entry 511 is
  // L00001. With nothing taken there is no such link to look for.
  if (taken > 0) ExpectEntry(g_watchedCount - 1, NumberedName(taken - 1), kLinkActive);
}

// Covers a full table to the entry, one link too many and many too many, then names that leave
// room for 2, for 1 and for none.
INSTANTIATE_TEST_SUITE_P(Sizes, WatchedLinksCap,
                         ::testing::Values(CapCase{0, 512, 0}, CapCase{0, 513, 1},
                                           CapCase{0, 600, 88}, CapCase{510, 5, 3},
                                           CapCase{511, 1, 0}, CapCase{512, 2, 2}));

TEST_F(WatchedLinks, AppendRefusesThe513thName) {
  // Fills entries 0 to 511 with L00000 to L00511.
  for (int n = 0; n < kMaxWatchedLinks; ++n) AddWatched(NumberedName(n), kLinkInactive);
  EXPECT_FALSE(AppendWatchedName(P("EXTRA").c_str()));
  EXPECT_EQ(g_watchedCount, kMaxWatchedLinks);
  // The refused name must not have replaced the last entry.
  EXPECT_EQ(std::string(g_watchedNames[kMaxWatchedLinks - 1]), P(NumberedName(511)));
}

}  // namespace
