// What the benchmarks share: station names, link lists built as the query
// builds them, an in-memory node behind the node entry point, simulated nodes
// of many stations, and main().
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "node/link_query.h"

// Runs a benchmark over the station counts of the query benchmarks: 1, 64,
// 4,096 and 65,535 (the most a node reports).
void ApplyStationCounts(benchmark::internal::Benchmark *benchmark);

// The name of station `number` (from 1): "S" and five digits, as typed.
std::string StationNameOf(std::int64_t number);

// A link list of `count` records, each its own allocation as QueryLinks makes
// them, in list order from station `count` down to station 1; every link
// active.
LinkRecord *MakeRecordList(std::int64_t count);

// Watches `entries` links spread evenly over stations 1 to `records`, or
// stations 1 to `entries` when there are more entries than records (those
// beyond the list are simply not found); every entry last seen active.
void WatchSpreadLinks(std::int64_t entries, std::int64_t records);

// Points the node entry at an in-memory node of `count` active stations that
// answers as a sound node does and records nothing.
void UseInMemoryNode(std::int64_t count);

// Points VANTREL_SIM_NODE at a simulated node of `count` active stations, in
// a folder of its own made once per count, and the node entry at WinVTL; the
// node is read by one call before this returns.
void UseSimulatedNode(std::int64_t count);

// Removes the folders of the simulated nodes made so far; main() calls it
// once the benchmarks have run.
void RemoveSimulatedNodes();
