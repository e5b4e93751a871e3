// The node's management entry point, and the seam through which the program
// calls it.
#pragma once

#include <cstdint>

// Carries out one verb synchronously: `record` is a verb record of `length`
// bytes; the node writes its return codes and answer fields into the record
// (and, for a query, one entry into the data buffer that the record names).
// Provided by the node management library, or by vantrel-sim's stand-in.
extern "C" void WinVTL(unsigned char *record, std::uint32_t length);

using NodeEntry = void (*)(unsigned char *record, std::uint32_t length);

// Every verb the program issues goes through this pointer; it starts as
// WinVTL, and unit tests point it at a scripted fake node.
extern NodeEntry g_nodeEntry;
