#include "startup/entry.h"

#include <cstdio>
#include <cstring>

#include "channel/restart_channel.h"
#include "channel/restarter_reports.h"
#include "channel/time_stamp.h"
#include "common/byte_order.h"
#include "common/settings.h"
#include "common/version.h"
#include "events/event_log.h"
#include "events/events.h"
#include "monitor/link_metrics.h"
#include "monitor/monitor_cycle.h"
#include "monitor/watched_links.h"
#include "node/link_query.h"
#include "node/node_call.h"
#include "node/node_entry.h"
#include "platform/platform.h"
#include "restarter/restarter.h"
#include "startup/command_line.h"

int ParseDescriptorNumber(const char *text) {
  if (text == nullptr || *text == '\0') return -1;
  long long value = 0;
  for (const char *at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return -1;
    value = value * 10 + (*at - '0');
    if (value > 0x7FFFFFFF) return -1;
  }
  return static_cast<int>(value);
}

void RunRestarterRole(const char *programPath, const char *descriptorText) {
  const int readEnd = ParseDescriptorNumber(descriptorText);
  if (readEnd < 0 || !g_platform.IsOpenDescriptor(readEnd)) {
    std::printf("TETHRA's restarter was not given a usable descriptor number\n");
    EndProcess(1);
  }
  // A channel that ends before the go-ahead is whole means the monitor has
  // gone: nothing to do, nothing to say.
  unsigned char word[4];
  if (!ReadChannelExactly(readEnd, word, sizeof word)) EndProcess(0);
  const std::int32_t startWord = GetI32(word);
  if (startWord != 0) EndProcess(startWord);
  unsigned char wait[8];
  if (!ReadChannelExactly(readEnd, wait, sizeof wait)) EndProcess(0);
  // The monitor could load the node library, or it would not have sent the
  // go-ahead. If this process cannot, it says so and ends; the monitor then
  // ends at its next restart request, as with any restarter that has gone.
  if (!LoadNodeEntry(programPath)) EndProcess(1);
  // The monitor checked the bound before its go-ahead; this process reads
  // the same environment.
  if (!LoadNodeTimeout()) EndProcess(1);
  StartNodeCallWatch();
  g_platform.HoldChannelReadEnd(readEnd);
  TakeRestarterReportEnd();
  // A refused start is an event of the run, named by the monitor's id.
  LoadEventCommand();
  LoadEventLog();
  SetEventProcessId(g_platform.ParentProcessId());
  RunRestarter(readEnd, GetF64(wait));
}

void RunMonitor(const char *programPath, int count, char *const *arguments, int writeEnd) {
  std::printf("\nTETHRA %s\n\n", kProgramVersion);
  std::printf("Starting at %s\n", TimeStampText());
  AllocateQueryStorage();
  LoadEventCommand();
  LoadEventLog();
  StartLinkMetrics();
  ParseCommandLine(count, arguments, writeEnd);
  // After the command line, so that help and usage errors need neither a
  // good bound nor a node library; before the go-ahead, so that the
  // restarter ends with us.
  if (!LoadNodeTimeout()) {
    SendStartWord(writeEnd, 1);
    EndProcess(1);
  }
  StartNodeCallWatch();
  if (!LoadNodeEntry(programPath)) {
    SendStartWord(writeEnd, 1);
    EndProcess(1);
  }
  SendGoAhead(writeEnd, g_settings.restartWait);
  WriteMetricsBeforeTheFirstQuery();
  LinkRecord *list = QueryLinksWithRetries(CountFirstQueryAttempt);
  SelectWatchedLinks(list);
  RunMonitorCycle(list, writeEnd);
}

int TethraMain(int argc, char **argv) {
  g_platform.SetUpSignals();
  // Started with standard input, output or error closed, the channel would
  // take its number, and the banner would go to the restarter.
  g_platform.OpenMissingStandardDescriptors();
  // Unbuffered before the first byte goes out, so that every message shows
  // at once, in both processes.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);

  const char *programPath = argc > 0 && argv[0] != nullptr ? argv[0] : "tethra";
  if (argc >= 2 && std::strcmp(argv[1], kRestarterMarker) == 0)
    RunRestarterRole(programPath, argc >= 3 ? argv[2] : nullptr);

  int readEnd;
  int writeEnd;
  if (!g_platform.OpenChannel(&readEnd, &writeEnd)) {
    std::printf("TETHRA could not allocate memory to open pipes");
    EndProcess(1);
  }
  const int reportEnd = OpenRestarterReports();
  const bool started = g_platform.StartRestarter(programPath, kRestarterMarker, readEnd, reportEnd);
  // Only the restarter holds the report end: its reports stop once it ends.
  CloseRestarterReportEnd();
  if (started) {
    g_restarterStarted = true;
    // The restarter holds the read end now. Without a copy here, a write
    // fails once the restarter has gone instead of waiting for ever on a
    // full channel.
    g_platform.CloseChannel(readEnd);
  } else {
    std::printf("TETHRA could not allocate memory to spawn another process");
  }
  RunMonitor(programPath, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, writeEnd);
}
