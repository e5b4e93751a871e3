// Reports to the Windows Event Log.
#include <windows.h>

#include "platform/win32/win32_platform.h"
#include "windows_shared/system_text.h"

namespace {

// The source opened last, kept open: one source serves a whole run.
std::string g_sourceName;
HANDLE g_source = nullptr;

}  // namespace

WORD EventLogEntryType(int type) {
  switch (type) {
    case 1:
      return EVENTLOG_WARNING_TYPE;
    case 2:
      return EVENTLOG_ERROR_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

HANDLE EventSourceHandle(const char *source, std::string *reason) {
  if (g_source != nullptr && g_sourceName == source) return g_source;
  if (g_source != nullptr) DeregisterEventSource(g_source);
  g_sourceName = source;
  g_source = RegisterEventSourceW(nullptr, WideFromUtf8(g_sourceName).c_str());
  if (g_source == nullptr) *reason = SystemMessage(GetLastError());
  return g_source;
}

bool ReportToEventLogWin32(const char *source, std::uint16_t id, int type,
                           const char *const *strings, int count, std::string *reason) {
  const HANDLE handle = EventSourceHandle(source, reason);
  if (handle == nullptr) return false;
  // The strings are text as TETHRA prints it: the ANSI code page.
  std::wstring wide[2];
  const wchar_t *list[2] = {L"", L""};
  if (count > 2) count = 2;
  for (int k = 0; k < count; ++k) {
    wide[k] = WideFromAnsi(strings[k]);
    list[k] = wide[k].c_str();
  }
  if (!ReportEventW(handle, EventLogEntryType(type), 0, id, nullptr, static_cast<WORD>(count), 0,
                    list, nullptr)) {
    *reason = SystemMessage(GetLastError());
    return false;
  }
  return true;
}
