#include "channel/restarter_reports.h"

#include <cstring>
#include <string>

#include "common/link_name.h"
#include "platform/platform.h"

namespace {

int g_readEnd = -1;
int g_writeEnd = -1;  // the monitor's copy until the restarter holds it; the restarter's
// A report that came in part, until the rest of it comes.
char g_partial[kLinkNameLength];
std::size_t g_partialLength = 0;

int ParseDescriptor(const std::string &text) {
  if (text.empty() || text.size() > 9) return -1;
  int value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return -1;
    value = value * 10 + (digit - '0');
  }
  return value;
}

}  // namespace

int OpenRestarterReports() {
  if (!g_platform.OpenReports(&g_readEnd, &g_writeEnd)) {
    g_readEnd = -1;
    g_writeEnd = -1;
  }
  return g_writeEnd;
}

void CloseRestarterReportEnd() {
  if (g_writeEnd >= 0) g_platform.CloseChannel(g_writeEnd);
  g_writeEnd = -1;
}

void TakeRestarterReportEnd() {
  const int end = ParseDescriptor(ReadEnvironmentText(kRestarterReportsVariable));
  RemoveEnvironmentVariable(kRestarterReportsVariable);
  // The standard descriptors are never the report end: a number that names
  // one, or nothing open, came from somewhere else.
  if (end <= 2 || !g_platform.IsOpenDescriptor(end)) return;
  g_writeEnd = end;
  g_platform.KeepFromCommands(end);
}

void ReportRefusedStartToMonitor(const char *name) {
  if (g_writeEnd < 0) return;
  // A full pipe, or a monitor that has gone, loses the report: the refusal
  // is still on standard error and in its event.
  (void)g_platform.WriteChannel(g_writeEnd, name, kLinkNameLength);
}

void TakeRestarterReports(void (*each)(const char *name)) {
  if (g_readEnd < 0) return;
  char bytes[64 * kLinkNameLength];
  for (;;) {
    const long got = g_platform.ReadReports(g_readEnd, bytes, sizeof bytes);
    if (got <= 0) return;
    for (long at = 0; at < got; ++at) {
      g_partial[g_partialLength++] = bytes[at];
      if (g_partialLength < kLinkNameLength) continue;
      each(g_partial);
      g_partialLength = 0;
    }
  }
}

void ForgetRestarterReports() {
  g_readEnd = -1;
  g_writeEnd = -1;
  g_partialLength = 0;
}
