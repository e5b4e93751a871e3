/*
 * Keeps the path of one metrics file and replaces that file's contents on request. Setting the
 * path, directly or from the environment, derives the two paths beside it and clears both flags.
 * Each write then takes the lock before it replaces the file, and the flags carry the outcome from
 * one write to the next so that a lasting condition is not reported at every check.
 */
#include "metrics/metrics_file.h"

#include <cstdio>

#include "platform/platform.h"

namespace {

std::string g_path;
std::string g_temporaryPath;
std::string g_lockPath;
bool g_failing = false;
// Another TETHRA held the file's lock at the last write tried.
bool g_heldByAnother = false;
std::string g_reason;

// Takes the file's lock, or tells why not; true when this process may write.
bool HoldLock() {
  const int lock = g_platform.HoldFileLock(g_lockPath.c_str(), &g_reason);
  if (lock == kLockTaken) {
    if (!g_heldByAnother)
      std::fprintf(stderr, "TETHRA does not write the metrics file %s: another TETHRA writes it\n",
                   g_path.c_str());
    g_heldByAnother = true;
    return false;
  }
  // A lock held at the first try passes silently; only the change from another holder to this
  // process is told.
  if (lock == kLockHeld && g_heldByAnother) {
    std::fprintf(stderr, "TETHRA writes the metrics file %s now: the other TETHRA has ended\n",
                 g_path.c_str());
    g_heldByAnother = false;
  }
  return lock == kLockHeld;
}

}  // namespace

void LoadMetricsFile() {
  SetMetricsFile(ReadEnvironmentText("TETHRA_METRICS_FILE").c_str());
}

void SetMetricsFile(const char *path) {
  g_path = path != nullptr ? path : "";
  g_temporaryPath.clear();
  g_lockPath.clear();
  if (!g_path.empty()) {
    g_temporaryPath = g_path + ".tmp";
    g_lockPath = g_path + ".lock";
  }
  // The flags belong to the path: cleared here, they let the first failure on a new path be
  // reported even when the old path was already failing.
  g_failing = false;
  g_heldByAnother = false;
}

bool MetricsFileWanted() {
  return !g_path.empty();
}

void WriteMetricsFile(const std::string &text) {
  if (g_path.empty()) return;
  if (!HoldLock()) {
    if (g_heldByAnother) return;
    // The lock file cannot be made: told as a write that failed.
    if (!g_failing)
      std::fprintf(stderr, "TETHRA cannot write the metrics file %s: %s\n", g_path.c_str(),
                   g_reason.c_str());
    g_failing = true;
    return;
  }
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
