/*
 * Turns a simulated node into line-based text and back, and holds the rules by which stations
 * change over time and fault or hang entries are matched to calls. ParseNodeText cuts the text
 * into lines and fields, hands the fields to strict readers and reports the first failure through
 * Refuse. FormatNodeText writes the same layout, so the two must change together. The other
 * functions work on values the caller passes in; nothing is remembered between calls and no lock
 * is taken.
 */
#include "node_store.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "node/verb_records.h"

namespace vantrel {

namespace {

// Compared with the whole first line, so the closing 2 is part of the format: changing it makes
// existing node files unreadable.
constexpr std::string_view kHeaderLine = "vantrel-sim node 2";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Splits text into its lines; false when the text does not end with a newline.
bool SplitLines(std::string_view text, std::vector<std::string_view> *lines) {
  // The lines are views into `text` and stay valid only as long as it does. On success there is at
  // least one line, since a lone newline gives one empty line; ParseNodeText relies on this when
  // it reads lines[0].
  lines->clear();
  if (text.empty() || text.back() != '\n') return false;
  std::size_t begin = 0;
  while (begin < text.size()) {
    // The last character is a newline, so this search cannot miss and end + 1 is at most the size.
    const std::size_t end = text.find('\n', begin);
    lines->push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return true;
}

// Splits a line at single blanks; an empty field (two blanks in a row, a blank
// at either end) makes it fail.
bool SplitFields(std::string_view line, std::vector<std::string_view> *fields) {
  fields->clear();
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = line.find(' ', begin);
    const std::string_view field =
        line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    // A trailing blank ends up here too: for "a " the second round starts at 2, the size of the
    // line, where substr gives an empty view.
    if (field.empty()) return false;
    fields->push_back(field);
    if (end == std::string_view::npos) return true;
    begin = end + 1;
  }
}

// Reads an unsigned decimal number of at most `max`; no sign, no blanks.
bool ReadUnsigned(std::string_view text, std::uint64_t max, std::uint64_t *value) {
  // The largest 64-bit value has 20 digits. Leading zeros count towards the limit.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the number cannot wrap. With max 255, 25 followed by 6 fails
    // because 249 / 10 is 24, while 25 followed by 5 passes because 250 / 10 is 25. `max` must be
    // at least 9, or max - digit would wrap.
    if (result > (max - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Reads a signed decimal time within kTimeLimit of the epoch.
bool ReadTime(std::string_view text, std::int64_t *value) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::uint64_t magnitude = 0;
  // A lone "-" leaves an empty text, which is refused here. The limit is far inside 64 bits, so
  // the magnitude can be negated without overflow.
  if (!ReadUnsigned(text, static_cast<std::uint64_t>(kTimeLimit), &magnitude)) return false;
  *value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Takes both letter cases, although FormatNodeText writes upper case only; -1 marks a character
// that is no digit.
int ReadHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ReadHexName(std::string_view text, StationName *name) {
  // Two digits for each byte, so 16 for a name. This also keeps the indexes below within the text.
  if (text.size() != 2 * name->size()) return false;
  for (std::size_t i = 0; i < name->size(); ++i) {
    const int high = ReadHexDigit(text[2 * i]);
    const int low = ReadHexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*name)[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

bool IsPrintableText(std::string_view text) {
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7E.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool Refuse(std::size_t lineIndex, const std::string &what, std::string *error) {
  *error = "line " + std::to_string(lineIndex + 1) + ": " + what;
  return false;
}

// Reads `station HEXNAME STATE PREFERRED DELAY DROP REACHABLE CHANGED`.
bool ReadStationFields(const std::vector<std::string_view> &fields, Station *station,
                       std::string *what) {
  // The count includes the word station itself. It comes first because the fields below are read
  // by position.
  if (fields.size() != 8) {
    *what = "a station line has 7 fields after the word station";
    return false;
  }
  // Each limit passed with this variable is the largest value of the field it goes to, so the
  // narrowing casts lose nothing.
  std::uint64_t value = 0;
  if (!ReadHexName(fields[1], &station->name)) {
    *what = "bad station name (16 hexadecimal digits expected)";
    return false;
  }
  if (!ReadUnsigned(fields[2], 0xFF, &value)) {
    *what = "bad station state code (0 to 255 expected)";
    return false;
  }
  station->state = static_cast<std::uint8_t>(value);
  if (!ReadUnsigned(fields[3], 0xFF, &value)) {
    *what = "bad preferred flag (0 to 255 expected)";
    return false;
  }
  station->preferred = static_cast<std::uint8_t>(value);
  if (!ReadUnsigned(fields[4], 0xFFFFFFFF, &value)) {
    *what = "bad activation delay (0 to 4294967295 expected)";
    return false;
  }
  station->activationDelay = static_cast<std::uint32_t>(value);
  // Not the same as 0: `never` leaves the drop-after empty, while 0 lets EvolveStation take an
  // active station down in the very second it became active.
  if (fields[5] == "never") {
    station->dropAfter.reset();
  } else if (ReadUnsigned(fields[5], 0xFFFFFFFF, &value)) {
    station->dropAfter = static_cast<std::uint32_t>(value);
  } else {
    *what = "bad drop-after (never or 0 to 4294967295 expected)";
    return false;
  }
  if (fields[6] != "0" && fields[6] != "1") {
    *what = "bad reachable flag (0 or 1 expected)";
    return false;
  }
  station->reachable = fields[6] == "1";
  if (!ReadTime(fields[7], &station->changedAt)) {
    *what = "bad change time";
    return false;
  }
  return true;
}

// Reads the verb word of a fault or hang line.
bool ReadVerbFilter(std::string_view text, VerbFilter *verb) {
  // Comparing with DescribeVerbFilter keeps reading and writing on the same words. A new filter
  // must be added to this list as well, or its word is refused.
  for (const VerbFilter candidate : {VerbFilter::kAny, VerbFilter::kQuery, VerbFilter::kStart}) {
    if (text == DescribeVerbFilter(candidate)) {
      *verb = candidate;
      return true;
    }
  }
  return false;
}

// Reads `fault CALL PRIMARY SECONDARY [VERB]`; without VERB the fault counts
// every call, as in node files written before faults could name a verb.
bool ReadFaultFields(const std::vector<std::string_view> &fields, Fault *fault, std::string *what) {
  std::uint64_t value = 0;
  if (fields.size() != 4 && fields.size() != 5) {
    *what = "a fault line has 3 or 4 fields after the word fault";
    return false;
  }
  // Calls are numbered from 1. A fault for call 0 would match no call exactly and would count as
  // past from the start in IsForCall.
  if (!ReadUnsigned(fields[1], UINT64_MAX, &fault->call) || fault->call == 0) {
    *what = "bad fault call number";
    return false;
  }
  if (!ReadUnsigned(fields[2], 0xFFFF, &value)) {
    *what = "bad primary return code (0 to 65535 expected)";
    return false;
  }
  fault->primary = static_cast<std::uint16_t>(value);
  if (!ReadUnsigned(fields[3], 0xFFFFFFFF, &value)) {
    *what = "bad secondary return code (0 to 4294967295 expected)";
    return false;
  }
  fault->secondary = static_cast<std::uint32_t>(value);
  // The size is tested first because the short form has no fields[4]. In that form `verb` keeps
  // what the caller's Fault began with, so a fresh Fault is needed for each line.
  if (fields.size() == 5 && !ReadVerbFilter(fields[4], &fault->verb)) {
    *what = "bad fault verb (any, query or start expected)";
    return false;
  }
  return true;
}

// Reads `hang CALL SECONDS VERB`.
bool ReadHangFields(const std::vector<std::string_view> &fields, Hang *hang, std::string *what) {
  std::uint64_t value = 0;
  // Unlike a fault, a hang must name its verb, even when it is `any`.
  if (fields.size() != 4) {
    *what = "a hang line has 3 fields after the word hang";
    return false;
  }
  if (!ReadUnsigned(fields[1], UINT64_MAX, &hang->call) || hang->call == 0) {
    *what = "bad hang call number";
    return false;
  }
  if (!ReadUnsigned(fields[2], 0xFFFFFFFF, &value)) {
    *what = "bad hang seconds (0 to 4294967295 expected)";
    return false;
  }
  hang->seconds = static_cast<std::uint32_t>(value);
  if (!ReadVerbFilter(fields[3], &hang->verb)) {
    *what = "bad hang verb (any, query or start expected)";
    return false;
  }
  return true;
}

}  // namespace

// Different names may share a hash: last bytes 1, 0 and last bytes 0, 131 both add 131. The
// containers still compare the names themselves, so this costs only time.
std::size_t StationNameHash::operator()(const StationName &name) const {
  std::uint64_t value = 0;
  for (const unsigned char byte : name) value = value * 131 + byte;
  return static_cast<std::size_t>(value);
}

// The loops share one index, and each stops at the first line with another keyword. A fault line
// after a station therefore falls through to the end-line test and is refused there. `error` is
// written only on failure.
bool ParseNodeText(const std::string &text, Node *node, std::string *error) {
  *node = Node{};
  std::vector<std::string_view> lines;
  if (!SplitLines(text, &lines)) {
    *error = "line " + std::to_string(std::count(text.begin(), text.end(), '\n') + 1) +
             ": the node file is cut short (no final newline)";
    return false;
  }
  if (lines[0] != kHeaderLine) return Refuse(0, "not a vantrel-sim node file of version 2", error);
  if (lines.size() < 3) return Refuse(lines.size(), "the node file is cut short", error);

  std::vector<std::string_view> fields;
  if (!SplitFields(lines[1], &fields) || fields.size() != 2 || fields[0] != "running" ||
      (fields[1] != "0" && fields[1] != "1"))
    return Refuse(1, "expected `running 0` or `running 1`", error);
  node->running = fields[1] == "1";

  std::unordered_set<StationName, StationNameHash> names;
  std::size_t index = 2;
  // Faults, hangs and stations follow in that order, then the end line.
  for (; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    // The prefix includes the blank, so a bare `fault` is not taken here and is refused later as
    // an unexpected line. substr shortens itself on a short line.
    if (line.substr(0, 6) != "fault ") break;
    Fault fault;
    std::string what;
    // `what` stays empty when SplitFields fails, since the field reader is then not called; the
    // general message covers that case.
    if (!SplitFields(line, &fields) || !ReadFaultFields(fields, &fault, &what))
      return Refuse(index, what.empty() ? "bad fault line" : what, error);
    node->faults.push_back(fault);
  }
  for (; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    if (line.substr(0, 5) != "hang ") break;
    Hang hang;
    std::string what;
    if (!SplitFields(line, &fields) || !ReadHangFields(fields, &hang, &what))
      return Refuse(index, what.empty() ? "bad hang line" : what, error);
    node->hangs.push_back(hang);
  }
  for (; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    if (line.substr(0, 8) != "station ") break;
    Station station;
    std::string what;
    if (!SplitFields(line, &fields) || !ReadStationFields(fields, &station, &what))
      return Refuse(index, what.empty() ? "bad station line" : what, error);
    // The decoded bytes are compared, so the same name in upper-case and lower-case digits counts
    // as twice. Lookups by name depend on this uniqueness.
    if (!names.insert(station.name).second)
      return Refuse(index, "station \"" + EscapeName(station.name) + "\" is defined twice", error);
    node->stations.push_back(station);
  }
  // Must come before lines[index] is read, which would lie past the end here.
  if (index == lines.size())
    return Refuse(index, "the node file is cut short (no end line)", error);
  if (lines[index] != "end") return Refuse(index, "unexpected line", error);
  if (index + 1 != lines.size()) return Refuse(index + 1, "text after the end line", error);
  return true;
}

// Fields go out in the order in which the readers expect them by position. Values are not checked:
// a fault for call 0, a repeated name or a time beyond kTimeLimit would be written, and then
// refused by ParseNodeText.
std::string FormatNodeText(const Node &node) {
  std::string text;
  // Only an estimate to save reallocations; a longer text simply grows.
  text.reserve(64 + (node.faults.size() + node.hangs.size()) * 32 + node.stations.size() * 64);
  text += kHeaderLine;
  text += "\nrunning ";
  text += node.running ? "1\n" : "0\n";
  for (const Fault &fault : node.faults) {
    text += "fault " + std::to_string(fault.call) + " " + std::to_string(fault.primary) + " " +
            std::to_string(fault.secondary);
    // A fault for any call keeps the line that earlier versions read.
    if (fault.verb != VerbFilter::kAny) text += std::string(" ") + DescribeVerbFilter(fault.verb);
    text += "\n";
  }
  for (const Hang &hang : node.hangs) {
    text += "hang " + std::to_string(hang.call) + " " + std::to_string(hang.seconds) + " " +
            DescribeVerbFilter(hang.verb) + "\n";
  }
  for (const Station &station : node.stations) {
    text += "station ";
    // Hexadecimal keeps blanks, newlines and zero bytes in a name from splitting the line.
    for (const unsigned char byte : station.name) {
      text += kHexDigits[byte >> 4];
      text += kHexDigits[byte & 0x0F];
    }
    // The one-byte codes are converted as numbers, so state 1 gives "1" and not the character with
    // that code.
    text += " " + std::to_string(station.state) + " " + std::to_string(station.preferred) + " " +
            std::to_string(station.activationDelay) + " " +
            (station.dropAfter ? std::to_string(*station.dropAfter) : std::string("never")) +
            (station.reachable ? " 1 " : " 0 ") + std::to_string(station.changedAt) + "\n";
  }
  text += "end\n";
  return text;
}

// With 5 calls counted, 2 of them starts, a query gets all 6 and query 4, a start gets all 6 and
// start 3. The number left at 0 tells IsForCall that the call has the other verb.
CallNumbers NextCallNumbers(std::uint64_t calls, std::uint64_t startCalls, bool query) {
  CallNumbers numbers;
  numbers.all = calls + 1;
  // A journal never counts more starts than calls; one that does is taken as
  // having counted no queries.
  const std::uint64_t queries = calls >= startCalls ? calls - startCalls : 0;
  if (query)
    numbers.query = queries + 1;
  else
    numbers.start = startCalls + 1;
  return numbers;
}

std::uint64_t CallsCounted(const Node &node, VerbFilter verb) {
  switch (verb) {
    case VerbFilter::kQuery:
      // The same fallback as in NextCallNumbers, so this plus 1 is the number the next query gets.
      // Without it the unsigned subtraction would wrap to a huge count.
      return node.calls >= node.startCalls ? node.calls - node.startCalls : 0;
    case VerbFilter::kStart:
      return node.startCalls;
    case VerbFilter::kAny:
      break;
  }
  return node.calls;
}

bool IsForCall(VerbFilter verb, std::uint64_t call, const CallNumbers &numbers, bool orPast) {
  std::uint64_t number = numbers.all;
  if (verb == VerbFilter::kQuery) number = numbers.query;
  if (verb == VerbFilter::kStart) number = numbers.start;
  // A call of the other verb has no number among these calls.
  if (number == 0) return false;
  // For a call numbered 3, an entry for 3 matches either way, one for 2 only with `orPast`, and
  // one for 4 not at all.
  return orPast ? call <= number : call == number;
}

const char *DescribeVerbFilter(VerbFilter verb) {
  switch (verb) {
    case VerbFilter::kQuery:
      return "query";
    case VerbFilter::kStart:
      return "start";
    case VerbFilter::kAny:
      break;
  }
  return "any";
}

Station EvolveStation(const Station &station, std::int64_t now) {
  Station result = station;
  // Each transition is dated from the moment it happened, not from `now`, so
  // evolving a station twice gives the same answer as evolving it once.
  if (result.state == kStationPendingActivation &&
      now >= result.changedAt + static_cast<std::int64_t>(result.activationDelay)) {
    result.state = kStationActive;
    result.changedAt += result.activationDelay;
  }
  // Looks at the state as updated above, so one call can pass through both changes. Pending since
  // 1000 with delay 10 and drop-after 5, a station asked about at 1015 becomes active at 1010 and
  // inactive at 1015. In the other order it would stop at active.
  if (result.state == kStationActive && result.dropAfter &&
      now >= result.changedAt + static_cast<std::int64_t>(*result.dropAfter)) {
    result.state = kStationInactive;
    result.changedAt += *result.dropAfter;
  }
  return result;
}

void EvolveNode(Node *node, std::int64_t now) {
  // Neither names nor positions change, so a StationIndex built earlier still holds.
  for (Station &station : node->stations) station = EvolveStation(station, now);
}

std::size_t FindStation(const Node &node, const StationName &name) {
  for (std::size_t i = 0; i < node.stations.size(); ++i) {
    if (node.stations[i].name == name) return i;
  }
  return kNoStation;
}

StationIndex IndexStations(const Node &node) {
  StationIndex index;
  index.reserve(node.stations.size());
  // The index stores positions, so it must be rebuilt once stations are added, removed or
  // reordered. emplace keeps the first of equal names, which is also the one FindStation returns.
  for (std::size_t i = 0; i < node.stations.size(); ++i) index.emplace(node.stations[i].name, i);
  return index;
}

std::size_t LookUpStation(const StationIndex &index, const StationName &name) {
  const auto found = index.find(name);
  return found == index.end() ? kNoStation : found->second;
}

void AppendLogLine(Node *node, const std::string &line) {
  // Leaves the newest 999 lines, so the new one makes 1000. A log already over the limit is
  // trimmed as well: 1005 lines lose 6.
  if (node->log.size() >= kLogLineLimit)
    node->log.erase(node->log.begin(), node->log.end() - (kLogLineLimit - 1));
  node->log.push_back(line);
}

bool IsLogText(const std::string &text) {
  return !text.empty() && text.size() <= kLogTextLimit && IsPrintableText(text);
}

bool MakeStationName(const std::string &text, StationName *name) {
  // Checked before the copy, which would otherwise run past the array. On failure `name` is left
  // untouched.
  if (text.empty() || text.size() > name->size()) return false;
  name->fill(' ');
  std::copy(text.begin(), text.end(), name->begin());
  return true;
}

std::string EscapeBytes(const unsigned char *bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char byte = bytes[i];
    // The quote and the backslash are escaped although printable, so the result can stand between
    // quotes and a backslash in it always begins an escape.
    if (byte >= 0x20 && byte <= 0x7E && byte != '"' && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      text += "\\x";
      text += kHexDigits[byte >> 4];
      text += kHexDigits[byte & 0x0F];
    }
  }
  return text;
}

std::string EscapeName(const StationName &name) {
  return EscapeBytes(name.data(), name.size());
}

std::string DescribeStationState(std::uint8_t state) {
  switch (state) {
    case kStationInactive:
      return "inactive";
    case kStationActive:
      return "active";
    case kStationPendingActivation:
      return "pending-activation";
    case kStationPendingDeactivation:
      return "pending-deactivation";
    // Any byte is allowed as a state, so a code without a name is shown as its number: 17 gives
    // "17".
    default:
      return std::to_string(state);
  }
}

}  // namespace vantrel
