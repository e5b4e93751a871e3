// The service's stored settings: the arguments for tethra.exe, its extra
// environment and the install command line that fills them. Plain C++, so
// that the tests run on every platform.
#pragma once

#include <string>
#include <vector>

// What `tethra-service install` was asked to store; `error` is the one line
// that tells why the command line was refused, empty when it was accepted.
struct InstallRequest {
  std::vector<std::wstring> arguments;    // for tethra.exe, exactly as given
  std::vector<std::wstring> environment;  // NAME=VALUE, in the order given
  std::wstring logFile;                   // empty: the default log file
  std::wstring error;
};

// Reads the words after `install`: --env NAME=VALUE (repeatable) and
// --log FILE come first; `--` or the first other word starts tethra's
// arguments, which are never read as options. Returns false with
// request->error set on a bad command line.
bool ParseInstallArguments(const std::vector<std::wstring> &words, InstallRequest *request);

// Whether `setting` is NAME=VALUE with a name that an environment can hold:
// not empty, no `=` in it. The value may hold anything, `=` included.
bool IsEnvironmentSetting(const std::wstring &setting);

// Quotes one argument so that the C runtime's start-up code splits it back
// unchanged: blanks, tabs, quotes, backslashes before quotes, and the empty
// argument.
std::wstring QuoteArgument(const std::wstring &argument);

// The arguments quoted and joined with one blank, as they follow the
// program's name on a command line.
std::wstring JoinArguments(const std::vector<std::wstring> &arguments);

// The strings as one registry multi-string: each followed by a NUL, and one
// more NUL at the end. Empty strings cannot be stored that way and are left
// out.
std::wstring EncodeMultiString(const std::vector<std::wstring> &strings);

// The strings of a registry multi-string of `length` characters; stops at
// the empty string that ends it or at `length`, whichever comes first.
std::vector<std::wstring> DecodeMultiString(const wchar_t *data, std::size_t length);

// The name of an environment entry NAME=VALUE: the text up to the first `=`
// after its first character (Windows keeps hidden entries such as
// `=C:=C:\x` whose names begin with `=`).
std::wstring EnvironmentName(const std::wstring &entry);

// The process's own environment with the stored settings added: a setting
// replaces an entry of the same name (names compare without regard to case,
// as on Windows), the others are added in the order stored.
std::vector<std::wstring> MergeEnvironment(const std::vector<std::wstring> &own,
                                           const std::vector<std::wstring> &settings);

// The entries as an environment block for CreateProcessW: each followed by
// a NUL, and one more NUL at the end.
std::wstring BuildEnvironmentBlock(const std::vector<std::wstring> &entries);
