#include "windows_shared/command_line_quoting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// How the C runtime's start-up code splits the command line after the
// program's name into arguments: blanks and tabs separate them outside
// quotes; 2n backslashes before a quote give n and the quote opens or
// closes, 2n + 1 give n and a literal quote; other backslashes are literal.
std::vector<std::wstring> SplitLikeTheRuntime(const std::wstring &line) {
  std::vector<std::wstring> arguments;
  std::size_t k = 0;
  for (;;) {
    while (k < line.size() && (line[k] == L' ' || line[k] == L'\t')) ++k;
    if (k >= line.size()) return arguments;
    std::wstring argument;
    bool quoted = false;
    while (k < line.size() && (quoted || (line[k] != L' ' && line[k] != L'\t'))) {
      std::size_t backslashes = 0;
      while (k < line.size() && line[k] == L'\\') {
        ++backslashes;
        ++k;
      }
      if (k < line.size() && line[k] == L'"') {
        argument.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          argument.push_back(L'"');
        } else {
          quoted = !quoted;
        }
        ++k;
      } else {
        argument.append(backslashes, L'\\');
        if (k < line.size() && (quoted || (line[k] != L' ' && line[k] != L'\t'))) {
          argument.push_back(line[k++]);
        }
      }
    }
    arguments.push_back(argument);
  }
}

TEST(CommandLineQuoting, ArgumentsComeBackExactly) {
  const std::vector<std::vector<std::wstring>> cases = {
      {},
      {L"/Q", L"/T1", L"/W1", L"A"},
      {L"*"},
      {L"LINK A", L"two  blanks", L"\ttab"},
      {L""},
      {L"/Q", L"", L"B"},
      {L"say \"hi\"", L"\"", L"\"\""},
      {L"C:\\TETHRA\\", L"C:\\path with blank\\", L"a\\\\\"b", L"\\\\server\\share"},
      {L"end\\", L"\\\"", L"=", L"A=B=C"},
  };
  for (const std::vector<std::wstring> &arguments : cases) {
    const std::wstring line = JoinArguments(arguments);
    EXPECT_EQ(SplitLikeTheRuntime(line), arguments)
        << "command line: " << std::string(line.begin(), line.end());
  }
}

TEST(CommandLineQuoting, PlainArgumentsStayUnquoted) {
  EXPECT_EQ(JoinArguments({L"/Q", L"/T1", L"LINKA", L"C:\\x\\"}), L"/Q /T1 LINKA C:\\x\\");
}

}  // namespace
