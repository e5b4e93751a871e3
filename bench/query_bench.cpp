// The link-station query: a whole query against an in-memory node, one
// WinVTL call of the simulated node, and a whole query through it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "common/byte_order.h"
#include "node/link_query.h"
#include "node/node_call.h"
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

// The same query with the bound on node calls at `bound` seconds (0: off):
// the pair shows what the watchdog costs a query.
void MeasureQueryLinksWithBound(benchmark::State &state) {
  SetNodeTimeout(static_cast<std::int32_t>(state.range(1)));
  UseInMemoryNode(state.range(0));
  MeasureQuery(state);
  SetNodeTimeout(kDefaultNodeTimeout);
}

BENCHMARK(MeasureQueryLinksWithBound)
    ->Name("QueryLinks")
    ->ArgNames({"stations", "bound"})
    ->Args({4096, kDefaultNodeTimeout})
    ->Args({4096, 0})
    ->Args({65535, kDefaultNodeTimeout})
    ->Args({65535, 0})
    ->Unit(benchmark::kMicrosecond);

void AnswerNothing(unsigned char *, std::uint32_t) {}

// One node call that returns at once, armed and disarmed (bound 120 s) or
// not (bound 0): the watchdog's own cost per call.
void MeasureNodeCall(benchmark::State &state) {
  SetNodeTimeout(static_cast<std::int32_t>(state.range(0)));
  g_nodeEntry = AnswerNothing;
  unsigned char record[kQueryRecordLength] = {};
  for (auto _ : state) {
    CallNode(record, kQueryRecordLength);
    benchmark::DoNotOptimize(record);
  }
  g_nodeEntry = WinVTL;
  SetNodeTimeout(kDefaultNodeTimeout);
}

BENCHMARK(MeasureNodeCall)->Name("NodeCall")->ArgName("bound")->Arg(kDefaultNodeTimeout)->Arg(0);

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
