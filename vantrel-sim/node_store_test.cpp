/*
 * Checks that node text survives writing and reading, that damaged text is refused at the right
 * line, that stations change at the right second, and that the helpers for names, log lines and
 * states keep their limits. MakeSampleNode supplies a node of extreme values to several tests, and
 * the tables of BadText, Evolution and NameCase rows each drive one test body. Each test builds
 * its own nodes, so the order in which they run does not matter.
 */
#include "node_store.h"

#include <gtest/gtest.h>

#include <utility>

#include "node/verb_records.h"
#include "test_support.h"

namespace vantrel {
namespace {

// The expectation only records a failure and goes on, so `text` must have 1 to 8 characters. Being
// a C string it cannot carry a zero byte; such names are filled in directly.
StationName Name(const char *text) {
  StationName name;
  EXPECT_TRUE(MakeStationName(text, &name));
  return name;
}

// Other tests address these stations by position: LINKA is 0, the odd bytes are 1 and linkb is 2.
// Calls and log keep their defaults because the text does not carry them, and the node read back
// must equal this one.
Node MakeSampleNode() {
  Node node;
  node.running = true;
  // The second fault holds the largest value of each number, which must pass the range checks
  // without overflow.
  node.faults = {{42, 0x001A, 0x10}, {UINT64_MAX, 0xFFFF, 0xFFFFFFFF}};
  Station plain;
  plain.name = Name("LINKA");
  plain.changedAt = 1797379200;
  node.stations.push_back(plain);
  Station odd;
  // Every kind of byte a name may hold: zero, newline, blank, quote, high bytes.
  odd.name = {0x00, '\n', ' ', '"', '\\', 0x7F, 0x80, 0xFF};
  odd.state = 255;
  odd.preferred = 255;
  odd.activationDelay = 0xFFFFFFFF;
  odd.dropAfter = 0xFFFFFFFF;
  odd.reachable = false;
  // This and the positive limit below are the outermost times that ReadTime accepts.
  odd.changedAt = -kTimeLimit;
  node.stations.push_back(odd);
  Station pending;
  pending.name = Name("linkb");
  pending.state = kStationPendingActivation;
  pending.activationDelay = 30;
  // A drop-after of 0 is a set value and must not come back as never.
  pending.dropAfter = 0;
  pending.changedAt = kTimeLimit;
  node.stations.push_back(pending);
  return node;
}

TEST(NodeStore, FormatsTheNodeFileText) {
  Node node;
  node.running = true;
  node.calls = 3;  // kept in the journal, not in the text
  node.faults = {{5, 0x1A, 16}};
  Station station;
  station.name = Name("LINKA");
  station.state = kStationActive;
  station.preferred = 1;
  station.activationDelay = 5;
  station.dropAfter = 40;
  station.changedAt = 1797379200;
  node.stations.push_back(station);
  // The same object is reused, so whatever is not set again carries over: changedAt appears in
  // both expected lines.
  station.name = Name("B");
  station.state = 17;
  station.preferred = 0;
  station.activationDelay = 0;
  station.dropAfter.reset();
  station.reachable = false;
  node.stations.push_back(station);
  node.log = {"1797379200 QueryLinkStations \"\" 0000"};  // so is the log

  // The name LINKA is 4C 49 4E 4B 41 followed by three blanks as 20. The fault's 0x1A comes out in
  // decimal as 26, and no verb word follows because the fault counts any call.
  EXPECT_EQ(FormatNodeText(node),
            "vantrel-sim node 2\n"
            "running 1\n"
            "fault 5 26 16\n"
            "station 4C494E4B41202020 1 1 5 40 1 1797379200\n"
            "station 4220202020202020 17 0 0 never 0 1797379200\n"
            "end\n");
}

TEST(NodeStore, ReadsBackWhatItWrites) {
  const Node node = MakeSampleNode();
  const std::string text = FormatNodeText(node);
  Node read;
  std::string error;
  // An assertion, because after a refusal the node is unspecified and comparing it would say
  // nothing.
  ASSERT_TRUE(ParseNodeText(text, &read, &error)) << error;
  EXPECT_EQ(read, node);
  // Writing the node again must give the same bytes, so a file does not change by being read and
  // saved.
  EXPECT_EQ(FormatNodeText(read), text);
}

TEST(NodeStore, ReadsBackAnEmptyNode) {
  Node read;
  std::string error;
  ASSERT_TRUE(ParseNodeText("vantrel-sim node 2\nrunning 0\nend\n", &read, &error)) << error;
  // Equality with a fresh node also shows that the calls come back as 0 and the log as empty.
  EXPECT_EQ(read, Node{});
}

TEST(NodeStore, ReadsBackTheLargestNode) {
  Node node;
  node.running = true;
  for (std::uint32_t i = 0; i < 65535; ++i) {
    Station station;
    // Four base-16 digits written as letters A to P keep the names distinct, which the reader
    // demands. For i = 4660 the digits are 1, 2, 3 and 4, giving STBCDE and two blanks.
    station.name = {'S',
                    'T',
                    static_cast<unsigned char>('A' + i / 4096 % 16),
                    static_cast<unsigned char>('A' + i / 256 % 16),
                    static_cast<unsigned char>('A' + i / 16 % 16),
                    static_cast<unsigned char>('A' + i % 16),
                    ' ',
                    ' '};
    // The cast wraps at 256, so the stations run through every state code many times.
    station.state = static_cast<std::uint8_t>(i);
    station.changedAt = i;
    node.stations.push_back(station);
  }
  Node read;
  std::string error;
  ASSERT_TRUE(ParseNodeText(FormatNodeText(node), &read, &error)) << error;
  EXPECT_EQ(read, node);
}

// A row fixes only the line that the error names, so the rest of a message can be reworded without
// touching the table.
struct BadText {
  const char *what;
  std::string text;
  const char *lineNamed;  // the start of the error message
};

class NodeStoreRefuses : public testing::TestWithParam<BadText> {};

TEST_P(NodeStoreRefuses, MalformedText) {
  Node node;
  std::string error;
  EXPECT_FALSE(ParseNodeText(GetParam().text, &node, &error));
  // Searching backwards from position 0 can match only at the very start, so this is 0 exactly
  // when the message begins with the expected text.
  EXPECT_EQ(error.rfind(GetParam().lineNamed, 0), 0u) << error;
}

const std::string kHead = "vantrel-sim node 2\nrunning 1\n";
const std::string kStation = "station 4C494E4B41202020 1 0 0 never 1 100\n";

INSTANTIATE_TEST_SUITE_P(
    Table, NodeStoreRefuses,
    testing::Values(
        BadText{"empty", "", "line 1:"}, BadText{"no final newline", kHead + "end", "line 3:"},
        BadText{"other file", "hello\n", "line 1:"},
        BadText{"older version", "vantrel-sim node 1\nrunning 1\ncalls 0\nend\n", "line 1:"},
        BadText{"cut short", "vantrel-sim node 2\n", "line 2:"},
        BadText{"running 2", "vantrel-sim node 2\nrunning 2\nend\n", "line 2:"},
        BadText{"double blank", "vantrel-sim node 2\nrunning  1\nend\n", "line 2:"},
        BadText{"calls line", kHead + "calls 0\nend\n", "line 3:"},
        BadText{"fault call 0", kHead + "fault 0 1 1\nend\n", "line 3:"},
        BadText{"fault primary too big", kHead + "fault 1 65536 0\nend\n", "line 3:"},
        BadText{"fault secondary too big", kHead + "fault 1 1 4294967296\nend\n", "line 3:"},
        BadText{"fault field missing", kHead + "fault 1 1\nend\n", "line 3:"},
        BadText{"fault after station", kHead + kStation + "fault 1 1 1\nend\n", "line 4:"},
        BadText{"name too short", kHead + "station 4C494E4B412020 1 0 0 never 1 0\nend\n",
                "line 3:"},
        BadText{"name not hex", kHead + "station 4C494E4B4120202G 1 0 0 never 1 0\nend\n",
                "line 3:"},
        BadText{"state 256", kHead + "station 4C494E4B41202020 256 0 0 never 1 0\nend\n",
                "line 3:"},
        BadText{"preferred 256", kHead + "station 4C494E4B41202020 1 256 0 never 1 0\nend\n",
                "line 3:"},
        BadText{"delay overflow",
                kHead + "station 4C494E4B41202020 1 0 4294967296 never 1 0\nend\n", "line 3:"},
        BadText{"drop-after word", kHead + "station 4C494E4B41202020 1 0 0 nevr 1 0\nend\n",
                "line 3:"},
        BadText{"drop-after sign", kHead + "station 4C494E4B41202020 1 0 0 +5 1 0\nend\n",
                "line 3:"},
        BadText{"reachable 2", kHead + "station 4C494E4B41202020 1 0 0 never 2 0\nend\n",
                "line 3:"},
        BadText{"time too late",
                kHead + "station 4C494E4B41202020 1 0 0 never 1 1000000000000001\nend\n",
                "line 3:"},
        BadText{"time only a sign", kHead + "station 4C494E4B41202020 1 0 0 never 1 -\nend\n",
                "line 3:"},
        BadText{"extra field", kHead + "station 4C494E4B41202020 1 0 0 never 1 0 0\nend\n",
                "line 3:"},
        BadText{"trailing blank", kHead + "station 4C494E4B41202020 1 0 0 never 1 0 \nend\n",
                "line 3:"},
        BadText{"same name twice",
                kHead + kStation + "station 4c494e4b41202020 2 0 0 never 1 0\nend\n", "line 4:"},
        BadText{"log line", kHead + kStation + "log 1797379200 QueryLinkStations \"\" 0000\nend\n",
                "line 4:"},
        BadText{"no end line", kHead + kStation, "line 4:"},
        BadText{"text after end", kHead + "end\nmore\n", "line 4:"},
        BadText{"blank line after end", kHead + "end\n\n", "line 4:"},
        BadText{"carriage returns", "vantrel-sim node 2\r\nrunning 1\r\nend\r\n", "line 1:"},
        BadText{"zero byte", kHead + std::string("fault 1\0 1 1\nend\n", 17), "line 3:"}),
    NameAfterWhat<BadText>);

TEST(NodeStore, RefusesEveryCutOfAGoodFile) {
  // Any prefix of a node file lacks its end line or final newline, so a file
  // cut short is never taken for a smaller node.
  const std::string text = FormatNodeText(MakeSampleNode());
  // Stops one short of the full length, as the whole text is valid. Length 0 tries the empty text,
  // and the last round removes only the final newline.
  for (std::size_t length = 0; length < text.size(); ++length) {
    Node node;
    std::string error;
    EXPECT_FALSE(ParseNodeText(text.substr(0, length), &node, &error)) << length;
    // The string is new in each round, so a message in it comes from this call.
    EXPECT_FALSE(error.empty());
  }
}

TEST(NodeStore, SurvivesEveryByteChanged) {
  // Not a fuzzer, but each byte of a good file replaced by bytes that matter to
  // the reader must give an answer, never a crash (the sanitizer build checks).
  const std::string text = FormatNodeText(MakeSampleNode());
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const char replacement : {'\0', '\n', ' ', '9', '-', 'x', '\xFF'}) {
      std::string changed = text;
      changed[at] = replacement;
      Node node;
      std::string error;
      // Success is allowed: a 9 in place of another digit can give a different but valid node.
      // Only a refusal is checked further, for naming a line.
      if (!ParseNodeText(changed, &node, &error)) {
        EXPECT_EQ(error.rfind("line ", 0), 0u);
      }
    }
  }
}

struct Evolution {
  std::uint8_t state;
  std::uint32_t activationDelay;
  std::optional<std::uint32_t> dropAfter;
  std::int64_t now;
  std::uint8_t expectedState;
  std::int64_t expectedChangedAt;
};

class NodeStoreEvolves : public testing::TestWithParam<Evolution> {};

TEST_P(NodeStoreEvolves, StationOverTime) {
  const Evolution &c = GetParam();
  Station station;
  station.state = c.state;
  station.activationDelay = c.activationDelay;
  station.dropAfter = c.dropAfter;
  // The starting point of every row: the times in the table are to be read against 1000.
  station.changedAt = 1000;
  const Station evolved = EvolveStation(station, c.now);
  EXPECT_EQ(evolved.state, c.expectedState);
  EXPECT_EQ(evolved.changedAt, c.expectedChangedAt);
  // Asking again at the same time changes nothing.
  EXPECT_EQ(EvolveStation(evolved, c.now), evolved);
}

// Neighbouring rows sit on both sides of a limit: with delay 10, second 1009 is still pending and
// 1010 is active. The row asked at 9999 expects 1010 all the same, the second in which the change
// fell due. The suffix in 0xFFFFFFFFll makes the sum 64 bits wide; with a 32-bit unsigned int it
// would wrap to 999.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeStoreEvolves,
    testing::Values(
        // Pending activation for 10 seconds.
        Evolution{kStationPendingActivation, 10, std::nullopt, 1009, kStationPendingActivation,
                  1000},
        Evolution{kStationPendingActivation, 10, std::nullopt, 1010, kStationActive, 1010},
        Evolution{kStationPendingActivation, 10, std::nullopt, 9999, kStationActive, 1010},
        Evolution{kStationPendingActivation, 0, std::nullopt, 1000, kStationActive, 1000},
        // Up after 10 seconds, then down 5 seconds later.
        Evolution{kStationPendingActivation, 10, 5, 1014, kStationActive, 1010},
        Evolution{kStationPendingActivation, 10, 5, 1015, kStationInactive, 1015},
        Evolution{kStationPendingActivation, 0, 0, 1000, kStationInactive, 1000},
        // Active with and without a drop-after.
        Evolution{kStationActive, 0, 40, 1039, kStationActive, 1000},
        Evolution{kStationActive, 0, 40, 1040, kStationInactive, 1040},
        Evolution{kStationActive, 0, std::nullopt, kTimeLimit, kStationActive, 1000},
        Evolution{kStationActive, 0, 0xFFFFFFFF, kTimeLimit, kStationInactive, 1000 + 0xFFFFFFFFll},
        // A clock that went back never undoes a change.
        Evolution{kStationActive, 0, 5, 500, kStationActive, 1000},
        // Other states stay as they are.
        Evolution{kStationInactive, 0, 0, 5000, kStationInactive, 1000},
        Evolution{kStationPendingDeactivation, 0, 0, 5000, kStationPendingDeactivation, 1000},
        Evolution{17, 0, 0, 5000, 17, 1000}));

TEST(NodeStore, EvolvesEveryStationOfANode) {
  Node node = MakeSampleNode();
  node.stations[2].changedAt = 100;  // pending activation for 30 s, drops at once
  node.stations[0].state = kStationPendingActivation;
  node.stations[0].changedAt = 100;
  // Station 0 has no delay and no drop-after, so it has been active since 100. Station 2 becomes
  // active at 130 and, with a drop-after of 0, inactive in the same second. State 255 takes part
  // in neither change.
  EvolveNode(&node, 130);
  EXPECT_EQ(node.stations[0].state, kStationActive);
  EXPECT_EQ(node.stations[1].state, 255);
  EXPECT_EQ(node.stations[2].state, kStationInactive);
  EXPECT_EQ(node.stations[2].changedAt, 130);
}

TEST(NodeStore, KeepsTheNewestLogLines) {
  Node node;
  for (int i = 0; i < 1005; ++i) AppendLogLine(&node, std::to_string(i));
  ASSERT_EQ(node.log.size(), kLogLineLimit);
  EXPECT_EQ(node.log.front(), "5");
  EXPECT_EQ(node.log.back(), "1004");
}

TEST(NodeStore, FindsStationsByAllEightBytes) {
  const Node node = MakeSampleNode();
  const StationIndex index = IndexStations(node);
  // The two misses are near ones: LINKB differs from linkb only in letter case, and the last name
  // differs from LINKA only in being padded with zero bytes instead of blanks. The plain search
  // and the index must agree on every row.
  const std::pair<StationName, std::size_t> cases[] = {
      {Name("LINKA"), 0u},
      {node.stations[1].name, 1u},
      {Name("linkb"), 2u},
      {Name("LINKB"), kNoStation},
      {StationName{'L', 'I', 'N', 'K', 'A', 0, 0, 0}, kNoStation},
  };
  for (const auto &[name, expected] : cases) {
    EXPECT_EQ(FindStation(node, name), expected) << EscapeName(name);
    EXPECT_EQ(LookUpStation(index, name), expected) << EscapeName(name);
  }
}

TEST(NodeStore, TellsLogTextFromOtherText) {
  // The limit is tried from both sides, with 118 characters accepted and 119 refused. The tilde is
  // the highest printable character. The text with a zero byte gives its length, 3, so that the
  // zero and the b after it are really part of it.
  const std::pair<std::string, bool> cases[] = {
      {"1797379200 QueryLinkStations \"\" 0000", true},
      {"x", true},
      {std::string(kLogTextLimit, '~'), true},
      {"", false},
      {std::string(kLogTextLimit + 1, 'x'), false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"caf\xC3\xA9", false},
  };
  for (const auto &[text, valid] : cases) EXPECT_EQ(IsLogText(text), valid) << text;
}

// `padded` is left empty in the refused rows, where it is not looked at.
struct NameCase {
  std::string text;
  bool valid;
  std::string padded;
};

class NodeStoreNames : public testing::TestWithParam<NameCase> {};

TEST_P(NodeStoreNames, PadsOneToEightBytes) {
  StationName name;
  ASSERT_EQ(MakeStationName(GetParam().text, &name), GetParam().valid);
  // The bytes are compared only for a valid text, because a refused one leaves the array unset.
  if (GetParam().valid) {
    EXPECT_EQ(std::string(name.begin(), name.end()), GetParam().padded);
  }
}

// Eight characters fill the name without padding and nine are refused. In the last row the zero
// byte is kept as part of the name and the blanks follow the B; both strings give their length
// because of that zero.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeStoreNames,
    testing::Values(NameCase{"", false, ""}, NameCase{"A", true, "A       "},
                    NameCase{"LinkA", true, "LinkA   "}, NameCase{"ABCDEFGH", true, "ABCDEFGH"},
                    NameCase{"ABCDEFGHI", false, ""},
                    NameCase{std::string("A\0B", 3), true, std::string("A\0B     ", 8)}));

TEST(NodeStore, EscapesBytesThatAreNotPlainText) {
  // Blank and tilde are the two ends of the printable range, 0x1F and 0x7F the bytes just outside
  // it. Quote and backslash lie inside but are escaped too.
  const unsigned char bytes[] = {'A', ' ', '~', '"', '\\', 0x00, 0x1F, 0x7F, 0x80, 0xFF};
  EXPECT_EQ(EscapeBytes(bytes, sizeof bytes), "A ~\\x22\\x5C\\x00\\x1F\\x7F\\x80\\xFF");
}

TEST(NodeStore, DescribesStationStates) {
  // Plain numbers stand here instead of the constants, so a changed constant is noticed; these
  // codes are what node files contain. Codes 3 and 255 have no name and come back as digits.
  EXPECT_EQ(DescribeStationState(0), "inactive");
  EXPECT_EQ(DescribeStationState(1), "active");
  EXPECT_EQ(DescribeStationState(2), "pending-activation");
  EXPECT_EQ(DescribeStationState(8), "pending-deactivation");
  EXPECT_EQ(DescribeStationState(3), "3");
  EXPECT_EQ(DescribeStationState(255), "255");
}

}  // namespace
}  // namespace vantrel
