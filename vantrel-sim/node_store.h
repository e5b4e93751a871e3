// The simulated node's state: its link stations, pending fault injections and
// call log, and the text form in which the node file keeps the stations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantrel {

// A link station name: 8 bytes, blank padded, compared byte for byte.
using StationName = std::array<unsigned char, 8>;

// Station state code of a station that is down.
constexpr std::uint8_t kStationInactive = 0;

// The node keeps this many log lines, dropping the oldest.
constexpr std::size_t kLogLineLimit = 1000;

// A log line holds at most this many bytes.
constexpr std::size_t kLogTextLimit = 118;

// Stored times lie within this many seconds of the epoch, so that adding any
// delay to them cannot overflow.
constexpr std::int64_t kTimeLimit = 1000000000000000;

// FindStation's answer when the node defines no station of that name.
constexpr std::size_t kNoStation = static_cast<std::size_t>(-1);

// One link station as the node holds it.
struct Station {
  StationName name{};
  std::uint8_t state = kStationInactive;   // station state code, any byte
  std::uint8_t preferred = 0;              // preferred server flag byte
  std::uint32_t activationDelay = 0;       // whole seconds from pending activation to active
  std::optional<std::uint32_t> dropAfter;  // whole seconds from active to inactive; none: never
  bool reachable = true;                   // a start of an unreachable station does nothing
  std::int64_t changedAt = 0;              // calendar second of the last state change

  bool operator==(const Station &) const = default;
};

// Which calls a fault or a hang counts: every verb call, or only the calls
// of one verb.
enum class VerbFilter : std::uint8_t { kAny, kQuery, kStart };

// A fault injection: the verb call with this number, counted among the calls
// that `verb` names, gets these return codes.
struct Fault {
  std::uint64_t call = 0;
  std::uint16_t primary = 0;
  std::uint32_t secondary = 0;
  VerbFilter verb = VerbFilter::kAny;

  bool operator==(const Fault &) const = default;
};

// A hang: the verb call with this number, counted among the calls that `verb`
// names, waits this many seconds, holding no lock, before it is carried out.
struct Hang {
  std::uint64_t call = 0;
  std::uint32_t seconds = 0;
  VerbFilter verb = VerbFilter::kAny;

  bool operator==(const Hang &) const = default;
};

// The numbers of one verb call: among all calls, and among the calls of its
// own verb (the other verb's number is 0).
struct CallNumbers {
  std::uint64_t all = 0;
  std::uint64_t query = 0;
  std::uint64_t start = 0;
};

// The whole simulated node. The node file holds whether it runs, the faults
// and the stations; the journal beside it holds the calls and the log, which
// change with every verb call.
struct Node {
  bool running = false;
  std::uint64_t calls = 0;        // verb calls counted so far; the next one is calls + 1
  std::uint64_t startCalls = 0;   // StartLinkStation calls among them
  std::vector<Fault> faults;      // pending fault injections
  std::vector<Hang> hangs;        // pending hangs
  std::vector<Station> stations;  // in the node's report order
  std::vector<std::string> log;   // one line per verb call, oldest first

  bool operator==(const Node &) const = default;
};

// The numbers that the next verb call gets, a query when `query` is set, on a
// node that has counted `calls` calls, `startCalls` of them starts.
CallNumbers NextCallNumbers(std::uint64_t calls, std::uint64_t startCalls, bool query);

// The number, among the calls that `verb` names, of the latest call counted
// on the node: the N-th call from now is this plus N.
std::uint64_t CallsCounted(const Node &node, VerbFilter verb);

// Tells whether a fault or hang for call `call` of `verb` is meant for the call
// that has `numbers`; with `orPast`, also whether it is for one already past.
bool IsForCall(VerbFilter verb, std::uint64_t call, const CallNumbers &numbers, bool orPast);

// The word for a verb filter in the node file and in `show`: "any", "query"
// or "start".
const char *DescribeVerbFilter(VerbFilter verb);

// Hashes a station name, for sets of names.
struct StationNameHash {
  std::size_t operator()(const StationName &name) const;
};

// Where each station stands in the report order, by name.
using StationIndex = std::unordered_map<StationName, std::size_t, StationNameHash>;

// Reads a node from the node file's text; on malformed text it returns false
// and names the offending line in `error`, leaving `node` unspecified. The
// calls and the log are not part of the text: they come back 0 and empty.
bool ParseNodeText(const std::string &text, Node *node, std::string *error);

// Writes a node as the node file's text, which ParseNodeText reads back;
// leaves out the calls and the log.
std::string FormatNodeText(const Node &node);

// Returns the station as it stands at calendar second `now`: a pending
// activation that has lasted its delay is active, an active station that has
// lasted its drop-after is inactive, each dated from when that happened.
Station EvolveStation(const Station &station, std::int64_t now);

// Brings every station of the node to calendar second `now`.
void EvolveNode(Node *node, std::int64_t now);

// Returns the index of the named station in report order, or kNoStation.
std::size_t FindStation(const Node &node, const StationName &name);

// Builds the index of a node's stations; names are unique within a node.
StationIndex IndexStations(const Node &node);

// Returns the index of the named station as FindStation does, through the
// node's station index.
std::size_t LookUpStation(const StationIndex &index, const StationName &name);

// Adds a line to the node's log, dropping the oldest beyond kLogLineLimit.
void AppendLogLine(Node *node, const std::string &line);

// Tells whether a text can be a log line: 1 to kLogTextLimit printable ASCII
// characters.
bool IsLogText(const std::string &text);

// Turns 1 to 8 bytes into a blank-padded station name; false for other lengths.
bool MakeStationName(const std::string &text, StationName *name);

// Shows bytes as printable text: printable ASCII stays, except `"` and `\`,
// and every other byte becomes \xHH.
std::string EscapeBytes(const unsigned char *bytes, std::size_t count);

// Shows a station name as EscapeBytes does, all 8 bytes, blanks included.
std::string EscapeName(const StationName &name);

// Returns the name of a station state code ("active", ...) or its number.
std::string DescribeStationState(std::uint8_t state);

}  // namespace vantrel
