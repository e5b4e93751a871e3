// The checks of one monitoring turn on a list in hand, at steady state (every
// link active, nothing to report): the normal-mode check through its index
// beside the plain nested loop, and the ordered-mode check.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_support.h"
#include "monitor/normal_mode.h"
#include "monitor/ordered_mode.h"
#include "monitor/watched_links.h"

namespace {

// No request goes out at steady state; the channel is never written.
constexpr int kNoChannel = -1;

template <void (*Check)(const LinkRecord *, int)>
void MeasureCheck(benchmark::State &state) {
  WatchSpreadLinks(state.range(0), state.range(1));
  LinkRecord *list = MakeRecordList(state.range(1));
  for (auto _ : state) Check(list, kNoChannel);
  FreeLinkList(list);
  ResetWatchedLinks();
}

void ApplyEntriesAndRecords(benchmark::internal::Benchmark *benchmark) {
  benchmark->ArgNames({"entries", "records"});
  for (const std::int64_t entries : {1, 512})
    for (const std::int64_t records : {64, 65535}) benchmark->Args({entries, records});
}

BENCHMARK(MeasureCheck<CheckWatchedLinks>)
    ->Name("CheckWatchedLinks")
    ->Apply(ApplyEntriesAndRecords)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(MeasureCheck<CheckWatchedLinksPairwise>)
    ->Name("CheckWatchedLinksPairwise")
    ->Apply(ApplyEntriesAndRecords)
    ->Unit(benchmark::kMicrosecond);

void MeasureCheckOrderedLink(benchmark::State &state) {
  // The current link is station 1, the last record of the list: the check
  // walks the whole list to find it.
  WatchSpreadLinks(512, state.range(0));
  LinkRecord *list = MakeRecordList(state.range(0));
  g_currentIndex = 0;
  g_orderedPhase = 0;
  for (auto _ : state) CheckOrderedLink(list, kNoChannel);
  FreeLinkList(list);
  ResetWatchedLinks();
  ResetOrderedMode();
}

BENCHMARK(MeasureCheckOrderedLink)
    ->Name("CheckOrderedLink")
    ->ArgName("records")
    ->Arg(64)
    ->Arg(65535)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
