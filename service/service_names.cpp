#include "service_names.h"

#include <cstdio>
#include <vector>

#include "windows_shared/system_text.h"

std::string SystemReason(DWORD error) {
  return Utf8FromWide(SystemMessageWide(error));
}

namespace {

void PrintLine(bool failure, const std::string &line) {
  std::fprintf(failure ? stderr : stdout, "%s\n", AnsiFromWide(WideFromUtf8(line)).c_str());
}

LineSink g_lineSink = PrintLine;

}  // namespace

void SetLineSink(LineSink sink) {
  g_lineSink = sink != nullptr ? sink : PrintLine;
}

void SayLine(bool failure, const std::string &line) {
  g_lineSink(failure, line);
}

int Fail(const std::string &line) {
  SayLine(true, "tethra-service: " + line);
  return 1;
}

int FailWithError(const std::string &what, DWORD error) {
  std::string line = what + ": " + SystemReason(error);
  if (error == ERROR_ACCESS_DENIED) line += " (run it as an administrator)";
  return Fail(line);
}

std::wstring ExpandVariables(const std::wstring &text) {
  std::vector<wchar_t> expanded(32768);
  const DWORD length =
      ExpandEnvironmentStringsW(text.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
  // The length counts the terminating null, so one equal to the buffer's size still fits; 0 means
  // failure.
  return length > 0 && length <= expanded.size() ? std::wstring(expanded.data()) : text;
}

std::wstring FolderOf(const std::wstring &path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return L".";
  if (slash == 2 && path[1] == L':') return path.substr(0, 3);
  return path.substr(0, slash);
}
