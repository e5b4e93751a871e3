/*
 * Converts text between UTF-16 and a code page, and wraps the Windows calls that hand out text of
 * unknown length: system messages, environment variables and the program's path. The calls are
 * made in their UTF-16 form, and the ANSI message is converted from the wide one. Failure shows as
 * an empty result, except for a message, which falls back to a fixed text.
 */
#include "windows_shared/system_text.h"

#include <windows.h>

namespace {

// Converts in two calls, the first to measure and the second to fill. The length is passed
// explicitly, so no terminator is counted and embedded nulls are kept.
std::wstring ToWide(const std::string &text, UINT codePage) {
  // The system call treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string FromWide(const std::wstring &wide, UINT codePage) {
  if (wide.empty()) return std::string();
  // The two last arguments must be null for UTF-8; for the ANSI code page null selects the
  // system's default character.
  const int length = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                      nullptr, nullptr);
  return text;
}

}  // namespace

std::wstring WideFromAnsi(const std::string &text) {
  return ToWide(text, CP_ACP);
}

std::wstring WideFromUtf8(const std::string &text) {
  return ToWide(text, CP_UTF8);
}

std::string AnsiFromWide(const std::wstring &wide) {
  return FromWide(wide, CP_ACP);
}

std::string Utf8FromWide(const std::wstring &wide) {
  return FromWide(wide, CP_UTF8);
}

std::string SystemMessage(unsigned long error) {
  return AnsiFromWide(SystemMessageWide(error));
}

std::wstring SystemMessageWide(unsigned long error) {
  wchar_t *text = nullptr;
  // With ALLOCATE_BUFFER the system stores its own buffer's address in `text`, hence the cast;
  // LocalFree releases it. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments
  // are given for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::wstring message = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
  LocalFree(text);
  for (wchar_t &c : message)
    if (c == L'\r' || c == L'\n') c = L' ';
  while (!message.empty() && message.back() == L' ') message.pop_back();
  if (message.empty()) message = L"unknown error";
  return message + L" (error " + std::to_wstring(error) + L")";
}

std::wstring ReadEnvironmentWide(const wchar_t *name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  // The size includes the terminator: 0 means unset, 1 means set but empty.
  if (needed <= 1) return std::wstring();
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
  // On success the length excludes the terminator. A value that grew between the two calls gives a
  // length of `needed` or more and is treated as unset.
  if (length == 0 || length >= needed) return std::wstring();
  value.resize(length);
  return value;
}

std::vector<std::wstring> OwnEnvironment() {
  std::vector<std::wstring> entries;
  wchar_t *strings = GetEnvironmentStringsW();
  if (strings == nullptr) return entries;
  // The block is a run of terminated strings closed by an empty one; the + 1 steps over a
  // terminator.
  for (const wchar_t *entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1)
    entries.emplace_back(entry);
  FreeEnvironmentStringsW(strings);
  return entries;
}

std::wstring OwnModulePath() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    // A path cut short fills the whole buffer, so a smaller length proves that it fitted.
    // Otherwise the buffer doubles: 260, 520, 1040 characters.
    if (length < path.size()) return std::wstring(path.data(), length);
    path.resize(path.size() * 2);
  }
}
