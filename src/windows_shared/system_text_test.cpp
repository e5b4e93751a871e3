/*
 * Runs the text helpers against the real system: conversions there and back, message layout, a
 * variable set and removed in this process, and the path of the running test program.
 */
#include "windows_shared/system_text.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(SystemText, Utf8AndWideTextRoundTrip) {
  // The last case holds characters of two, three and four UTF-8 bytes; the four-byte one becomes a
  // surrogate pair in UTF-16.
  const std::string cases[] = {"", "LINKA", "C:\\Program Files\\TETHRA\\alert.cmd",
                               "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x97"};
  for (const std::string &text : cases) EXPECT_EQ(Utf8FromWide(WideFromUtf8(text)), text);
  EXPECT_EQ(WideFromUtf8("\xe2\x82\xac"), std::wstring(1, L'\x20ac'));
  EXPECT_EQ(AnsiFromWide(WideFromAnsi("LINK A=1")), "LINK A=1");
}

TEST(SystemText, SystemMessageIsOneLineWithItsCode) {
  const std::string message = SystemMessage(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
  EXPECT_NE(message.find(" (error 2)"), std::string::npos) << message;
  // The suffix is 10 characters long, so this position means that nothing follows it.
  EXPECT_EQ(message.rfind(" (error 2)"), message.size() - 10) << message;
  // A code the system has no text for still says which it was.
  EXPECT_EQ(SystemMessage(0x2ffffff0), "unknown error (error 805306352)");
}

TEST(SystemText, EnvironmentAsTheSystemHoldsIt) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"TETHRA_SYSTEM_TEXT_TEST", L"x=\x20ac"));
  EXPECT_EQ(ReadEnvironmentWide(L"TETHRA_SYSTEM_TEXT_TEST"), L"x=\x20ac");
  // Taken after the variable was set, because the result is a copy of the environment at that
  // moment.
  const std::vector<std::wstring> own = OwnEnvironment();
  EXPECT_NE(std::find(own.begin(), own.end(), L"TETHRA_SYSTEM_TEXT_TEST=x=\x20ac"), own.end());
  // A null value removes the variable, which then reads as empty.
  ASSERT_TRUE(SetEnvironmentVariableW(L"TETHRA_SYSTEM_TEXT_TEST", nullptr));
  EXPECT_EQ(ReadEnvironmentWide(L"TETHRA_SYSTEM_TEXT_TEST"), L"");
}

TEST(SystemText, OwnModulePathNamesThisProgram) {
  const std::wstring path = OwnModulePath();
  // Must hold before the next line, where a shorter path would make the unsigned subtraction wrap.
  ASSERT_GT(path.size(), 4u);
  EXPECT_EQ(path.substr(path.size() - 4), L".exe");
  EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
