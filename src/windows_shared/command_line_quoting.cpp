#include "windows_shared/command_line_quoting.h"

std::wstring QuoteArgument(const std::wstring &argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each one is doubled,
    // and one more escapes the quote itself.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // The closing quote follows: the backslashes before it are doubled too.
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring JoinArguments(const std::vector<std::wstring> &arguments) {
  std::wstring line;
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    if (k > 0) line.push_back(L' ');
    line += QuoteArgument(arguments[k]);
  }
  return line;
}
