/*
 * Checks that string lists survive encoding and decoding, and that merged settings land in the
 * expected places of an environment.
 */
#include "windows_shared/environment_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(EnvironmentBlock, MultiStringsComeBackExactly) {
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
  // The explicit length 7 keeps the NUL after the six characters of JUNK=1. Decoding must stop at
  // the NUL that ends `data` and not return JUNK=1.
  const std::wstring padded = data + std::wstring(L"JUNK=1\0", 7);
  EXPECT_EQ(DecodeMultiString(padded.data(), padded.size()), settings);
  EXPECT_TRUE(DecodeMultiString(L"", 0).empty());
}

TEST(EnvironmentBlock, SettingsReplaceOrJoinTheOwnEnvironment) {
  // Two entries differ only in case: the first takes the new value in its place and the second
  // goes. With VANTREL_SIM_NODE added at the end, five entries remain five. The `=C:` entry shows
  // that a name beginning with `=` is matched as well.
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
  // One NUL ends the last entry and the other ends the block.
  EXPECT_EQ(block.substr(block.size() - 2), std::wstring(2, L'\0'));
}

}  // namespace
