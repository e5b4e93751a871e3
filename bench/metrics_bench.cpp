// The metrics file: one write (the file formatted and put in place on this
// machine's file system) beside one whole check through the simulated node
// (query, check, list freed), which the write must not come near.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "bench_support.h"
#include "metrics/metrics_file.h"
#include "monitor/link_metrics.h"
#include "monitor/normal_mode.h"
#include "monitor/watched_links.h"
#include "node/link_query.h"

// Every allocation of the benchmark program is counted, so that a write can
// show that it allocates nothing once its room is made.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void *operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void *block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

// These replace the library's, so the blocks they free came from the new
// above; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *block) noexcept {
  std::free(block);
}

void operator delete(void *block, std::size_t) noexcept {
  std::free(block);
}
#pragma GCC diagnostic pop

namespace {

constexpr int kNoChannel = -1;

// The metrics file in a folder of its own, removed again at the end.
class MetricsFolder {
 public:
  MetricsFolder()
      : folder_(std::filesystem::temp_directory_path() /
                ("tethra-bench-metrics-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
    ::setenv("TETHRA_METRICS_FILE", (folder_ / "tethra.prom").c_str(), 1);
    StartLinkMetrics();
  }
  ~MetricsFolder() {
    ::unsetenv("TETHRA_METRICS_FILE");
    StartLinkMetrics();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
};

void MeasureMetricsWrite(benchmark::State &state) {
  MetricsFolder folder;
  WatchSpreadLinks(state.range(0), state.range(1));
  LinkRecord *list = MakeRecordList(state.range(1));
  WriteLinkMetrics(list, -1);  // the first write makes the room
  const std::uint64_t allocationsBefore = g_allocations.load();
  for (auto _ : state) WriteLinkMetrics(list, -1);
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - allocationsBefore),
                         benchmark::Counter::kAvgIterations);
  FreeLinkList(list);
  ResetWatchedLinks();
}

// The watched table holds 512 links at most; a node lists up to 65,535.
BENCHMARK(MeasureMetricsWrite)
    ->Name("MetricsWrite")
    ->ArgNames({"entries", "records"})
    ->Args({1, 1})
    ->Args({512, 512})
    ->Args({512, 65535})
    ->Unit(benchmark::kMicrosecond);

// A whole check of 512 watched links among `stations` (all of them when
// fewer), through the simulated node, with the metrics file off or on
// (`metrics`).
void MeasureCheckThroughSimulatedNode(benchmark::State &state) {
  UseSimulatedNode(state.range(0));
  WatchSpreadLinks(state.range(0) < 512 ? state.range(0) : 512, state.range(0));
  AllocateQueryStorage();
  {
    MetricsFolder folder;
    if (state.range(1) == 0) {
      ::unsetenv("TETHRA_METRICS_FILE");
      StartLinkMetrics();
    }
    for (auto _ : state) {
      LinkRecord *list = QueryLinks();
      if (list == nullptr) state.SkipWithError("the query failed");
      CheckWatchedLinks(list, kNoChannel);
      WriteLinkMetrics(list, -1);
      FreeLinkList(list);
    }
  }
  ReleaseQueryStorage();
  ResetWatchedLinks();
}

BENCHMARK(MeasureCheckThroughSimulatedNode)
    ->Name("CheckThroughVantrelSim")
    ->ArgNames({"stations", "metrics"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({512, 0})
    ->Args({512, 1})
    ->Args({65535, 0})
    ->Args({65535, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
