// The monitoring cycle: a query every check interval and the check of the
// mode in use.
#pragma once

#include "node/link_query.h"

// One turn of the cycle: sleeps the check interval, frees `list`, queries
// again and checks the new list, which it returns. Ends the monitor with
// status 1 when the query fails.
LinkRecord *RunMonitorTurn(LinkRecord *list, int writeEnd);

// Runs turns for ever, starting with the first query's list. Never returns.
[[noreturn]] void RunMonitorCycle(LinkRecord *list, int writeEnd);
