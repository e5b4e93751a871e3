// Text as Windows holds it, for the Windows programs (tethra.exe and
// tethra-service.exe): conversions between UTF-16 and the ANSI code page or
// UTF-8, the system's message for an error code, environment variables and
// this program's own path. Windows only.
#pragma once

#include <string>
#include <vector>

// `text` in the ANSI code page, or in UTF-8, as UTF-16; empty when it
// cannot be converted.
std::wstring WideFromAnsi(const std::string &text);
std::wstring WideFromUtf8(const std::string &text);

// UTF-16 text in the ANSI code page (characters it lacks become its default
// character), or in UTF-8; empty when it cannot be converted.
std::string AnsiFromWide(const std::wstring &wide);
std::string Utf8FromWide(const std::wstring &wide);

// The system's text for an error code, on one line, with the code itself:
// "Access is denied. (error 5)"; in the ANSI code page, or as UTF-16.
std::string SystemMessage(unsigned long error);
std::wstring SystemMessageWide(unsigned long error);

// A variable's value as the system holds it, in UTF-16; empty when unset.
std::wstring ReadEnvironmentWide(const wchar_t *name);

// This process's environment, one NAME=VALUE entry each, in the system's
// order (hidden entries such as "=C:=C:\x" included).
std::vector<std::wstring> OwnEnvironment();

// The full path of this program's executable file; empty when unknown.
std::wstring OwnModulePath();
