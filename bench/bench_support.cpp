/*
 * Puts a node behind g_nodeEntry for the benchmarks to query: either a table in memory answered by
 * AnswerFromMemory, or a simulated node built with the control tool and answered by WinVTL. Both
 * kinds are kept by station count, so asking again for a count only switches the globals over.
 * That choice is process-wide and holds until the next switch. Station names are built in one
 * place, so tables, link lists and watched entries agree byte for byte.
 */
#include "bench_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <vector>

#include "common/byte_order.h"
#include "control_tool.h"
#include "monitor/watched_links.h"
#include "node/node_entry.h"
#include "node/verb_records.h"
#include "node_verbs.h"

namespace {

// An in-memory node: names in report order, and where each name stands.
struct InMemoryNode {
  std::vector<std::string> names;
  std::unordered_map<std::string, std::size_t> positions;
};

// The in-memory nodes made so far, by station count: each is made once, so
// that every case of one count (the bound on and off, above all) queries the
// very same table in the same memory.
std::map<std::int64_t, InMemoryNode> g_inMemoryNodes;
// Points into g_inMemoryNodes; adding a count to a std::map moves no element, so it stays valid.
// It must be set before AnswerFromMemory runs.
const InMemoryNode *g_inMemoryNode = nullptr;

void AnswerFromMemory(unsigned char *record, std::uint32_t) {
  const std::vector<std::string> &names = g_inMemoryNode->names;
  PutU16(record + kOffsetPrimaryRc, kPrimaryOk);
  PutU32(record + kOffsetSecondaryRc, 0);
  // The field has 16 bits: 65,535 names still fit, one more would be reported as 0.
  PutU16(record + kOffsetTotalEntries, static_cast<std::uint16_t>(names.size()));
  // A buffer size of zero asks only how much room is needed. One entry is the answer however many
  // stations there are, since each later call returns a single entry.
  if (GetU32(record + kOffsetBufferSize) == 0) {
    PutU32(record + kOffsetTotalSize, names.empty() ? 0 : kEntryLength);
    return;
  }
  std::size_t next = 0;
  // The start name is the last one the caller has seen: "S00001" stands at position 0, so
  // names[1], "S00002", is returned. A name outside the table makes at() throw.
  if (record[kOffsetListOptions] == kListAfterStartName) {
    const std::string start(reinterpret_cast<const char *>(record + kOffsetStartName), 8);
    next = g_inMemoryNode->positions.at(start) + 1;
  }
  // Past the last name, or with no names, the call still reports kPrimaryOk and leaves the buffer
  // untouched.
  if (next == names.size()) return;
  unsigned char *entry = LoadBufferAddress(record);
  PutU16(entry, static_cast<std::uint16_t>(kEntryLength));
  std::memcpy(entry + kEntryOffsetName, names[next].data(), 8);
  entry[kEntryOffsetState] = kStationActive;
  entry[kEntryOffsetPreferred] = 0;
}

// Pads to the node's 8 bytes: 1 gives "S00001" and two blanks. Numbers of more than seven digits
// would be cut and could collide.
std::string PaddedStationName(std::int64_t number) {
  std::string name = StationNameOf(number);
  name.resize(8, ' ');
  return name;
}

// The folders of the simulated nodes made so far, by station count.
std::map<std::int64_t, std::filesystem::path> g_simulatedNodes;

// Returns only on success, so callers need not check; a failure ends the program with status 1.
void RunTool(const std::vector<std::string> &args) {
  std::string out, err;
  if (vantrel::RunControlTool(args, &out, &err) != 0) {
    std::fprintf(stderr, "vantrel-sim %s: %s", args[0].c_str(), err.c_str());
    std::exit(1);
  }
}

}  // namespace

void ApplyStationCounts(benchmark::internal::Benchmark *benchmark) {
  for (const std::int64_t count : {1, 64, 4096, 65535}) benchmark->Arg(count);
}

std::string StationNameOf(std::int64_t number) {
  char name[24];  // room for any 64-bit number
  std::snprintf(name, sizeof name, "S%05lld", static_cast<long long>(number));
  return name;
}

LinkRecord *MakeRecordList(std::int64_t count) {
  LinkRecord *const head = NewLinkList(static_cast<std::uint32_t>(count));
  if (head == nullptr) std::abort();
  // The last station at the head, as a query lists them.
  std::int64_t number = count;
  for (LinkRecord *record = head; record != nullptr; record = record->next, --number) {
    std::memcpy(record->name, PaddedStationName(number).data(), kLinkNameLength);
    record->state = kLinkActive;
    record->preferred = 0;
  }
  return head;
}

void UseInMemoryNode(std::int64_t count) {
  auto found = g_inMemoryNodes.find(count);
  if (found == g_inMemoryNodes.end()) {
    found = g_inMemoryNodes.emplace(count, InMemoryNode()).first;
    InMemoryNode &node = found->second;
    for (std::int64_t number = 1; number <= count; ++number) {
      // The position is taken before the name is pushed, so station 1 gets 0 and matches its index
      // in names.
      node.positions[PaddedStationName(number)] = node.names.size();
      node.names.push_back(PaddedStationName(number));
    }
  }
  g_inMemoryNode = &found->second;
  g_nodeEntry = AnswerFromMemory;
}

void WatchSpreadLinks(std::int64_t entries, std::int64_t records) {
  ResetWatchedLinks();
  // Entries must be at least 1, as they divide here. With 512 entries and 65,535 records the step
  // is 127, and the last watched station is 1 + 511 * 127 = 64,898.
  const std::int64_t step = records >= entries ? records / entries : 1;
  for (std::int64_t i = 0; i < entries; ++i) {
    std::string name = StationNameOf(1 + i * step);
    name.resize(kLinkNameLength, ' ');
    AppendWatchedName(name.c_str());
    // The reset above emptied the table, so entry i is the one just appended.
    g_watched[i].lastState = kLinkActive;
  }
}

// The variable is set on every call, even for a count already made, because another count may have
// been chosen in between.
void UseSimulatedNode(std::int64_t count) {
  auto found = g_simulatedNodes.find(count);
  if (found == g_simulatedNodes.end()) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("tethra-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count));
    std::filesystem::create_directories(folder);
    found = g_simulatedNodes.emplace(count, folder).first;
    ::setenv("VANTREL_SIM_NODE", (folder / "node").c_str(), 1);
    RunTool({"start"});
    // All names go in one command; two stations give: define S00001 S00002 --state active.
    std::vector<std::string> define = {"define"};
    for (std::int64_t number = 1; number <= count; ++number)
      define.push_back(StationNameOf(number));
    define.insert(define.end(), {"--state", "active"});
    RunTool(define);
  }
  ::setenv("VANTREL_SIM_NODE", (found->second / "node").c_str(), 1);
  g_nodeEntry = WinVTL;
  // One call reads the node file, before any timing starts: the calls timed
  // are those of a process that holds the node already.
  unsigned char record[kQueryRecordLength] = {};
  // The buffer size stays zero, so no data buffer is needed for this call.
  PutU16(record + kOffsetOperationCode, kQueryLinkStations);
  PutU16(record + kOffsetEntriesWanted, 1);
  record[kOffsetListOptions] = kListFromFirst;
  WinVTL(record, kQueryRecordLength);
}

void RemoveSimulatedNodes() {
  vantrel::ForgetNodeFile();
  for (const auto &[count, folder] : g_simulatedNodes) {
    // With an error code, remove_all reports failure without throwing, so one stubborn folder does
    // not keep the others from being removed.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  g_simulatedNodes.clear();
}

int main(int argc, char **argv) {
  // Initialize takes the library's own flags out of argv; whatever is left is unrecognized and
  // ends the program before a node is made.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RemoveSimulatedNodes();
  return 0;
}
