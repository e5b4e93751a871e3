#include "node/node_entry.h"

NodeEntry g_nodeEntry = WinVTL;
