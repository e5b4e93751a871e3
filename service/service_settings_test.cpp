#include "service_settings.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace {

// The request that `words` make when they are accepted, after checking that
// they are accepted exactly when `good` says, with an error only when not;
// nothing when they are refused.
std::optional<InstallRequest> Parsed(const std::vector<std::wstring> &words, bool good) {
  // New for each command line, so that no setting or error of an earlier row can pass for one of
  // this row.
  InstallRequest request;
  const bool accepted = ParseInstallArguments(words, &request);
  // The words as one line, to name the row in a failure. The copy to std::string narrows each unit
  // on its own, which keeps the text readable for ASCII, as the rows here are.
  const std::wstring shown = JoinArguments(words);
  EXPECT_EQ(accepted, good) << std::string(shown.begin(), shown.end());
  EXPECT_EQ(request.error.empty(), accepted) << std::string(shown.begin(), shown.end());
  // A refused request's fields are not compared, so the refused rows in the tables below leave
  // their expected fields empty.
  if (!accepted) return std::nullopt;
  return request;
}

// The first `=` ends the name: NAME=a=b is NAME with the value a=b. NAME= passes because a value
// may be empty, while =VALUE and a lone `=` fail because a name may not.
TEST(ServiceSettings, EnvironmentSettingsNeedANameAndAnEqualsSign) {
  const struct {
    std::wstring setting;
    bool good;
  } cases[] = {
      {L"NAME=VALUE", true}, {L"NAME=", true},   {L"NAME=a=b", true}, {L"NAME= with blanks ", true},
      {L"NAME", false},      {L"=VALUE", false}, {L"", false},        {L"=", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(IsEnvironmentSetting(c.setting), c.good)
        << std::string(c.setting.begin(), c.setting.end());
  }
}

// The third row puts an --env between two --depend options: the names must still come out as A,
// then B b, with its blank kept. A --depend without a name is refused, and so is a name that is
// empty or holds a slash or a backslash.
TEST(ServiceSettings, DependenciesAndDelayedStart) {
  const struct {
    std::vector<std::wstring> words;
    std::vector<std::wstring> dependencies;
    bool delayed;
    std::vector<std::wstring> arguments;
    bool good;
  } cases[] = {
      {{L"/Q"}, {}, false, {L"/Q"}, true},
      {{L"--depend", L"VantrelNode", L"--delayed", L"/Q"}, {L"VantrelNode"}, true, {L"/Q"}, true},
      {{L"--depend", L"A", L"--env", L"X=1", L"--depend", L"B b", L"LINKA"},
       {L"A", L"B b"},
       false,
       {L"LINKA"},
       true},
      // After the first argument for tethra.exe nothing is an option.
      {{L"LINKA", L"--delayed"}, {}, false, {L"LINKA", L"--delayed"}, true},
      {{L"--depend"}, {}, false, {}, false},
      {{L"--depend", L""}, {}, false, {}, false},
      {{L"--depend", L"A\\B"}, {}, false, {}, false},
      {{L"--depend", L"A/B"}, {}, false, {}, false},
  };
  for (const auto &c : cases) {
    const auto request = Parsed(c.words, c.good);
    // There is nothing to compare after a refusal; if the row should have been accepted, Parsed
    // has already recorded the failure.
    if (!request) continue;
    EXPECT_EQ(request->dependencies, c.dependencies);
    EXPECT_EQ(request->delayed, c.delayed);
    EXPECT_EQ(request->arguments, c.arguments);
  }
}

TEST(ServiceSettings, DependencyListEndsEachNameAndTheList) {
  // Built from a count and a character, because a literal passed alone would end at its first NUL
  // and give an empty string.
  EXPECT_EQ(DependencyList({}), std::wstring(1, L'\0'));
  // The length is given so that the NULs inside count: A and its NUL are 2 units, Node Service and
  // its NUL 13, and the NUL that ends the list makes 16.
  EXPECT_EQ(DependencyList({L"A", L"Node Service"}), std::wstring(L"A\0Node Service\0\0", 16));
}

TEST(ServiceSettings, InstallCommandLine) {
  const struct {
    std::vector<std::wstring> words;
    std::vector<std::wstring> arguments;
    std::vector<std::wstring> environment;
    std::wstring logFile;
    bool good;
  } cases[] = {
      {{L"/Q", L"LINKA"}, {L"/Q", L"LINKA"}, {}, L"", true},
      {{}, {}, {}, L"", true},
      {{L"--env", L"A=1", L"--env", L"B=x=y", L"--log", L"D:\\l.log", L"/T5", L"*"},
       {L"/T5", L"*"},
       {L"A=1", L"B=x=y"},
       L"D:\\l.log",
       true},
      // Options end at the first argument for tethra.exe, and at --.
      {{L"/Q", L"--log", L"x"}, {L"/Q", L"--log", L"x"}, {}, L"", true},
      {{L"--log", L"x", L"--", L"--env", L"A=1"}, {L"--env", L"A=1"}, {}, L"x", true},
      {{L"--env", L"NOEQUALS", L"A"}, {}, {}, L"", false},
      {{L"--env", L"=1"}, {}, {}, L"", false},
      {{L"--env"}, {}, {}, L"", false},
      {{L"--log"}, {}, {}, L"", false},
      {{L"--log", L""}, {}, {}, L"", false},
      // A folder is no log file.
      {{L"--log", L"C:\\tlogs\\", L"A"}, {}, {}, L"", false},
      {{L"--log", L"D:/logs/", L"A"}, {}, {}, L"", false},
      {{L"--logfile", L"x"}, {}, {}, L"", false},
  };
  for (const auto &c : cases) {
    const auto request = Parsed(c.words, c.good);
    if (!request) continue;
    EXPECT_EQ(request->arguments, c.arguments);
    EXPECT_EQ(request->environment, c.environment);
    EXPECT_EQ(request->logFile, c.logFile);
  }
}

// What the MSI package passes: its four properties as they are, empty when
// not given, then tethra's arguments.
TEST(ServiceSettings, PackagePropertiesAreReadAsTheOptionsTheyStandFor) {
  const struct {
    std::vector<std::wstring> words;
    std::vector<std::wstring> environment;
    std::vector<std::wstring> dependencies;
    std::wstring logFile;
    bool delayed;
    std::vector<std::wstring> arguments;
    bool good;
  } cases[] = {
      {{L"--msi", L"", L"", L"", L"", L"--", L"/Q", L"LINKA"},
       {},
       {},
       L"",
       false,
       {L"/Q", L"LINKA"},
       true},
      {{L"--msi", L"A=1;B=x=y;", L"Node Service;;SNA", L"D:\\l.log", L"1", L"--", L"LINKA"},
       {L"A=1", L"B=x=y"},
       {L"Node Service", L"SNA"},
       L"D:\\l.log",
       true,
       {L"LINKA"},
       true},
      // With options of its own before and after, in the order given.
      {{L"--env", L"Z=0", L"--msi", L"A=1", L"", L"", L"", L"--env", L"C=3", L"LINKA"},
       {L"Z=0", L"A=1", L"C=3"},
       {},
       L"",
       false,
       {L"LINKA"},
       true},
      // As the package passes an installed service's settings.
      {{L"--msi", JoinPackageList({L"A=1", L"PATH=C:\\a;C:\\b"}), JoinPackageList({L"SNA"}),
        L"%ProgramData%\\TETHRA\\tethra.log", L"", L"--", L"LINKA"},
       {L"A=1", L"PATH=C:\\a;C:\\b"},
       {L"SNA"},
       L"",
       false,
       {L"LINKA"},
       true},
      {{L"--msi", JoinPackageList({L"PATH=C:\\a;C:\\b"}), L"", L"%SystemDrive%\\l.log", L"1",
        L"LINKA"},
       {L"PATH=C:\\a;C:\\b"},
       {},
       L"%SystemDrive%\\l.log",
       true,
       {L"LINKA"},
       true},
      // Each item is checked as its option is.
      {{L"--msi", L"NOEQUALS", L"", L"", L"", L"LINKA"}, {}, {}, L"", false, {}, false},
      {{L"--msi", L"", L"A\\B", L"", L"", L"LINKA"}, {}, {}, L"", false, {}, false},
      {{L"--msi", L"", L"", L"", L"0", L"LINKA"}, {}, {}, L"", false, {}, false},
      {{L"--msi", L"", L"", L"", L"yes", L"LINKA"}, {}, {}, L"", false, {}, false},
      {{L"--msi", L"", L"", L""}, {}, {}, L"", false, {}, false},
      // A log that is not whole: the package's folder is not the
      // administrator's. A share is whole.
      {{L"--msi", L"", L"", L"tethra.log", L"", L"LINKA"}, {}, {}, L"", false, {}, false},
      {{L"--msi", L"", L"", L"C:tethra.log", L"", L"LINKA"}, {}, {}, L"", false, {}, false},
      {{L"--msi", L"", L"", L"\\logs\\tethra.log", L"", L"LINKA"}, {}, {}, L"", false, {}, false},
      {{L"--msi", L"", L"", L"C:\\tlogs\\", L"", L"LINKA"}, {}, {}, L"", false, {}, false},
      // Passed whole, a value may hold quotes and backslashes.
      {{L"--msi", L"A=\"x y\"[~]B=C:\\d\\[~]", L"", L"C:\\a \"b\"\\t.log", L"", L"LINKA"},
       {L"A=\"x y\"", L"B=C:\\d\\"},
       {},
       L"C:\\a \"b\"\\t.log",
       false,
       {L"LINKA"},
       true},
      {{L"--msi", L"", L"", L"\\\\server\\logs\\t.log", L"", L"LINKA"},
       {},
       {},
       L"\\\\server\\logs\\t.log",
       false,
       {L"LINKA"},
       true},
  };
  for (const auto &c : cases) {
    const auto request = Parsed(c.words, c.good);
    if (!request) continue;
    EXPECT_EQ(request->environment, c.environment);
    EXPECT_EQ(request->dependencies, c.dependencies);
    EXPECT_EQ(request->logFile, c.logFile);
    EXPECT_EQ(request->delayed, c.delayed);
    EXPECT_EQ(request->arguments, c.arguments);
  }
}

TEST(ServiceSettings, AWholePathNamesItsPlaceWhateverTheFolderItIsReadFrom) {
  const struct {
    const wchar_t *path;
    bool whole;
  } cases[] = {
      {L"C:\\logs\\tethra.log", true},
      {L"d:/logs/tethra.log", true},
      {L"C:\\", true},
      {L"\\\\server\\share\\t.log", true},
      {L"%ProgramData%\\t.log", true},
      {L"tethra.log", false},
      {L"logs\\tethra.log", false},
      {L"C:tethra.log", false},
      {L"\\logs\\tethra.log", false},
      {L"%ProgramData%t.log", false},
      {L"%%\\t.log", false},
      {L"%NOEND\\t.log", false},
      {L"1:\\t.log", false},
      {L"", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(IsWholePath(c.path), c.whole) << std::string(c.path, c.path + std::wcslen(c.path));
}

TEST(ServiceSettings, TheMetricsFileIsTheLastOneSetReadFromTethrasWorkingFolder) {
  const std::wstring working = L"C:\\Program Files\\TETHRA";
  const struct {
    std::vector<std::wstring> environment;
    const wchar_t *file;
  } cases[] = {
      {{L"X=1"}, L""},
      {{L"TETHRA_METRICS_FILE=D:\\m\\t.prom"}, L"D:\\m\\t.prom"},
      {{L"tethra_metrics_file=\\\\host\\share\\t.prom"}, L"\\\\host\\share\\t.prom"},
      // The last one counts, as in the environment tethra.exe is given; an
      // empty one writes none.
      {{L"TETHRA_METRICS_FILE=D:\\a.prom", L"TETHRA_METRICS_FILE=D:\\b.prom"}, L"D:\\b.prom"},
      {{L"TETHRA_METRICS_FILE=D:\\a.prom", L"TETHRA_METRICS_FILE="}, L""},
      // Not whole: from tethra.exe's working folder, or its drive's root;
      // a variable is not expanded in a value.
      {{L"TETHRA_METRICS_FILE=m\\t.prom"}, L"C:\\Program Files\\TETHRA\\m\\t.prom"},
      {{L"TETHRA_METRICS_FILE=\\m\\t.prom"}, L"C:\\m\\t.prom"},
      {{L"TETHRA_METRICS_FILE=%ProgramData%\\t.prom"},
       L"C:\\Program Files\\TETHRA\\%ProgramData%\\t.prom"},
      {{L"TETHRA_METRICS_FILES=D:\\x.prom"}, L""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(MetricsFileOf(c.environment, working), c.file)
        << std::string(c.file, c.file + std::wcslen(c.file));
}

TEST(ServiceSettings, TheNodeLibraryIsLookedForWhereTheSystemsSearchLooks) {
  const std::wstring programs = L"C:\\Program Files\\TETHRA";
  const std::vector<std::wstring> system = {L"C:\\Windows\\system32", L"C:\\Windows"};
  const struct {
    const wchar_t *library;
    const wchar_t *machinePath;
    std::vector<std::wstring> places;
  } cases[] = {
      // A bare name: the program folder, the system's folders, then the
      // machine's PATH in order; quotes and trailing backslashes dropped,
      // empty and relative entries left out (the working folder, the
      // program folder, came first).
      {L"WINVTL32.dll",
       L"C:\\Windows\\system32;;\"C:\\Node Software\\\";bin;D:\\tools\\;\\\\srv\\share",
       {L"C:\\Program Files\\TETHRA\\WINVTL32.dll", L"C:\\Windows\\system32\\WINVTL32.dll",
        L"C:\\Windows\\WINVTL32.dll", L"C:\\Windows\\system32\\WINVTL32.dll",
        L"C:\\Node Software\\WINVTL32.dll", L"D:\\tools\\WINVTL32.dll",
        L"\\\\srv\\share\\WINVTL32.dll"}},
      {L"WINVTL32.dll",
       L"",
       {L"C:\\Program Files\\TETHRA\\WINVTL32.dll", L"C:\\Windows\\system32\\WINVTL32.dll",
        L"C:\\Windows\\WINVTL32.dll"}},
      // A path is that file alone, read from the program folder.
      {L"D:\\node\\vtl.dll", L"C:\\x", {L"D:\\node\\vtl.dll"}},
      {L"lib\\vtl.dll", L"C:\\x", {L"C:\\Program Files\\TETHRA\\lib\\vtl.dll"}},
      {L"\\node\\vtl.dll", L"C:\\x", {L"C:\\node\\vtl.dll"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(LibrarySearch(c.library, programs, system, c.machinePath), c.places)
        << std::string(c.machinePath, c.machinePath + std::wcslen(c.machinePath));
}

TEST(ServiceSettings, AnEventCommandsProgramIsFoundAsCmdFindsIt) {
  const struct {
    const wchar_t *command;
    const wchar_t *program;  // nullptr: what runs cannot be told
  } commands[] = {
      {L"\"C:\\Program Files\\TETHRA\\alert.cmd\" --page", L"C:\\Program Files\\TETHRA\\alert.cmd"},
      {L"  alert.cmd now", L"alert.cmd"},
      {L"notify", L"notify"},
      {L"start.exe x", L"start.exe"},
      {L"echo lost >> C:\\log.txt", nullptr},
      {L"echo.", nullptr},
      {L"START notify", nullptr},
      {L"cd\\tools", nullptr},
      {L"alert.cmd | more", nullptr},
      {L"%ALERT% now", nullptr},
      {L"   ", nullptr},
  };
  for (const auto &c : commands) {
    std::wstring program;
    const bool told = EventCommandProgram(c.command, &program);
    EXPECT_EQ(told, c.program != nullptr)
        << std::string(c.command, c.command + std::wcslen(c.command));
    if (told && c.program != nullptr) {
      EXPECT_EQ(program, c.program);
    }
  }
  const std::wstring programs = L"C:\\Program Files\\TETHRA";
  EXPECT_EQ(
      ProgramSearch(L"notify", programs, L"C:\\bin;D:\\", L".EXE;.CMD"),
      (std::vector<std::wstring>{L"C:\\Program Files\\TETHRA\\notify.EXE",
                                 L"C:\\Program Files\\TETHRA\\notify.CMD", L"C:\\bin\\notify.EXE",
                                 L"C:\\bin\\notify.CMD", L"D:\\notify.EXE", L"D:\\notify.CMD"}));
  EXPECT_EQ(
      ProgramSearch(L"alert.cmd", programs, L"C:\\bin", L".EXE"),
      (std::vector<std::wstring>{L"C:\\Program Files\\TETHRA\\alert.cmd", L"C:\\bin\\alert.cmd"}));
  EXPECT_EQ(ProgramSearch(L"D:\\x\\alert", programs, L"C:\\bin", L".EXE;.CMD"),
            (std::vector<std::wstring>{L"D:\\x\\alert.EXE", L"D:\\x\\alert.CMD"}));
}

TEST(ServiceSettings, WordsJoinedForTheDeferredActionsComeBackExactly) {
  const std::vector<std::vector<std::wstring>> cases = {
      {},
      {L""},
      {L"--msi", L"A=1;B=\"x y\"", L"", L"C:\\tlogs\\", L"", L"--", L"/Q", L"L\u00c4NK:1"},
      {L"12:34", L":", std::wstring(1, L'\0') + L"x"},
  };
  for (const auto &words : cases) {
    std::vector<std::wstring> back = {L"left over"};
    EXPECT_TRUE(SplitWords(JoinWords(words), &back));
    EXPECT_EQ(back, words);
  }
  std::vector<std::wstring> words;
  for (const wchar_t *text : {L"3:ab", L"x:abc", L":abc", L"2ab", L"99999999999:a"})
    EXPECT_FALSE(SplitWords(text, &words)) << std::string(text, text + std::wcslen(text));
}

}  // namespace
