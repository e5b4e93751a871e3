/*
 * Drives RunNodeVerb and FormatLogLine against nodes built in memory, so no lock, node file or
 * journal takes part in the calls. A test builds a node and a raw verb record, passes both with a
 * fixed second, then checks the return codes in the record, the bytes in the caller's buffer and
 * what the node keeps: stations, counters, faults, hangs and log. The builders start records from
 * zero and date stations before the call, so a field that a call leaves alone can be told from one
 * it writes. Parameterized tables hold the refusals, the start transitions and the log formats.
 */
#include "node_verbs.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "node/verb_records.h"
#include "test_support.h"

namespace vantrel {
namespace {

// The expected log lines spell this second out in decimal, some with an offset added (1797379205
// is kNow + 5), so a new value here means changing those strings too.
constexpr std::int64_t kNow = 1797379200;

using QueryRecord = std::array<unsigned char, kQueryRecordLength>;
using StartRecord = std::array<unsigned char, kStartRecordLength>;

// Dates the station 100 s before kNow, so that changedAt shows whether a call changed the station
// (kNow) or left it alone (kNow - 100).
Station MakeStation(const char *name, std::uint8_t state, std::uint8_t preferred = 0) {
  Station station;
  EXPECT_TRUE(MakeStationName(name, &station.name));
  station.state = state;
  station.preferred = preferred;
  station.changedAt = kNow - 100;
  return station;
}

// The order given here is the report order that the follow-up queries walk. The stations cover an
// active state, a pending one and the raw state 17, each with its own mix of state and preferred
// flag.
Node MakeNode() {
  Node node;
  node.running = true;
  node.stations = {MakeStation("LINKA", kStationActive, 1),
                   MakeStation("LINKB", kStationPendingActivation, 0), MakeStation("LINKC", 17, 2)};
  // Counted from kNow - 100, the delay runs out at kNow + 900: LINKB is still pending in tests
  // that call at kNow.
  node.stations[1].activationDelay = 1000;
  return node;
}

// The buffer address is stored as given, so the buffer must outlive the call. Without a start name
// the eight name bytes stay zero, which the log shows as an empty name.
QueryRecord MakeQuery(std::uint8_t options, std::uint32_t bufferSize, unsigned char *buffer,
                      const char *startName = nullptr) {
  // Zeroed, so that total size, total entries and return codes read 0 unless the call writes them;
  // the refusal tests rely on this.
  QueryRecord record{};
  PutU16(record.data() + kOffsetOperationCode, kQueryLinkStations);
  PutU32(record.data() + kOffsetBufferSize, bufferSize);
  PutU16(record.data() + kOffsetEntriesWanted, 1);
  record[kOffsetListOptions] = options;
  StoreBufferAddress(record.data(), buffer);
  if (startName != nullptr) {
    StationName name;
    EXPECT_TRUE(MakeStationName(startName, &name));
    std::memcpy(record.data() + kOffsetStartName, name.data(), name.size());
  }
  return record;
}

// The name goes in padded with blanks to eight bytes, the form in which stations are stored and
// looked up.
StartRecord MakeStart(const char *name) {
  StartRecord record{};
  PutU16(record.data() + kOffsetOperationCode, kStartLinkStation);
  StationName padded;
  EXPECT_TRUE(MakeStationName(name, &padded));
  std::memcpy(record.data() + kOffsetStationName, padded.data(), padded.size());
  return record;
}

std::uint16_t Primary(const unsigned char *record) {
  return GetU16(record + kOffsetPrimaryRc);
}
std::uint32_t Secondary(const unsigned char *record) {
  return GetU32(record + kOffsetSecondaryRc);
}

// Keeps the padding, so expected names need their trailing blanks: "LINKB   ", not "LINKB".
std::string EntryName(const std::vector<unsigned char> &buffer) {
  return std::string(buffer.begin() + kEntryOffsetName, buffer.begin() + kEntryOffsetName + 8);
}

// A buffer size of 0 makes the query a size call, which is answered before the buffer address is
// looked at, so null is accepted. The size is that of one entry, 412 bytes, even with three
// stations, since a query reports one station at a time.
TEST(NodeVerbs, SizeCallAsksForOneEntry) {
  Node node = MakeNode();
  QueryRecord record = MakeQuery(kListFromFirst, 0, nullptr);
  ASSERT_TRUE(RunNodeVerb(&node, kNow, record.data(), record.size()));
  EXPECT_EQ(Primary(record.data()), kPrimaryOk);
  EXPECT_EQ(Secondary(record.data()), 0u);
  EXPECT_EQ(GetU32(record.data() + kOffsetTotalSize), kEntryLength);
}

TEST(NodeVerbs, SizeCallOnAnEmptyNodeAsksForNothing) {
  Node node;
  node.running = true;
  QueryRecord record = MakeQuery(kListFromFirst, 0, nullptr);
  // A value that is not zero shows that the call itself writes the 0, rather than leaving the
  // zeroed record as it was.
  PutU32(record.data() + kOffsetTotalSize, 0xDEADBEEF);
  ASSERT_TRUE(RunNodeVerb(&node, kNow, record.data(), record.size()));
  EXPECT_EQ(Primary(record.data()), kPrimaryOk);
  EXPECT_EQ(GetU32(record.data() + kOffsetTotalSize), 0u);
  EXPECT_EQ(GetU16(record.data() + kOffsetTotalEntries), 0u);
}

TEST(NodeVerbs, FirstEntryCallFillsRecordAndEntry) {
  Node node = MakeNode();
  // The fill shows which bytes the call writes. The buffer is larger than one entry, so writing
  // past byte 411 would show as well.
  std::vector<unsigned char> buffer(1028, 0xAA);
  QueryRecord record = MakeQuery(kListFromFirst, 1028, buffer.data());
  ASSERT_TRUE(RunNodeVerb(&node, kNow, record.data(), record.size()));

  QueryRecord expected = {
      0x0B, 0x21,                          // operation code == 0x210B
      0x00, 0x00,                          // reserved
      0x00, 0x00,                          // primary return code == 0
      0x00, 0x00,                          // reserved
      0x00, 0x00, 0x00, 0x00,              // secondary return code == 0
      0x00, 0x00, 0x00, 0x00,              // buffer address, low half (stored below)
      0x04, 0x04, 0x00, 0x00,              // buffer size == 1028
      0x00, 0x00, 0x00, 0x00,              // total size needed, left alone
      0x01, 0x00,                          // number of entries wanted == 1
      0x03, 0x00,                          // total number of entries == 3
      0x11,                                // list options == from the first station
      0x00,                                // reserved
      0,    0,    0,    0,    0, 0, 0, 0,  // start name, zero
      0x00, 0x00,                          // reserved
      0x00, 0x00, 0x00, 0x00,              // buffer address, high half (stored below)
      0x00, 0x00, 0x00, 0x00,              // reserved
  };
  // The address is known only at run time and is split over two fields, so it cannot stand in the
  // byte table.
  StoreBufferAddress(expected.data(), buffer.data());
  // Compares all 48 bytes: besides the fields set on purpose, the reserved ones and the total size
  // must come back unchanged.
  EXPECT_EQ(record, expected);

  // Of the 412 bytes of an entry just 12 are written: two of length, eight of name, the state and
  // the preferred flag. The others must keep the caller's 0xAA.
  std::vector<unsigned char> entry(1028, 0xAA);
  entry[0] = 0x9C;  // entry length == 412 (0x019C)
  entry[1] = 0x01;
  std::memcpy(entry.data() + 2, "LINKA   ", 8);  // link station name
  entry[15] = kStationActive;                    // station state
  entry[411] = 1;                                // preferred server flag
  EXPECT_EQ(buffer, entry);
}

// Each query names the station reported before it and gets the one at the next index: LINKA is at
// 0, so LINKB at 1 is reported.
TEST(NodeVerbs, FollowUpCallsWalkTheReportOrder) {
  Node node = MakeNode();
  std::vector<unsigned char> buffer(kEntryLength);
  const struct {
    const char *startName;
    const char *reported;
    std::uint8_t state;
    std::uint8_t preferred;
  } steps[] = {{"LINKA", "LINKB   ", kStationPendingActivation, 0}, {"LINKB", "LINKC   ", 17, 2}};
  for (const auto &step : steps) {
    // Clears the entry of the previous step, which could otherwise pass for an answer to this one.
    std::fill(buffer.begin(), buffer.end(), 0);
    QueryRecord record =
        MakeQuery(kListAfterStartName, kEntryLength, buffer.data(), step.startName);
    ASSERT_TRUE(RunNodeVerb(&node, kNow, record.data(), record.size()));
    EXPECT_EQ(Primary(record.data()), kPrimaryOk) << step.startName;
    EXPECT_EQ(GetU16(record.data() + kOffsetTotalEntries), 3u);
    EXPECT_EQ(EntryName(buffer), step.reported);
    EXPECT_EQ(buffer[kEntryOffsetState], step.state);
    EXPECT_EQ(buffer[kEntryOffsetPreferred], step.preferred);
  }
}

// LINKC is at index 2, so the next index, 3, equals the number of stations and no entry is
// written. The total is still filled in, and the untouched buffer is the caller's sign that the
// list has ended.
TEST(NodeVerbs, AfterTheLastStationNothingIsWritten) {
  Node node = MakeNode();
  std::vector<unsigned char> buffer(kEntryLength, 0x55);
  QueryRecord record = MakeQuery(kListAfterStartName, kEntryLength, buffer.data(), "LINKC");
  ASSERT_TRUE(RunNodeVerb(&node, kNow, record.data(), record.size()));
  EXPECT_EQ(Primary(record.data()), kPrimaryOk);
  EXPECT_EQ(GetU16(record.data() + kOffsetTotalEntries), 3u);
  EXPECT_EQ(buffer, std::vector<unsigned char>(kEntryLength, 0x55));
}

TEST(NodeVerbs, ReportsTheStateAsItStandsNow) {
  Node node = MakeNode();  // LINKB pending activation for 1000 s since kNow - 100
  std::vector<unsigned char> buffer(kEntryLength);
  QueryRecord record = MakeQuery(kListAfterStartName, kEntryLength, buffer.data(), "LINKA");
  // Exactly the second at which the delay ends: kNow - 100 + 1000. The station must count as
  // active from that second on, not one later.
  ASSERT_TRUE(RunNodeVerb(&node, kNow + 900, record.data(), record.size()));
  EXPECT_EQ(buffer[kEntryOffsetState], kStationActive);
  // RunNodeVerb evolves the whole node before it answers, so the new state is kept in the node and
  // not just reported in the entry.
  EXPECT_EQ(node.stations[1].state, kStationActive);
  EXPECT_EQ(node.stations[1].changedAt, kNow + 900);
}

TEST(NodeVerbs, CapsTheTotalNumberOfEntries) {
  Node node;
  node.running = true;
  // One more than 16 bits can hold: without the cap, 65536 would be cut to a total of 0.
  node.stations.resize(65536);
  // Gives each station a name of its own by writing its index into the first four name bytes.
  for (std::size_t i = 0; i < node.stations.size(); ++i) PutU32(node.stations[i].name.data(), i);
  std::vector<unsigned char> buffer(kEntryLength);
  QueryRecord record = MakeQuery(kListFromFirst, kEntryLength, buffer.data());
  ASSERT_TRUE(RunNodeVerb(&node, kNow, record.data(), record.size()));
  EXPECT_EQ(GetU16(record.data() + kOffsetTotalEntries), 65535u);
}

// One query that is refused, with the secondary code expected. `withBuffer` false passes a null
// address, and a null `startName` leaves the name bytes zero.
struct QueryFailure {
  const char *what;
  std::uint8_t options;
  std::uint32_t bufferSize;
  bool withBuffer;
  const char *startName;
  std::uint32_t secondary;
};

class NodeVerbsRefuseQuery : public testing::TestWithParam<QueryFailure> {};

TEST_P(NodeVerbsRefuseQuery, WithParameterCheck) {
  const QueryFailure &c = GetParam();
  Node node = MakeNode();
  std::vector<unsigned char> buffer(1028, 0x55);
  QueryRecord record =
      MakeQuery(c.options, c.bufferSize, c.withBuffer ? buffer.data() : nullptr, c.startName);
  // True although the query is refused: the record passed CheckVerbRecord, so the call is counted
  // and logged. False is kept for records that never reach the node.
  ASSERT_TRUE(RunNodeVerb(&node, kNow, record.data(), record.size()));
  EXPECT_EQ(Primary(record.data()), kPrimaryBadRecord);
  EXPECT_EQ(Secondary(record.data()), c.secondary);
  // The total is written only after the last check, so a refused query leaves it at 0.
  EXPECT_EQ(GetU16(record.data() + kOffsetTotalEntries), 0u);
  EXPECT_EQ(buffer, std::vector<unsigned char>(1028, 0x55));
  std::string logged = c.startName ? c.startName : "";
  // The log shows the name as it stands in the record, with its padding: LINKZ is logged as "LINKZ
  // ".
  if (!logged.empty()) logged.resize(8, ' ');
  EXPECT_EQ(node.log.back(), "1797379200 QueryLinkStations \"" + logged + "\" 0001");
}

// Two cases sit on an edge: 411 is one byte short of an entry, and options 0x01 with size 0 shows
// that the options are checked before a size call is answered. "linka" fails because names are
// matched byte for byte, with no folding of case.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeVerbsRefuseQuery,
    testing::Values(
        QueryFailure{"options 0", 0x00, 1028, true, nullptr, kSecondaryBadVerb},
        QueryFailure{"options 0x10", 0x10, 1028, true, nullptr, kSecondaryBadVerb},
        QueryFailure{"options 0x01", 0x01, 0, true, nullptr, kSecondaryBadVerb},
        QueryFailure{"buffer 411", kListFromFirst, 411, true, nullptr, kSecondaryBufferTooSmall},
        QueryFailure{"buffer 1", kListAfterStartName, 1, true, "LINKA", kSecondaryBufferTooSmall},
        QueryFailure{"no buffer", kListFromFirst, 1028, false, nullptr, kSecondaryNoBuffer},
        QueryFailure{"unknown start", kListAfterStartName, 1028, true, "LINKZ",
                     kSecondaryUnknownStartName},
        QueryFailure{"case kept", kListAfterStartName, 1028, true, "linka",
                     kSecondaryUnknownStartName}),
    NameAfterWhat<QueryFailure>);

struct BadRecord {
  std::uint16_t operation;
  std::uint32_t length;
};

class NodeVerbsRefuseRecord : public testing::TestWithParam<BadRecord> {};

// Comparing the whole node covers the counters and the log too: the refusal comes before the call
// is counted.
TEST_P(NodeVerbsRefuseRecord, WithoutTouchingTheNode) {
  Node node = MakeNode();
  const Node before = node;
  // Longer than any length in the table. The length passed is what the caller claims, not the size
  // of this vector.
  std::vector<unsigned char> record(64, 0);
  PutU16(record.data(), GetParam().operation);
  EXPECT_FALSE(RunNodeVerb(&node, kNow, record.data(), GetParam().length));
  EXPECT_EQ(Primary(record.data()), kPrimaryBadRecord);
  EXPECT_EQ(Secondary(record.data()), kSecondaryBadVerb);
  EXPECT_EQ(node, before);
}

// The query lengths 47 and 49 lie on either side of the right one, 48. 0x0B21 is the query code
// 0x210B with its bytes swapped, which must not be taken for a query.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeVerbsRefuseRecord,
    testing::Values(BadRecord{kQueryLinkStations, 47}, BadRecord{kQueryLinkStations, 49},
                    BadRecord{kQueryLinkStations, 24}, BadRecord{kStartLinkStation, 48},
                    BadRecord{kStartLinkStation, 23}, BadRecord{kStartLinkStation, 12},
                    BadRecord{0x0000, 48}, BadRecord{0x0B21, 48}, BadRecord{0xFFFF, 24}));

TEST(NodeVerbs, IgnoresRecordsWithoutAHeader) {
  Node node = MakeNode();
  const Node before = node;
  std::vector<unsigned char> record(12, 0xEE);
  // One byte short of the header, whose last four bytes hold the secondary code. No return code
  // may be written then, so the 0xEE fill must survive.
  EXPECT_FALSE(RunNodeVerb(&node, kNow, record.data(), 11));
  EXPECT_FALSE(RunNodeVerb(&node, kNow, nullptr, 48));
  EXPECT_EQ(record, std::vector<unsigned char>(12, 0xEE));
  EXPECT_EQ(node, before);
}

TEST(NodeVerbs, StoppedNodeAnswersNotRunningAndCountsTheCall) {
  Node node = MakeNode();
  node.running = false;
  // Inactive is a state that a start acts on, so a start that got through to the station could
  // show here.
  node.stations[0].state = kStationInactive;
  StartRecord start = MakeStart("LINKA");
  ASSERT_TRUE(RunNodeVerb(&node, kNow, start.data(), start.size()));
  EXPECT_EQ(Primary(start.data()), kPrimaryNotRunning);
  EXPECT_EQ(Secondary(start.data()), 0u);
  EXPECT_EQ(node.stations[0].state, kStationInactive);
  EXPECT_EQ(node.calls, 1u);
  EXPECT_EQ(node.log, std::vector<std::string>{"1797379200 StartLinkStation \"LINKA   \" 04F0"});
}

TEST(NodeVerbs, InjectedFaultHitsOnlyItsCall) {
  Node node = MakeNode();
  // Call number, primary and secondary code. The third call is the turn with i == 2.
  node.faults = {{3, 0x001A, 0x10}};
  std::vector<std::uint16_t> primaries;
  std::vector<unsigned char> buffer(1028);
  for (int i = 0; i < 4; ++i) {
    QueryRecord record = MakeQuery(kListFromFirst, 1028, buffer.data());
    ASSERT_TRUE(RunNodeVerb(&node, kNow, record.data(), record.size()));
    primaries.push_back(Primary(record.data()));
    if (i == 2) {
      EXPECT_EQ(Secondary(record.data()), 0x10u);
      EXPECT_EQ(GetU16(record.data() + kOffsetTotalEntries), 0u);  // nothing else written
    }
  }
  // The fault is used up by its call, so the fourth query gets its normal answer again.
  EXPECT_EQ(primaries, (std::vector<std::uint16_t>{0, 0, 0x001A, 0}));
  EXPECT_TRUE(node.faults.empty());
  EXPECT_EQ(node.log[2], "1797379200 QueryLinkStations \"\" 001A");
}

// Each case sets one fault and lists the primary codes of the five calls. Start 3, for example, is
// call 8, the fourth of the five, so the fourth code is 0x0003. Call 7 of any verb and query 5 are
// the same call, so those two cases expect the same list.
TEST(NodeVerbs, AFaultForOneVerbCountsOnlyThatVerbsCalls) {
  // Four calls so far, one of them a start; then query, start, query, start,
  // start: calls 5 to 9, queries 4 and 5, starts 2 to 4.
  struct Case {
    VerbFilter verb;
    std::uint64_t call;
    std::vector<std::uint16_t> primaries;
  } cases[] = {
      {VerbFilter::kAny, 7, {0, 0, 0x0003, 0, 0}},   {VerbFilter::kQuery, 5, {0, 0, 0x0003, 0, 0}},
      {VerbFilter::kStart, 2, {0, 0x0003, 0, 0, 0}}, {VerbFilter::kStart, 3, {0, 0, 0, 0x0003, 0}},
      {VerbFilter::kStart, 4, {0, 0, 0, 0, 0x0003}},
  };
  for (const Case &c : cases) {
    Node node = MakeNode();
    node.calls = 4;
    node.startCalls = 1;
    node.faults = {{c.call, 0x0003, 0xF01, c.verb}};
    std::vector<std::uint16_t> primaries;
    std::vector<unsigned char> buffer(1028);
    for (const bool query : {true, false, true, false, false}) {
      QueryRecord queryRecord = MakeQuery(kListFromFirst, 1028, buffer.data());
      StartRecord startRecord = MakeStart("LINKA");
      // Both records are built on every turn and one is used; the length passed below has to be
      // that of the same record, or the call is refused.
      unsigned char *record = query ? queryRecord.data() : startRecord.data();
      ASSERT_TRUE(
          RunNodeVerb(&node, kNow, record, query ? queryRecord.size() : startRecord.size()));
      primaries.push_back(Primary(record));
    }
    const std::string what = std::string(DescribeVerbFilter(c.verb)) + " " + std::to_string(c.call);
    EXPECT_EQ(primaries, c.primaries) << what;
    EXPECT_TRUE(node.faults.empty()) << what;
    // A call answered by a fault still counts: 4 + 5 calls, and 1 + 3 starts.
    EXPECT_EQ(node.calls, 9u);
    EXPECT_EQ(node.startCalls, 4u);
  }
}

TEST(NodeVerbs, AHangInMemoryIsUsedUpAndTheCallAnswered) {
  Node node = MakeNode();
  // Call number, seconds and verb. Both hangs are for a first call, but each counts its own verb,
  // so a start cannot use up the query's. The 30 seconds are not waited for, as RunNodeVerb
  // ignores what TakeHang returns.
  node.hangs = {{1, 30, VerbFilter::kStart}, {1, 30, VerbFilter::kQuery}};
  StartRecord start = MakeStart("LINKB");
  ASSERT_TRUE(RunNodeVerb(&node, kNow, start.data(), start.size()));
  EXPECT_EQ(Primary(start.data()), 0);
  // The start's hang is gone; the first query's is still to come.
  EXPECT_EQ(node.hangs, (std::vector<Hang>{{1, 30, VerbFilter::kQuery}}));
}

// Faults are looked for before the running check, so the call gets 0x0002 and not the 0x04F0 of a
// stopped node.
TEST(NodeVerbs, InjectedFaultHitsAStoppedNodeToo) {
  Node node = MakeNode();
  node.running = false;
  node.faults = {{1, 0x0002, 0}};
  StartRecord start = MakeStart("LINKA");
  ASSERT_TRUE(RunNodeVerb(&node, kNow, start.data(), start.size()));
  EXPECT_EQ(Primary(start.data()), 0x0002);
  EXPECT_TRUE(node.faults.empty());
}

// The fault replaces the whole answer, so even with primary 0 no entry is written. To the caller
// it looks like the end of the list, though the node has three stations.
TEST(NodeVerbs, InjectedFaultCanBeASuccessWithoutAnEntry) {
  Node node = MakeNode();
  node.faults = {{1, 0, 0}};
  std::vector<unsigned char> buffer(kEntryLength, 0);
  QueryRecord record = MakeQuery(kListFromFirst, kEntryLength, buffer.data());
  ASSERT_TRUE(RunNodeVerb(&node, kNow, record.data(), record.size()));
  EXPECT_EQ(Primary(record.data()), 0);
  EXPECT_EQ(buffer, std::vector<unsigned char>(kEntryLength, 0));
}

// One start of a single station. `expectedChangedAt` tells a start that took effect (kNow) from
// one that left the station alone (kNow - 100), even where the state is the same before and after.
struct StartCase {
  const char *what;
  std::uint8_t state;
  std::uint32_t activationDelay;
  bool reachable;
  std::uint8_t expectedState;
  std::int64_t expectedChangedAt;
};

class NodeVerbsStart : public testing::TestWithParam<StartCase> {};

TEST_P(NodeVerbsStart, BringsDownStationsUp) {
  const StartCase &c = GetParam();
  Node node;
  node.running = true;
  node.stations = {MakeStation("LINKA", c.state)};
  node.stations[0].activationDelay = c.activationDelay;
  node.stations[0].reachable = c.reachable;
  StartRecord start = MakeStart("LINKA");
  ASSERT_TRUE(RunNodeVerb(&node, kNow, start.data(), start.size()));
  // Success in every case of the table, the unreachable station included: the return code does not
  // tell whether the station will come up.
  EXPECT_EQ(Primary(start.data()), kPrimaryOk);
  EXPECT_EQ(Secondary(start.data()), 0u);
  EXPECT_EQ(node.stations[0].state, c.expectedState);
  EXPECT_EQ(node.stations[0].changedAt, c.expectedChangedAt);
}

// With no delay the station passes through pending to active within the one call. A station
// already pending keeps its old date, so its 500 s still end at kNow + 400 and a second start does
// not prolong them. The raw code 17 counts as down, since it is neither active nor pending
// activation.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeVerbsStart,
    testing::Values(
        StartCase{"inactive, no delay", kStationInactive, 0, true, kStationActive, kNow},
        StartCase{"inactive, delay", kStationInactive, 5, true, kStationPendingActivation, kNow},
        StartCase{"pending deactivation", kStationPendingDeactivation, 5, true,
                  kStationPendingActivation, kNow},
        StartCase{"raw code", 17, 0, true, kStationActive, kNow},
        StartCase{"active", kStationActive, 0, true, kStationActive, kNow - 100},
        StartCase{"pending activation", kStationPendingActivation, 500, true,
                  kStationPendingActivation, kNow - 100},
        StartCase{"unreachable", kStationInactive, 0, false, kStationInactive, kNow - 100}),
    NameAfterWhat<StartCase>);

TEST(NodeVerbs, StartOfAnUnknownStationFails) {
  Node node = MakeNode();
  StartRecord start = MakeStart("LINKZ");
  // The call is carried out and logged even though the lookup fails; the failure shows in the
  // return codes alone.
  ASSERT_TRUE(RunNodeVerb(&node, kNow, start.data(), start.size()));
  EXPECT_EQ(Primary(start.data()), kPrimaryBadRecord);
  EXPECT_EQ(Secondary(start.data()), kSecondaryUnknownStation);
  EXPECT_EQ(node.log.back(), "1797379200 StartLinkStation \"LINKZ   \" 0001");
}

TEST(NodeVerbs, LogKeepsTheNewestCalls) {
  Node node = MakeNode();
  // Each call is one second later than the last, so a line's time tells which call it belongs to.
  // Of 1005 lines the first five are dropped: the oldest left is from i == 5, the newest from i ==
  // 1004. The call counter is not cut with the log.
  for (int i = 0; i < 1005; ++i) {
    QueryRecord record = MakeQuery(kListFromFirst, 0, nullptr);
    ASSERT_TRUE(RunNodeVerb(&node, kNow + i, record.data(), record.size()));
  }
  EXPECT_EQ(node.calls, 1005u);
  ASSERT_EQ(node.log.size(), kLogLineLimit);
  EXPECT_EQ(node.log.front(), "1797379205 QueryLinkStations \"\" 0000");
  EXPECT_EQ(node.log.back(), "1797380204 QueryLinkStations \"\" 0000");
}

// The name is an array and not a string, because it may hold zero bytes that must reach the log.
struct LogCase {
  std::int64_t now;
  const char *verb;
  std::array<unsigned char, 8> name;
  std::uint16_t primary;
  const char *line;
};

class NodeVerbsLog : public testing::TestWithParam<LogCase> {};

TEST_P(NodeVerbsLog, FormatsOneLinePerCall) {
  const LogCase &c = GetParam();
  EXPECT_EQ(FormatLogLine(c.now, c.verb, c.name.data(), c.primary), c.line);
}

// A name is left empty only when all eight bytes are zero: seven zeros and a 1 are written out in
// full. A zero inside a name does not end it. Quote and backslash are escaped, so the closing
// quote of a line stays unambiguous, while a blank is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeVerbsLog,
    testing::Values(
        LogCase{1797379200, "QueryLinkStations", {}, 0, "1797379200 QueryLinkStations \"\" 0000"},
        LogCase{1797379231,
                "StartLinkStation",
                {'L', 'I', 'N', 'K', 'A', ' ', ' ', ' '},
                0x04F0,
                "1797379231 StartLinkStation \"LINKA   \" 04F0"},
        LogCase{0,
                "QueryLinkStations",
                {'A', 0, '"', '\\', 0xC3, 0xA9, '\n', ' '},
                0xABCD,
                "0 QueryLinkStations \"A\\x00\\x22\\x5C\\xC3\\xA9\\x0A \" ABCD"},
        LogCase{-5,
                "StartLinkStation",
                {0, 0, 0, 0, 0, 0, 0, 1},
                0x0FFF,
                "-5 StartLinkStation \"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01\" 0FFF"}));

}  // namespace
}  // namespace vantrel
