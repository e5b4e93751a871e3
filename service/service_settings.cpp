#include "service_settings.h"

#include <algorithm>
#include <cwctype>

namespace {

// The items of a list that an installer property holds: separated by [~]
// when it holds one (JoinPackageList), else by `;`. Empty items are left
// out.
std::vector<std::wstring> ListItems(const std::wstring &list) {
  const std::wstring separator = list.find(L"[~]") != std::wstring::npos ? L"[~]" : L";";
  std::vector<std::wstring> items;
  std::size_t begin = 0;
  while (begin <= list.size()) {
    std::size_t end = list.find(separator, begin);
    if (end == std::wstring::npos) end = list.size();
    if (end > begin) items.push_back(list.substr(begin, end - begin));
    begin = end + separator.size();
  }
  return items;
}

// The options that --msi's four values stand for, in place of them; false
// with request->error set for a DELAYED that is neither 1 nor empty.
bool ExpandPackageProperties(const std::wstring *values, std::vector<std::wstring> *options,
                             InstallRequest *request) {
  for (const std::wstring &setting : ListItems(values[0])) {
    options->push_back(L"--env");
    options->push_back(setting);
  }
  for (const std::wstring &name : ListItems(values[1])) {
    options->push_back(L"--depend");
    options->push_back(name);
  }
  // The default log as stored is the default again, not a file named so.
  // The package runs the host in a folder of its own, not the
  // administrator's: a name that is not whole would be read from there.
  if (!values[2].empty() && (values[2].back() == L'\\' || values[2].back() == L'/')) {
    request->error =
        L"--msi: LOGFILE must name the log file, such as C:\\Logs\\tethra.log, not "
        L"the folder \"" +
        values[2] + L"\"";
    return false;
  }
  if (!values[2].empty() && !IsWholePath(values[2])) {
    request->error = L"--msi: LOGFILE must be a whole path, such as C:\\Logs\\tethra.log, not \"" +
                     values[2] + L"\"";
    return false;
  }
  if (!values[2].empty() && values[2] != kDefaultLog) {
    options->push_back(L"--log");
    options->push_back(values[2]);
  }
  if (values[3] == L"1") {
    options->push_back(L"--delayed");
  } else if (!values[3].empty()) {
    request->error = L"--msi: DELAYED is 1 or empty, not \"" + values[3] + L"\"";
    return false;
  }
  return true;
}

}  // namespace

bool IsWholePath(const std::wstring &path) {
  if (IsDriveOrSharePath(path)) return true;
  const std::size_t close = path.find(L'%', 1);
  return path.size() > 2 && path[0] == L'%' && close != std::wstring::npos && close > 1 &&
         close + 1 < path.size() && (path[close + 1] == L'\\' || path[close + 1] == L'/');
}

std::wstring LastSetting(const std::vector<std::wstring> &environment, const std::wstring &name) {
  std::wstring value;
  for (const std::wstring &setting : environment) {
    if (setting.size() <= name.size() || setting[name.size()] != L'=') continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = std::towupper(static_cast<wint_t>(setting[k])) ==
             std::towupper(static_cast<wint_t>(name[k]));
    if (same) value = setting.substr(name.size() + 1);
  }
  return value;
}

bool IsDriveOrSharePath(const std::wstring &path) {
  const auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 3 && path[1] == L':' && slash(path[2]))
    return (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
  return path.size() > 2 && slash(path[0]) && slash(path[1]);
}

std::wstring WholePathFrom(const std::wstring &folder, const std::wstring &path) {
  if (IsDriveOrSharePath(path)) return path;
  if (!path.empty() && (path[0] == L'\\' || path[0] == L'/'))
    return folder.substr(0, 2) + path;  // the folder's drive
  return folder + L"\\" + path;
}

std::wstring JoinWords(const std::vector<std::wstring> &words) {
  std::wstring text;
  for (const std::wstring &word : words) text += std::to_wstring(word.size()) + L":" + word;
  return text;
}

bool SplitWords(const std::wstring &text, std::vector<std::wstring> *words) {
  words->clear();
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t colon = text.find(L':', at);
    if (colon == std::wstring::npos || colon == at || colon - at > 9) return false;
    std::size_t length = 0;
    for (std::size_t k = at; k < colon; ++k) {
      if (text[k] < L'0' || text[k] > L'9') return false;
      length = length * 10 + static_cast<std::size_t>(text[k] - L'0');
    }
    if (length > text.size() - colon - 1) return false;
    words->push_back(text.substr(colon + 1, length));
    at = colon + 1 + length;
  }
  return true;
}

std::wstring MetricsFileOf(const std::vector<std::wstring> &environment,
                           const std::wstring &workingFolder) {
  // A variable's value is not expanded: only a drive or a share is whole.
  const std::wstring file = LastSetting(environment, L"TETHRA_METRICS_FILE");
  return file.empty() ? L"" : WholePathFrom(workingFolder, file);
}

bool EventCommandProgram(const std::wstring &command, std::wstring *program) {
  if (command.find_first_of(L"&|<>^%") != std::wstring::npos) return false;
  std::size_t begin = command.find_first_not_of(L" \t");
  if (begin == std::wstring::npos) return false;
  std::wstring word;
  if (command[begin] == L'"') {
    const std::size_t close = command.find(L'"', begin + 1);
    word = command.substr(begin + 1,
                          close == std::wstring::npos ? std::wstring::npos : close - begin - 1);
  } else {
    const std::size_t end = command.find_first_of(L" \t", begin);
    word = command.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
    // cmd.exe reads its own commands up to the first character that is no
    // letter: "echo." and "cd\\" are echo and cd; a name with an extension
    // ("start.exe") is a program.
    std::wstring name;
    for (const wchar_t c : word) {
      if (!std::iswalpha(static_cast<wint_t>(c))) break;
      name.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))));
    }
    static const wchar_t *const kOwnCommands[] = {
        L"assoc", L"break",  L"call",     L"cd",    L"chdir",    L"cls",    L"color", L"copy",
        L"date",  L"del",    L"dir",      L"echo",  L"endlocal", L"erase",  L"exit",  L"for",
        L"ftype", L"goto",   L"if",       L"md",    L"mkdir",    L"mklink", L"move",  L"path",
        L"pause", L"popd",   L"prompt",   L"pushd", L"rd",       L"rem",    L"ren",   L"rename",
        L"rmdir", L"set",    L"setlocal", L"shift", L"start",    L"time",   L"title", L"type",
        L"ver",   L"verify", L"vol"};
    for (const wchar_t *own : kOwnCommands)
      if (name == own &&
          (name.size() == word.size() || word[name.size()] != L'.' || name == L"echo"))
        return false;
  }
  if (word.empty()) return false;
  *program = word;
  return true;
}

std::vector<std::wstring> ProgramSearch(const std::wstring &program,
                                        const std::wstring &programFolder,
                                        const std::wstring &machinePath,
                                        const std::wstring &extensions) {
  const std::vector<std::wstring> folders = LibrarySearch(program, programFolder, {}, machinePath);
  const std::size_t slash = program.find_last_of(L"\\/");
  const bool hasExtension =
      program.find(L'.', slash == std::wstring::npos ? 0 : slash + 1) != std::wstring::npos;
  std::vector<std::wstring> places;
  for (const std::wstring &place : folders) {
    if (hasExtension) {
      places.push_back(place);
      continue;
    }
    std::size_t begin = 0;
    while (begin < extensions.size()) {
      std::size_t end = extensions.find(L';', begin);
      if (end == std::wstring::npos) end = extensions.size();
      if (end > begin) places.push_back(place + extensions.substr(begin, end - begin));
      begin = end + 1;
    }
  }
  return places;
}

std::vector<std::wstring> LibrarySearch(const std::wstring &library,
                                        const std::wstring &programFolder,
                                        const std::vector<std::wstring> &systemFolders,
                                        const std::wstring &machinePath) {
  if (library.find_first_of(L"\\/") != std::wstring::npos)
    return {WholePathFrom(programFolder, library)};
  std::vector<std::wstring> places = {programFolder + L"\\" + library};
  for (const std::wstring &folder : systemFolders) places.push_back(folder + L"\\" + library);
  std::size_t begin = 0;
  while (begin <= machinePath.size()) {
    std::size_t end = machinePath.find(L';', begin);
    if (end == std::wstring::npos) end = machinePath.size();
    std::wstring folder = machinePath.substr(begin, end - begin);
    begin = end + 1;
    folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    // A folder that is not whole would be read from tethra.exe's working
    // folder, which comes first anyway.
    if (folder.size() < 2 || !IsDriveOrSharePath(folder + L"\\")) continue;
    places.push_back(folder + L"\\" + library);
  }
  return places;
}

bool ParseInstallArguments(const std::vector<std::wstring> &given, InstallRequest *request) {
  *request = InstallRequest();
  std::vector<std::wstring> words = given;
  std::size_t k = 0;
  while (k < words.size()) {
    const std::wstring &word = words[k];
    if (word == L"--") {
      ++k;
      break;
    }
    if (word == L"--msi") {
      if (k + 4 >= words.size()) {
        request->error = L"--msi needs four values: ENVIRONMENT DEPENDS LOGFILE DELAYED";
        return false;
      }
      // Read as the options they stand for, with the same checks.
      std::vector<std::wstring> options;
      if (!ExpandPackageProperties(&words[k + 1], &options, request)) return false;
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(k),
                  words.begin() + static_cast<std::ptrdiff_t>(k + 5));
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(k), options.begin(), options.end());
      continue;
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
        if (value.back() == L'\\' || value.back() == L'/') {
          request->error = L"--log needs a file name, not the folder \"" + value + L"\"";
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

std::wstring JoinPackageList(const std::vector<std::wstring> &items) {
  std::wstring list;
  for (const std::wstring &item : items) list += item + L"[~]";
  return list;
}
