#include "monitor/monitor_cycle.h"

#include "channel/restarter_reports.h"
#include "common/settings.h"
#include "events/events.h"
#include "monitor/link_metrics.h"
#include "monitor/normal_mode.h"
#include "monitor/ordered_mode.h"
#include "platform/platform.h"

namespace {

void WriteCurrentMetrics(const LinkRecord *list) {
  WriteLinkMetrics(list, g_settings.orderedMode ? g_currentIndex : -1);
}

}  // namespace

LinkRecord *RunMonitorTurn(LinkRecord *list, int writeEnd) {
  SleepSeconds(g_settings.checkInterval);
  // Reaps a restarter that has ended, whether or not a request is due; the
  // next request then finds it gone.
  g_platform.RestarterHasEnded();
  FreeLinkList(list);
  // A monitor that nobody reads any more ends, whether or not it has a line
  // to print this check; the list is freed by then.
  g_platform.EndIfOutputGone();
  const std::int64_t queryStart = g_platform.NowMilliseconds();
  list = QueryLinks();
  CountQuery(list != nullptr, g_platform.NowMilliseconds() - queryStart);
  if (list == nullptr) {
    PrintEventLine(kEventExiting, nullptr, "ERROR: The Query command failed, TETHRA is exiting.");
    EndProcess(1);
  }
  // What the restarter reported since the last check; read at every check,
  // so that its pipe never fills.
  TakeRestarterReports(CountRefusedRestart);
  if (g_settings.orderedMode)
    CheckOrderedLink(list, writeEnd);
  else
    CheckWatchedLinks(list, writeEnd);
  CountCheck();
  WriteCurrentMetrics(list);
  return list;
}

void RunMonitorCycle(LinkRecord *list, int writeEnd) {
  WriteCurrentMetrics(list);
  for (;;) list = RunMonitorTurn(list, writeEnd);
}
