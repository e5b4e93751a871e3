// Command lines for programs built with a C runtime on Windows: each argument
// quoted so that the runtime's start-up code splits the line back into the
// same arguments. Plain C++, so that the tests run on every platform.
#pragma once

#include <string>
#include <vector>

// Quotes one argument so that the C runtime's start-up code splits it back
// unchanged: blanks, tabs, newlines, quotes, backslashes before quotes, and
// the empty argument. An argument that needs none of that stays as it is.
std::wstring QuoteArgument(const std::wstring &argument);

// The arguments quoted and joined with one blank, as they follow the
// program's name on a command line.
std::wstring JoinArguments(const std::vector<std::wstring> &arguments);
