// The link-station query: a whole query against an in-memory node, one
// WinVTL call of the simulated node, and a whole query through it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "common/byte_order.h"
#include "node/link_query.h"
#include "node/node_entry.h"
#include "node/verb_records.h"
#include "node_verbs.h"

namespace {

void MeasureQuery(benchmark::State &state) {
  AllocateQueryStorage();
  for (auto _ : state) {
    LinkRecord *list = QueryLinks();
    if (list == nullptr) state.SkipWithError("the query failed");
    benchmark::DoNotOptimize(list);
    FreeLinkList(list);
  }
  ReleaseQueryStorage();
  g_nodeEntry = WinVTL;
}

void MeasureQueryLinks(benchmark::State &state) {
  UseInMemoryNode(state.range(0));
  MeasureQuery(state);
}

BENCHMARK(MeasureQueryLinks)
    ->Name("QueryLinks")
    ->ArgName("stations")
    ->Apply(ApplyStationCounts)
    ->Unit(benchmark::kMicrosecond);

void MeasureWinVTL(benchmark::State &state) {
  // A follow-up call of a query: the station after the one in the middle.
  UseSimulatedNode(state.range(0));
  unsigned char buffer[kEntryLength] = {};
  unsigned char record[kQueryRecordLength] = {};
  PutU16(record + kOffsetOperationCode, kQueryLinkStations);
  PutU16(record + kOffsetEntriesWanted, 1);
  record[kOffsetListOptions] = kListAfterStartName;
  PutU32(record + kOffsetBufferSize, kEntryLength);
  StoreBufferAddress(record, buffer);
  std::string start = StationNameOf((state.range(0) + 1) / 2);
  start.resize(8, ' ');
  std::memcpy(record + kOffsetStartName, start.data(), 8);
  for (auto _ : state) {
    WinVTL(record, kQueryRecordLength);
    if (GetU16(record + kOffsetPrimaryRc) != kPrimaryOk) state.SkipWithError("the call failed");
  }
  g_nodeEntry = WinVTL;
}

BENCHMARK(MeasureWinVTL)
    ->Name("WinVTL")
    ->ArgName("stations")
    ->Apply(ApplyStationCounts)
    ->Unit(benchmark::kMicrosecond);

void MeasureQueryThroughSimulatedNode(benchmark::State &state) {
  UseSimulatedNode(state.range(0));
  MeasureQuery(state);
}

BENCHMARK(MeasureQueryThroughSimulatedNode)
    ->Name("QueryLinksThroughVantrelSim")
    ->ArgName("stations")
    ->Apply(ApplyStationCounts)
    ->Unit(benchmark::kMillisecond);

}  // namespace
