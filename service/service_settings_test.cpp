#include "service_settings.h"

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

TEST(ServiceSettings, ArgumentsComeBackExactly) {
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

TEST(ServiceSettings, PlainArgumentsStayUnquoted) {
  EXPECT_EQ(JoinArguments({L"/Q", L"/T1", L"LINKA", L"C:\\x\\"}), L"/Q /T1 LINKA C:\\x\\");
}

TEST(ServiceSettings, EnvironmentComesBackExactlyFromTheRegistry) {
  const std::vector<std::wstring> settings = {
      L"TETHRA_EVENT_COMMAND=C:\\TETHRA\\alert.cmd \"%TETHRA_EVENT%\" a=b",
      L"TETHRA_NODE_LIBRARY=C:\\Program Files\\Vantrel\\WINVTL32.dll",
      L"EMPTY=",
      L"X==",
  };
  const std::wstring data = EncodeMultiString(settings);
  EXPECT_EQ(data.back(), L'\0');
  EXPECT_EQ(DecodeMultiString(data.data(), data.size()), settings);
  // What the registry returns may lack the final NUL, or have more after it.
  EXPECT_EQ(DecodeMultiString(data.data(), data.size() - 1), settings);
  const std::wstring padded = data + std::wstring(L"JUNK=1\0", 7);
  EXPECT_EQ(DecodeMultiString(padded.data(), padded.size()), settings);
  EXPECT_TRUE(DecodeMultiString(L"", 0).empty());
}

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

TEST(ServiceSettings, StoredVariablesReplaceOrJoinTheOwnEnvironment) {
  const std::vector<std::wstring> own = {L"=C:=C:\\TETHRA", L"Path=C:\\Windows",
                                         L"TETHRA_NODE_LIBRARY=old.dll", L"tethra_node_library=x",
                                         L"TEMP=C:\\Temp"};
  const std::vector<std::wstring> merged = MergeEnvironment(
      own, {L"TETHRA_NODE_LIBRARY=C:\\a b\\v.dll", L"VANTREL_SIM_NODE=C:\\n=1", L"=C:=D:\\"});
  const std::vector<std::wstring> expected = {L"=C:=D:\\", L"Path=C:\\Windows",
                                              L"TETHRA_NODE_LIBRARY=C:\\a b\\v.dll",
                                              L"TEMP=C:\\Temp", L"VANTREL_SIM_NODE=C:\\n=1"};
  EXPECT_EQ(merged, expected);
  const std::wstring block = BuildEnvironmentBlock(merged);
  EXPECT_EQ(DecodeMultiString(block.data(), block.size()), expected);
  EXPECT_EQ(block.substr(block.size() - 2), std::wstring(2, L'\0'));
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
      {{L"--logfile", L"x"}, {}, {}, L"", false},
  };
  for (const auto &c : cases) {
    InstallRequest request;
    const bool good = ParseInstallArguments(c.words, &request);
    const std::wstring shown = JoinArguments(c.words);
    EXPECT_EQ(good, c.good) << std::string(shown.begin(), shown.end());
    EXPECT_EQ(request.error.empty(), c.good);
    if (!c.good) continue;
    EXPECT_EQ(request.arguments, c.arguments);
    EXPECT_EQ(request.environment, c.environment);
    EXPECT_EQ(request.logFile, c.logFile);
  }
}

}  // namespace
