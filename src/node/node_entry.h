// The node's management entry point, and the seam through which the program
// calls it.
#pragma once

#include "platform/platform.h"

// Carries out one verb synchronously: `record` is a verb record of `length`
// bytes; the node writes its return codes and answer fields into the record
// (and, for a query, one entry into the data buffer that the record names).
using NodeEntry = NodeCall;

// Every verb the program issues goes through this pointer. LoadNodeEntry
// points it at the node management library's entry point WinVTL; unit tests
// point it at a scripted fake node. Null until then.
extern NodeEntry g_nodeEntry;

// Loads the node management library and points g_nodeEntry at its entry
// point; `programPath` is argument 0 (see LoadNodeLibrary). When the library
// or the entry point cannot be found, prints one line that names the library
// and the system's reason, and returns false.
bool LoadNodeEntry(const char *programPath);
