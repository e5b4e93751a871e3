/*
 * Answers node calls from the stations in g_fakeNode once InstallFakeNode has pointed g_nodeEntry
 * at FakeEntry. Each call is first shown to the fake watchdog, then recorded, then answered by an
 * injection, by the not-running code or from the stations. A query with buffer size zero gets the
 * size needed; any other gets at most one station, chosen by the start name.
 */
#include "test_support/fake_node.h"

#include <cstring>

#include "common/byte_order.h"
#include "node/node_entry.h"
#include "node/verb_records.h"
#include "test_support/fake_platform.h"

FakeNode g_fakeNode;

namespace {

void SetReturnCodes(unsigned char *record, std::uint16_t primary, std::uint32_t secondary) {
  PutU16(record + kOffsetPrimaryRc, primary);
  PutU32(record + kOffsetSecondaryRc, secondary);
}

void WriteEntry(unsigned char *record, const FakeStation &station) {
  // The entry goes into the caller's own buffer, whose address the record holds.
  unsigned char *entry = LoadBufferAddress(record);
  const std::string name = PaddedName(station.name);
  std::memcpy(entry + kEntryOffsetName, name.data(), 8);
  entry[kEntryOffsetState] = station.stationState;
  entry[kEntryOffsetPreferred] = station.preferred;
}

void AnswerQuery(unsigned char *record) {
  const auto &stations = g_fakeNode.stations;
  if (GetU32(record + kOffsetBufferSize) == 0) {
    PutU32(record + kOffsetTotalSize, stations.empty() ? 0 : g_fakeNode.entrySize);
    SetReturnCodes(record, 0, 0);
    return;
  }
  std::size_t next = 0;
  if (record[kOffsetListOptions] == kListAfterStartName) {
    const std::string start(reinterpret_cast<char *>(record + kOffsetStartName), 8);
    // An unknown start name leaves this at the end, so no entry is written. With stations A and B,
    // starting after A gives index 1 and thus B; starting after B gives 2 and thus none.
    next = stations.size();
    for (std::size_t i = 0; i < stations.size(); ++i)
      if (PaddedName(stations[i].name) == start) next = i + 1;
  }
  // Counts all stations, not just those after the start name.
  PutU16(record + kOffsetTotalEntries, static_cast<std::uint16_t>(stations.size()));
  if (next < stations.size()) WriteEntry(record, stations[next]);
  SetReturnCodes(record, 0, 0);
}

void FakeEntry(unsigned char *record, std::uint32_t length) {
  // Comes first because it throws when the call is to expire; such a call is then not recorded.
  FakeWatchdogSeesNodeCall();
  FakeCall call{};
  call.operationCode = GetU16(record);
  call.length = length;
  // Copied before the answer is written into the same record.
  call.record.assign(record, record + length);
  if (call.operationCode == kQueryLinkStations && length >= kQueryRecordLength) {
    call.listOptions = record[kOffsetListOptions];
    call.startName.assign(reinterpret_cast<char *>(record + kOffsetStartName), 8);
    call.bufferSize = GetU32(record + kOffsetBufferSize);
    call.entriesWanted = GetU16(record + kOffsetEntriesWanted);
  }
  const std::size_t index = g_fakeNode.calls.size();
  g_fakeNode.calls.push_back(call);

  // An injection wins even over a node that is not running, and it leaves the stations unchanged.
  for (const auto &injection : g_fakeNode.injections) {
    if (injection.call == index) {
      SetReturnCodes(record, injection.primary, injection.secondary);
      if (g_fakeNode.afterCall) g_fakeNode.afterCall(index, record);
      return;
    }
  }
  if (!g_fakeNode.running) {
    SetReturnCodes(record, kPrimaryNotRunning, 0);
  } else if (call.operationCode == kQueryLinkStations) {
    AnswerQuery(record);
  } else if (call.operationCode == kStartLinkStation) {
    const std::string name(reinterpret_cast<char *>(record + kOffsetStationName), 8);
    for (auto &station : g_fakeNode.stations)
      if (PaddedName(station.name) == name) station.stationState = kStationActive;
    SetReturnCodes(record, 0, 0);
  }
  // An operation code that neither branch handles reaches this point with its record untouched.
  if (g_fakeNode.afterCall) g_fakeNode.afterCall(index, record);
}

}  // namespace

// "A" becomes A and seven blanks; a longer name is cut to 8 bytes.
std::string PaddedName(const std::string &name) {
  std::string padded = name.substr(0, 8);
  padded.resize(8, ' ');
  return padded;
}

void SetFakeStation(const std::string &name, std::uint8_t stationState) {
  for (auto &station : g_fakeNode.stations)
    if (station.name == name) station.stationState = stationState;
}

// Discards stations, injections and recorded calls, so script the node after this.
void InstallFakeNode() {
  g_fakeNode = FakeNode();
  g_nodeEntry = FakeEntry;
}

void RemoveFakeNode() {
  g_nodeEntry = nullptr;
}
