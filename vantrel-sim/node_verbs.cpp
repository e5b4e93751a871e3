#include "node_verbs.h"

#include <algorithm>
#include <cstdio>

#include "common/byte_order.h"
#include "node/node_entry.h"
#include "node/verb_records.h"
#include "node_file.h"

namespace vantrel {

namespace {

struct ReturnCodes {
  std::uint16_t primary = kPrimaryOk;
  std::uint32_t secondary = 0;
};

void WriteReturnCodes(unsigned char *record, ReturnCodes codes) {
  PutU16(record + kOffsetPrimaryRc, codes.primary);
  PutU32(record + kOffsetSecondaryRc, codes.secondary);
}

void WriteEntry(const Station &station, unsigned char *entry) {
  PutU16(entry, static_cast<std::uint16_t>(kEntryLength));
  std::copy(station.name.begin(), station.name.end(), entry + kEntryOffsetName);
  entry[kEntryOffsetState] = station.state;
  entry[kEntryOffsetPreferred] = station.preferred;
}

ReturnCodes AnswerQuery(const Node &node, unsigned char *record) {
  const std::uint8_t options = record[kOffsetListOptions];
  if (options != kListFromFirst && options != kListAfterStartName)
    return {kPrimaryBadRecord, kSecondaryBadVerb};
  const std::uint16_t totalEntries =
      static_cast<std::uint16_t>(std::min<std::size_t>(node.stations.size(), 0xFFFF));
  const std::uint32_t bufferSize = GetU32(record + kOffsetBufferSize);
  if (bufferSize == 0) {
    PutU32(record + kOffsetTotalSize, node.stations.empty() ? 0 : kEntryLength);
    PutU16(record + kOffsetTotalEntries, totalEntries);
    return {};
  }
  if (bufferSize < kEntryLength) return {kPrimaryBadRecord, kSecondaryBufferTooSmall};
  unsigned char *buffer = LoadBufferAddress(record);
  if (buffer == nullptr) return {kPrimaryBadRecord, kSecondaryNoBuffer};

  std::size_t next = 0;
  if (options == kListAfterStartName) {
    StationName startName;
    std::copy_n(record + kOffsetStartName, startName.size(), startName.begin());
    const std::size_t index = FindStation(node, startName);
    if (index == kNoStation) return {kPrimaryBadRecord, kSecondaryUnknownStartName};
    next = index + 1;
  }
  PutU16(record + kOffsetTotalEntries, totalEntries);
  // After the last station the answer is a success without an entry.
  if (next < node.stations.size()) WriteEntry(node.stations[next], buffer);
  return {};
}

ReturnCodes StartStation(Node *node, std::int64_t now, const unsigned char *record) {
  StationName name;
  std::copy_n(record + kOffsetStationName, name.size(), name.begin());
  const std::size_t index = FindStation(*node, name);
  if (index == kNoStation) return {kPrimaryBadRecord, kSecondaryUnknownStation};
  Station &station = node->stations[index];
  const bool down = station.state != kStationActive && station.state != kStationPendingActivation;
  if (station.reachable && down) {
    station.state = kStationPendingActivation;
    station.changedAt = now;
    // A delay of 0 makes the station active at once.
    station = EvolveStation(station, now);
  }
  return {};
}

}  // namespace

bool CheckVerbRecord(unsigned char *record, std::uint32_t length) {
  const std::uint16_t operation = GetU16(record + kOffsetOperationCode);
  const bool known = (operation == kQueryLinkStations && length == kQueryRecordLength) ||
                     (operation == kStartLinkStation && length == kStartRecordLength);
  if (!known) WriteReturnCodes(record, {kPrimaryBadRecord, kSecondaryBadVerb});
  return known;
}

bool RunNodeVerb(Node *node, std::int64_t now, unsigned char *record, std::uint32_t length) {
  if (record == nullptr || length < kVerbHeaderLength || !CheckVerbRecord(record, length))
    return false;
  const bool query = GetU16(record + kOffsetOperationCode) == kQueryLinkStations;
  const std::uint64_t call = ++node->calls;
  EvolveNode(node, now);

  ReturnCodes codes;
  // A fault set for this call replaces the answer whatever state the node is
  // in; faults for calls already past can never fire, so they go as well.
  const auto fault = std::find_if(node->faults.begin(), node->faults.end(),
                                  [call](const Fault &f) { return f.call == call; });
  if (fault != node->faults.end()) {
    codes = {fault->primary, fault->secondary};
  } else if (!node->running) {
    codes = {kPrimaryNotRunning, 0};
  } else if (query) {
    codes = AnswerQuery(*node, record);
  } else {
    codes = StartStation(node, now, record);
  }
  std::erase_if(node->faults, [call](const Fault &f) { return f.call <= call; });
  WriteReturnCodes(record, codes);
  AppendLogLine(
      node, FormatLogLine(now, query ? "QueryLinkStations" : "StartLinkStation",
                          record + (query ? kOffsetStartName : kOffsetStationName), codes.primary));
  return true;
}

std::string FormatLogLine(std::int64_t now, const char *verb, const unsigned char *name,
                          std::uint16_t primary) {
  const bool blank = std::all_of(name, name + 8, [](unsigned char byte) { return byte == 0; });
  char code[8];
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(primary));
  return std::to_string(now) + " " + verb + " \"" + (blank ? std::string() : EscapeBytes(name, 8)) +
         "\" " + code;
}

void RunVerbOnNodeFile(unsigned char *record, std::uint32_t length) {
  if (record == nullptr || length < kVerbHeaderLength) return;
  // A record the node refuses never touches the node file.
  if (!CheckVerbRecord(record, length)) return;

  std::filesystem::path path;
  std::string error;
  // Without a node file, or a place for one, the node software is not running.
  if (!FindNodePath(&path, &error) || !NodeFileExists(path)) {
    WriteReturnCodes(record, {kPrimaryNotRunning, 0});
    return;
  }
  NodeLock lock;
  if (!LockNodeFile(path, &lock, &error)) {
    WriteReturnCodes(record, {kPrimaryNodeFileFault, kSecondaryNodeFileUnwritable});
    return;
  }
  Node node;
  switch (ReadNodeFile(path, &node, &error)) {
    case NodeFileStatus::kMissing:
      WriteReturnCodes(record, {kPrimaryNotRunning, 0});
      break;
    case NodeFileStatus::kUnreadable:
      WriteReturnCodes(record, {kPrimaryNodeFileFault, kSecondaryNodeFileUnreadable});
      break;
    case NodeFileStatus::kRead:
      RunNodeVerb(&node, g_readClock(), record, length);
      if (!WriteNodeFile(path, node, &error))
        WriteReturnCodes(record, {kPrimaryNodeFileFault, kSecondaryNodeFileUnwritable});
      break;
  }
  UnlockNodeFile(&lock);
}

}  // namespace vantrel

extern "C" void WinVTL(unsigned char *record, std::uint32_t length) {
  vantrel::RunVerbOnNodeFile(record, length);
}
