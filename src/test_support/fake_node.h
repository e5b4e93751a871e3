// A scripted fake node behind the node entry point, for unit tests: it holds
// stations in report order, answers QueryLinkStations as a sound node does,
// records every call, and lets a test inject return codes or tamper with any
// call's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct FakeStation {
  std::string name;           // up to 8 bytes; padded with blanks
  std::uint8_t stationState;  // the node's code: 1 active, 2 pending activation, ...
  std::uint8_t preferred = 0;
};

struct FakeCall {
  std::uint16_t operationCode;
  std::uint32_t length;
  std::uint8_t listOptions;           // queries only
  std::string startName;              // queries: the 8 start-name bytes
  std::uint32_t bufferSize;           // queries only
  std::uint16_t entriesWanted;        // queries only
  std::vector<unsigned char> record;  // the record as it came in
};

struct FakeNode {
  std::vector<FakeStation> stations;
  std::vector<FakeCall> calls;
  bool running = true;
  std::uint32_t entrySize = 412;  // the total size needed it reports
  // Return codes for the call with this index (0 = the first call), in place
  // of its answer.
  struct Injection {
    std::size_t call;
    std::uint16_t primary;
    std::uint32_t secondary;
  };
  std::vector<Injection> injections;
  // Runs after the node has answered a call, to tamper with the answer.
  std::function<void(std::size_t call, unsigned char *record)> afterCall;
};

extern FakeNode g_fakeNode;

// Resets g_fakeNode and points the node entry at it.
void InstallFakeNode();

// The stations' 8-byte names, padded; a helper for expectations.
std::string PaddedName(const std::string &name);

// Sets the station state code of a station by name.
void SetFakeStation(const std::string &name, std::uint8_t stationState);

// Leaves the program with no node entry, as before the node library is loaded.
void RemoveFakeNode();
