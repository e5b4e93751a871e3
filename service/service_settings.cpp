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
