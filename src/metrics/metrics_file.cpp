#include "metrics/metrics_file.h"

#include <cstdio>

#include "platform/platform.h"

namespace {

std::string g_path;
std::string g_temporaryPath;
bool g_failing = false;
std::string g_reason;

}  // namespace

void LoadMetricsFile() {
  SetMetricsFile(ReadEnvironmentText("TETHRA_METRICS_FILE").c_str());
}

void SetMetricsFile(const char *path) {
  g_path = path != nullptr ? path : "";
  g_temporaryPath.clear();
  if (!g_path.empty())
    g_temporaryPath = g_path + "." + std::to_string(g_platform.ProcessId()) + ".tmp";
  g_failing = false;
}

bool MetricsFileWanted() {
  return !g_path.empty();
}

void WriteMetricsFile(const std::string &text) {
  if (g_path.empty()) return;
  if (!g_platform.ReplaceFile(g_path.c_str(), g_temporaryPath.c_str(), text.data(), text.size(),
                              &g_reason)) {
    if (!g_failing)
      std::fprintf(stderr, "TETHRA cannot write the metrics file %s: %s\n", g_path.c_str(),
                   g_reason.c_str());
    g_failing = true;
    return;
  }
  if (g_failing) std::fprintf(stderr, "TETHRA writes the metrics file %s again\n", g_path.c_str());
  g_failing = false;
}
