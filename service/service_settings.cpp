#include "service_settings.h"

bool ParseInstallArguments(const std::vector<std::wstring> &words, InstallRequest *request) {
  *request = InstallRequest();
  std::size_t k = 0;
  while (k < words.size()) {
    const std::wstring &word = words[k];
    if (word == L"--") {
      ++k;
      break;
    }
    if (word == L"--delayed") {
      request->delayed = true;
      ++k;
      continue;
    }
    if (word == L"--env" || word == L"--log" || word == L"--depend") {
      if (k + 1 >= words.size()) {
        request->error = word + L" needs a value";
        return false;
      }
      const std::wstring &value = words[k + 1];
      if (word == L"--depend") {
        // A service name holds neither slash nor backslash, and is not empty.
        if (value.empty() || value.find_first_of(L"/\\") != std::wstring::npos ||
            value.find(L'\0') != std::wstring::npos) {
          request->error = L"--depend needs a service name, not \"" + value + L"\"";
          return false;
        }
        request->dependencies.push_back(value);
      } else if (word == L"--log") {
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

std::wstring DependencyList(const std::vector<std::wstring> &dependencies) {
  std::wstring list;
  for (const std::wstring &name : dependencies) {
    list += name;
    list.push_back(L'\0');
  }
  list.push_back(L'\0');
  return list;
}

bool IsEnvironmentSetting(const std::wstring &setting) {
  const std::size_t equals = setting.find(L'=');
  return equals != std::wstring::npos && equals > 0 && setting.find(L'\0') == std::wstring::npos;
}
