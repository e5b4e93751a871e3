/*
 * Points g_nodeEntry at the node library's entry point through g_platform, and reports a failed
 * load on standard output, not standard error.
 */
#include "node/node_entry.h"

#include <cstdio>

NodeEntry g_nodeEntry = nullptr;

bool LoadNodeEntry(const char *programPath) {
  NodeLibraryFailure failure;
  if (g_platform.LoadNodeLibrary(programPath, &g_nodeEntry, &failure)) return true;
  // Only a failed load reaches here, so `failure` is never read after a success.
  if (failure.entryMissing)
    std::printf("TETHRA could not find the entry point WinVTL in the node library %s: %s\n",
                failure.library.c_str(), failure.reason.c_str());
  else
    std::printf("TETHRA could not load the node library %s: %s\n", failure.library.c_str(),
                failure.reason.c_str());
  return false;
}
