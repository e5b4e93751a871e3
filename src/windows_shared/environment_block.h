// Environment blocks and registry multi-strings, the two lists of texts that
// Windows keeps one after another, each ended by a NUL and the list by one
// more. Plain C++, so that the tests run on every platform.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The strings as one NUL-separated list: each followed by a NUL, and one more
// NUL at the end. Empty strings cannot be kept that way and are left out.
std::wstring EncodeMultiString(const std::vector<std::wstring> &strings);

// The strings of a NUL-separated list of `length` characters; stops at the
// empty string that ends it or at `length`, whichever comes first.
std::vector<std::wstring> DecodeMultiString(const wchar_t *data, std::size_t length);

// The name of an environment entry NAME=VALUE: the text up to the first `=`
// after its first character (Windows keeps hidden entries such as
// `=C:=C:\x` whose names begin with `=`).
std::wstring EnvironmentName(const std::wstring &entry);

// An environment with `settings` (NAME=VALUE) added: a setting takes the
// place of the first entry of the same name and any other of that name goes
// (names compare without regard to case, as on Windows); the others are
// added in the order given.
std::vector<std::wstring> MergeEnvironment(const std::vector<std::wstring> &own,
                                           const std::vector<std::wstring> &settings);

// The entries as an environment block for CreateProcessW
// (CREATE_UNICODE_ENVIRONMENT): each followed by a NUL, and one more NUL at
// the end.
std::wstring BuildEnvironmentBlock(const std::vector<std::wstring> &entries);
