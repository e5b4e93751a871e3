/*
 * Drives the link-station query against a scripted fake node and checks both sides of it: the
 * calls that go out and the list, text and buffer size that come back. A test fills `g_fakeNode`
 * with stations, injected return codes or a hook that edits the record after a call, then runs the
 * query under `Capture`. Calls are numbered from 0: the size-asking call, the first-entry call,
 * then one follow-up for each further station. The later tests go through `QueryLinksWithRetries`
 * and also read the fake platform's sleeps and event commands. Both fakes keep state between
 * queries, so a test that loops over cases installs them afresh or clears what it counts.
 */
#include "node/link_query.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "node/verb_records.h"
#include "test_support/address_sanitizer.h"
#include "test_support/tethra_fixture.h"

namespace {

// One record copied out of a list, so that it can still be compared once the list is freed.
struct Seen {
  std::string name;
  int state;
  int preferred;
};

// Names are read by length because a record's name has no terminator; a name of eight zero bytes
// therefore stays eight characters long and does not turn into an empty string.
std::vector<Seen> ListOf(const LinkRecord *list) {
  std::vector<Seen> seen;
  for (; list != nullptr; list = list->next)
    seen.push_back({std::string(list->name, 8), list->state, list->preferred});
  return seen;
}

class LinkQuery : public TethraTest {
 protected:
  // Runs one query; returns what it printed, and the list read out and freed.
  std::string Query(std::vector<Seen> *seen = nullptr, bool *none = nullptr) {
    LinkRecord *list = nullptr;
    Captured run = Capture([&] { list = QueryLinks(); });
    // The copy must come before `FreeLinkList` below, since the records die there. A failed query
    // leaves `list` null, which gives an empty vector and a free that does nothing.
    if (seen != nullptr) *seen = ListOf(list);
    if (none != nullptr) *none = list == nullptr;
    FreeLinkList(list);
    return run.out;
  }
};

// Three stations cost 3 + 1 calls. Each follow-up names the station just received, so A and B are
// sent as start names, and C never is because the loop stops at the total.
TEST_F(LinkQuery, ThreeStationsTakeFourCallsAndListInReverse) {
  g_fakeNode.stations = {{"A", 1}, {"B", 2, 1}, {"C", 8, 2}};
  std::vector<Seen> seen;
  EXPECT_EQ(Query(&seen), "");

  ASSERT_EQ(g_fakeNode.calls.size(), 4u);
  const std::string zero(8, '\0');
  struct Expected {
    std::uint8_t options;
    std::string startName;
    std::uint32_t bufferSize;
  } expected[] = {
      {0x11, zero, 0}, {0x11, zero, 412}, {0x09, "A       ", 412}, {0x09, "B       ", 412}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(g_fakeNode.calls[i].operationCode, 0x210B) << i;
    EXPECT_EQ(g_fakeNode.calls[i].length, 48u) << i;
    EXPECT_EQ(g_fakeNode.calls[i].listOptions, expected[i].options) << i;
    EXPECT_EQ(g_fakeNode.calls[i].startName, expected[i].startName) << i;
    EXPECT_EQ(g_fakeNode.calls[i].bufferSize, expected[i].bufferSize) << i;
    // The follow-up calls do not set this field: their 1 is what the first-entry call put in the
    // record, which is not cleared in between.
    EXPECT_EQ(g_fakeNode.calls[i].entriesWanted, 1) << i;
  }

  // An assertion that stops the test here, as the indexing below would run past a shorter list.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "C       ");
  EXPECT_EQ(seen[0].state, kLinkPendingDeactivation);
  EXPECT_EQ(seen[0].preferred, 2);  // copied unchanged
  EXPECT_EQ(seen[1].name, "B       ");
  EXPECT_EQ(seen[1].state, kLinkPendingActivation);
  EXPECT_EQ(seen[1].preferred, 1);
  EXPECT_EQ(seen[2].name, "A       ");
  EXPECT_EQ(seen[2].state, kLinkActive);
}

TEST_F(LinkQuery, EachListIsWholeWhateverTheListBefore) {
  // A longer list, then a shorter one of other names and states, then a
  // longer one again: memory that a freed list held carries nothing of it
  // into the next.
  const std::vector<std::vector<FakeStation>> nodes = {
      {{"A", 1}, {"B", 2, 1}, {"C", 8, 2}},
      {{"LONGNAME", 8, 3}},
      {{"D", 2}, {"E", 1}, {"F", 8}, {"G", 1, 1}},
  };
  // The lists take 3, 1 and then 4 records. `NewLinkList` sets only the `next` pointers, so a
  // field that the query failed to fill would show whatever the memory held before.
  for (const std::vector<FakeStation> &stations : nodes) {
    g_fakeNode.stations = stations;
    std::vector<Seen> seen;
    EXPECT_EQ(Query(&seen), "");
    ASSERT_EQ(seen.size(), stations.size());
    for (std::size_t k = 0; k < stations.size(); ++k) {
      // The list runs backwards: of three stations, `seen[0]` is compared with `stations[2]` and
      // `seen[2]` with `stations[0]`.
      const FakeStation &station = stations[stations.size() - 1 - k];
      std::string name = station.name;
      name.resize(8, ' ');
      EXPECT_EQ(seen[k].name, name);
      EXPECT_EQ(seen[k].state, LinkStateOfStation(station.stationState));
      EXPECT_EQ(seen[k].preferred, station.preferred);
    }
  }
}

#if defined(TETHRA_ADDRESS_SANITIZER)
// The records share one allocation, so freeing the head must make the second and third records
// unreadable too. The pointer is walked to its place before the free, which leaves the final read
// as the only faulty one. Each death test runs its block in a child process, so the loop goes on
// afterwards.
TEST_F(LinkQuery, AFreedListReadLaterIsAFaultTheSanitizerReportsUnaided) {
  // Any record of the list, the head or one further on, once it is freed.
  g_fakeNode.stations = {{"A", 1}, {"B", 1}, {"C", 1}};
  for (int place = 0; place < 3; ++place) {
    EXPECT_DEATH(
        {
          LinkRecord *list = QueryLinks();
          LinkRecord *record = list;
          for (int k = 0; k < place; ++k) record = record->next;
          FreeLinkList(list);
          std::printf("%d\n", record->state);
        },
        "heap-use-after-free")
        << place;
  }
}
#endif

// With a total of 1 the loop ends before any follow-up, leaving the size-asking and first-entry
// calls.
TEST_F(LinkQuery, OneStationTakesTwoCalls) {
  g_fakeNode.stations = {{"ONLY", 0}};
  std::vector<Seen> seen;
  Query(&seen);
  EXPECT_EQ(g_fakeNode.calls.size(), 2u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "ONLY    ");
}

// Goes through every value a byte can hold, so that a code without a mapping of its own is seen to
// fall to inactive.
TEST_F(LinkQuery, StationStatesMapToLinkStates) {
  for (int code = 0; code <= 255; ++code) {
    int expected = kLinkInactive;
    if (code == 1) expected = kLinkActive;
    if (code == 2) expected = kLinkPendingActivation;
    if (code == 8) expected = kLinkPendingDeactivation;
    EXPECT_EQ(LinkStateOfStation(static_cast<std::uint8_t>(code)), expected) << code;
  }
}

// The size-asking call succeeds and its station count is not looked at; the total of 0 is noticed
// after the second call, which returns null without a failure line.
TEST_F(LinkQuery, EmptyNodeYieldsNoneSilently) {
  bool none = false;
  EXPECT_EQ(Query(nullptr, &none), "");
  EXPECT_TRUE(none);
  EXPECT_EQ(g_fakeNode.calls.size(), 2u);
  // A total size of 0 is no allocation failure; the buffer still holds an entry.
  EXPECT_EQ(CurrentBufferSize(), 412u);
}

// The not-running code has a fixed line that leaves out the secondary code, as the 7 shows. Other
// codes are padded to 4 and 8 hex digits, so 0x1A and 0x10 print as 001A and 00000010. A failure
// at call 2 or 3 comes when part of the list is already filled, and the caller still gets null.
TEST_F(LinkQuery, FailuresAtEveryCallPrintTheirCodesAndYieldNone) {
  struct Case {
    std::size_t call;
    std::uint16_t primary;
    std::uint32_t secondary;
    const char *printed;
  } cases[] = {
      {0, 0x04F0, 0, "\nQuery failed: the Vantrel is not running\n"},
      {1, 0x04F0, 7, "\nQuery failed: the Vantrel is not running\n"},
      {2, 0x001A, 0x10, "Query failed: 001A 00000010\n"},
      {3, 0xFFFF, 0xDEADBEEF, "Query failed: FFFF DEADBEEF\n"},
  };
  for (const Case &c : cases) {
    InstallFakeNode();
    g_fakeNode.stations = {{"A", 1}, {"B", 1}, {"C", 1}};
    g_fakeNode.injections = {{c.call, c.primary, c.secondary}};
    bool none = false;
    EXPECT_EQ(Query(nullptr, &none), c.printed) << c.call;
    EXPECT_TRUE(none);
    EXPECT_EQ(g_fakeNode.calls.size(), c.call + 1) << "no call after the failure";
  }
}

TEST_F(LinkQuery, FailedSizeCallKeepsBufferSize) {
  g_fakeNode.stations = {{"A", 1}};
  g_fakeNode.entrySize = 2000;
  Query();
  EXPECT_EQ(CurrentBufferSize(), 2000u);
  // The calls made so far give the index of the next one, here 2: the size-asking call of the
  // second query. It fails before the old buffer is freed, so the 2000 bytes stay in force.
  g_fakeNode.injections = {{g_fakeNode.calls.size(), 0x04F0, 0}};
  Query();
  EXPECT_EQ(CurrentBufferSize(), 2000u);
}

// 411 and 412 stand on either side of the limit: 411 is raised to 412, while 412 and 5000 are
// taken as reported.
TEST_F(LinkQuery, BufferNeverSmallerThanOneEntry) {
  g_fakeNode.stations = {{"A", 1}};
  for (std::uint32_t reported : {0u, 1u, 100u, 411u, 412u, 5000u}) {
    g_fakeNode.entrySize = reported;
    // Numbering starts again at 0, so `calls[1]` below is this round's first-entry call.
    g_fakeNode.calls.clear();
    std::vector<Seen> seen;
    Query(&seen);
    const std::uint32_t expected = reported < 412 ? 412 : reported;
    EXPECT_EQ(CurrentBufferSize(), expected) << reported;
    EXPECT_EQ(g_fakeNode.calls[1].bufferSize, expected) << reported;
    ASSERT_EQ(seen.size(), 1u) << reported;
  }
}

// The data buffer is cleared before every follow-up, so an answer without an entry reads as zeros:
// a zero name and state 0, which maps to inactive. Without that clearing, A would be listed twice.
// The empty record comes first because it was reported last.
TEST_F(LinkQuery, FollowUpWithoutEntryGivesZeroName) {
  g_fakeNode.stations = {{"A", 1}};
  // The node claims two stations but has only one to report after A.
  g_fakeNode.afterCall = [](std::size_t call, unsigned char *record) {
    if (call == 1) PutU16(record + kOffsetTotalEntries, 2);
  };
  std::vector<Seen> seen;
  Query(&seen);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, std::string(8, '\0'));
  EXPECT_EQ(seen[0].state, kLinkInactive);
  EXPECT_EQ(seen[0].preferred, 0);
}

TEST_F(LinkQuery, OnlyTheFirstEntryCallsTotalCounts) {
  g_fakeNode.stations = {{"A", 1}, {"B", 1}, {"C", 1}};
  // Later calls report other totals; they are never read.
  g_fakeNode.afterCall = [](std::size_t call, unsigned char *record) {
    // Calls 2 and 3 are the follow-ups; if their total were used, the loop would go on far beyond
    // the third station.
    if (call >= 2) PutU16(record + kOffsetTotalEntries, 1000);
  };
  std::vector<Seen> seen;
  Query(&seen);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(g_fakeNode.calls.size(), 4u);
}

TEST_F(LinkQuery, AddressOutsideTheBufferFailsTheQuerySilently) {
  // The node may only ever point into the buffer it was given: a zero
  // address or any other address ends the query with no list.
  static unsigned char elsewhere[1024];
  // A null address at call 1 is caught before the list is allocated, a foreign one by the bounds
  // check on the first entry. At call 2 station A is already recorded, and the partial list is
  // freed. The return codes are good throughout, hence no failure line.
  struct Case {
    std::size_t call;
    unsigned char *address;
  } cases[] = {{1, nullptr}, {2, nullptr}, {1, elsewhere}, {2, elsewhere + 100}};
  for (const Case &c : cases) {
    InstallFakeNode();
    g_fakeNode.stations = {{"A", 1}, {"B", 1}};
    g_fakeNode.afterCall = [&](std::size_t call, unsigned char *record) {
      if (call == c.call) StoreBufferAddress(record, c.address);
    };
    bool none = false;
    EXPECT_EQ(Query(nullptr, &none), "");
    EXPECT_TRUE(none) << c.call;
  }
}

// In a buffer of 1000 bytes a 412-byte entry can start at 1000 - 412 = 588 at the latest. The
// entry is put exactly there, so a bounds check one byte too strict would lose it.
TEST_F(LinkQuery, EntryInsideTheBufferIsRead) {
  g_fakeNode.stations = {{"A", 1}};
  g_fakeNode.entrySize = 1000;
  // The node moves the entry up the buffer, as far as a whole entry fits.
  g_fakeNode.afterCall = [](std::size_t call, unsigned char *record) {
    if (call != 1) return;
    unsigned char *buffer = LoadBufferAddress(record);
    std::memmove(buffer + 588, buffer, 412);
    StoreBufferAddress(record, buffer + 588);
  };
  std::vector<Seen> seen;
  Query(&seen);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "A       ");
}

class QueryRetries : public LinkQuery {};

// The setting counts attempts in all, not repeats after the first: 3 gives three failures, two
// retry lines and two sleeps, and 1 gives neither line nor sleep.
TEST_F(QueryRetries, CountDownThenEnd) {
  struct Case {
    std::int32_t retries;
    int attempts;
    std::string retryLines;
  } cases[] = {
      {6, 6,
       "TETHRA will retry 5 times\nTETHRA will retry 4 times\nTETHRA will retry 3 times\n"
       "TETHRA will retry 2 times\nTETHRA will retry 1 times\n"},
      {3, 3, "TETHRA will retry 2 times\nTETHRA will retry 1 times\n"},
      {1, 1, ""},
  };
  for (const Case &c : cases) {
    InstallFakePlatform();
    InstallFakeNode();
    g_fakeNode.running = false;
    g_settings.queryRetries = c.retries;
    g_settings.checkInterval = 7;
    SetEventCommand("notify-operator");
    Captured run = Capture([] { QueryLinksWithRetries(); });
    EXPECT_EQ(run.status, 1);
    // One event, the end, with the failure line that came last.
    ASSERT_EQ(g_fake.commands.size(), 1u) << c.retries;
    EXPECT_EQ(g_fake.commands[0].variables[0], "TETHRA_EVENT=exiting");
    EXPECT_EQ(g_fake.commands[0].variables[1], "TETHRA_LINK=");
    // The event text is the printed failure line without its line breaks.
    EXPECT_EQ(g_fake.commands[0].variables[3],
              "TETHRA_TEXT=Query failed: the Vantrel is not running");
    std::string expected;
    const std::string failed = "\nQuery failed: the Vantrel is not running\n";
    std::size_t line = 0;
    // Builds the output in the order it is printed: a failure line, then the retry line if one is
    // left. The last attempt finds none, as the process ends there.
    for (int a = 0; a < c.attempts; ++a) {
      expected += failed;
      const std::size_t end = c.retryLines.find('\n', line);
      if (end != std::string::npos) {
        expected += c.retryLines.substr(line, end + 1 - line);
        line = end + 1;
      }
    }
    EXPECT_EQ(run.out, expected) << c.retries;
    EXPECT_EQ(g_fake.sleeps, std::vector<std::uint32_t>(c.attempts - 1, 7000)) << c.retries;
  }
}

TEST_F(QueryRetries, EndWithoutAFailureLineHasAnEmptyText) {
  // The first attempt fails with the node's codes, the last finds no link
  // station and says nothing: the event carries no stale line.
  g_settings.queryRetries = 2;
  // Call 0 is the whole first attempt. The second makes calls 1 and 2, and `QueryLinks` empties
  // the failure line when it starts.
  g_fakeNode.injections = {{0, 0x1A, 0x10}};
  SetEventCommand("notify-operator");
  Captured run = Capture([] { QueryLinksWithRetries(); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Query failed: 001A 00000010\nTETHRA will retry 1 times\n");
  ASSERT_EQ(g_fake.commands.size(), 1u);
  EXPECT_EQ(g_fake.commands[0].variables[0], "TETHRA_EVENT=exiting");
  EXPECT_EQ(g_fake.commands[0].variables[3], "TETHRA_TEXT=");
}

// With no limit, attempts are neither counted nor announced. A failed attempt uses up just its
// size-asking call, so injections 0 to 49 make 50 attempts and the 51st succeeds. An interval of 0
// still goes through the sleep each time.
TEST_F(QueryRetries, ZeroRetriesForEverWithoutMessages) {
  g_settings.queryRetries = 0;
  g_settings.checkInterval = 0;
  g_fakeNode.stations = {{"A", 1}};
  // The node comes up after 50 failed size-asking calls.
  for (std::size_t i = 0; i < 50; ++i) g_fakeNode.injections.push_back({i, 0x04F0, 0});
  LinkRecord *list = nullptr;
  Captured run = Capture([&] { list = QueryLinksWithRetries(); });
  ASSERT_NE(list, nullptr);
  FreeLinkList(list);
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "\nQuery failed: the Vantrel is not running\n";
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(g_fake.sleeps.size(), 50u);
}

TEST_F(QueryRetries, FailureMessageComesBeforeRetryMessageAndNextAttemptSucceeds) {
  g_settings.queryRetries = 3;
  g_fakeNode.stations = {{"A", 1}, {"B", 1}, {"C", 1}};
  // Call 2 is the first follow-up, so the first attempt fails midway. The next starts over with a
  // size-asking call and yields all three stations, none carried over.
  g_fakeNode.injections = {{2, 0x1A, 0x10}};
  LinkRecord *list = nullptr;
  SetEventCommand("notify-operator");
  Captured run = Capture([&] { list = QueryLinksWithRetries(); });
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(g_fake.commands.empty());  // a failed attempt is no event
  EXPECT_EQ(ListOf(list).size(), 3u);
  FreeLinkList(list);
  EXPECT_EQ(run.out, "Query failed: 001A 00000010\nTETHRA will retry 2 times\n");
  EXPECT_EQ(g_fake.sleeps, std::vector<std::uint32_t>{10000});
}

// Two attempts have one sleep between them: 2,147,483,647 seconds, whose milliseconds do not fit
// in 32 bits. It must therefore be split, into slices of at most 86,400,000 ms (one day) that add
// up to the full time.
TEST_F(QueryRetries, LongIntervalSleepsTheFullTime) {
  g_settings.queryRetries = 2;
  g_settings.checkInterval = 2'147'483'647;
  g_fakeNode.running = false;
  Capture([] { QueryLinksWithRetries(); });
  EXPECT_EQ(g_fake.millisecondsSlept, 2'147'483'647LL * 1000);
  for (std::uint32_t slice : g_fake.sleeps) EXPECT_LE(slice, 86'400'000u);
}

}  // namespace
