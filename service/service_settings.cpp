#include "service_settings.h"

#include <cwctype>

namespace {

bool SameName(const std::wstring &a, const std::wstring &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::towupper(static_cast<wint_t>(a[k])) != std::towupper(static_cast<wint_t>(b[k]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseInstallArguments(const std::vector<std::wstring> &words, InstallRequest *request) {
  *request = InstallRequest();
  std::size_t k = 0;
  while (k < words.size()) {
    const std::wstring &word = words[k];
    if (word == L"--") {
      ++k;
      break;
    }
    if (word == L"--env" || word == L"--log") {
      if (k + 1 >= words.size()) {
        request->error = word + L" needs a value";
        return false;
      }
      const std::wstring &value = words[k + 1];
      if (word == L"--log") {
        if (value.empty()) {
          request->error = L"--log needs a file name";
          return false;
        }
        request->logFile = value;
      } else {
        if (!IsEnvironmentSetting(value)) {
          request->error = L"--env needs NAME=VALUE, not \"" + value + L"\"";
          return false;
        }
        request->environment.push_back(value);
      }
      k += 2;
      continue;
    }
    // Tethra's own options begin with / and its link names never with --.
    if (word.size() > 2 && word.compare(0, 2, L"--") == 0) {
      request->error = L"unknown option " + word + L" (put -- before " +
                       L"arguments for tethra.exe that begin with --)";
      return false;
    }
    break;
  }
  request->arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(k), words.end());
  return true;
}

bool IsEnvironmentSetting(const std::wstring &setting) {
  const std::size_t equals = setting.find(L'=');
  return equals != std::wstring::npos && equals > 0 && setting.find(L'\0') == std::wstring::npos;
}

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

std::wstring EncodeMultiString(const std::vector<std::wstring> &strings) {
  std::wstring data;
  for (const std::wstring &text : strings) {
    if (text.empty()) continue;
    data += text;
    data.push_back(L'\0');
  }
  data.push_back(L'\0');
  return data;
}

std::vector<std::wstring> DecodeMultiString(const wchar_t *data, std::size_t length) {
  std::vector<std::wstring> strings;
  std::size_t start = 0;
  while (start < length && data[start] != L'\0') {
    std::size_t end = start;
    while (end < length && data[end] != L'\0') ++end;
    strings.emplace_back(data + start, end - start);
    start = end + 1;
  }
  return strings;
}

std::wstring EnvironmentName(const std::wstring &entry) {
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals);
}

std::vector<std::wstring> MergeEnvironment(const std::vector<std::wstring> &own,
                                           const std::vector<std::wstring> &settings) {
  std::vector<std::wstring> merged = own;
  for (const std::wstring &setting : settings) {
    const std::wstring name = EnvironmentName(setting);
    // The first entry of that name takes the setting's place; any other of
    // the same name goes, so that the child sees one value only.
    bool replaced = false;
    for (std::size_t k = 0; k < merged.size();) {
      if (!SameName(EnvironmentName(merged[k]), name)) {
        ++k;
      } else if (!replaced) {
        merged[k++] = setting;
        replaced = true;
      } else {
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
    if (!replaced) merged.push_back(setting);
  }
  return merged;
}

std::wstring BuildEnvironmentBlock(const std::vector<std::wstring> &entries) {
  return EncodeMultiString(entries);
}
