/*
 * Checks how typed names are padded, cut and folded to upper case, how two names compare, and
 * which line each state code prints.
 */
#include "common/link_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(LinkName, MakesUpperCasePaddedNames) {
  struct Case {
    std::string typed;
    std::string name;
  } cases[] = {
      {"linka", "LINKA   "},     {"LinkA1", "LINKA1  "}, {"", "        "},
      {"-", "-       "},         {"??", "??      "},     {"abcdefghij", "ABCDEFGH"},
      {"a\xe9z", "A\xe9Z     "},  // only a to z change case
  };
  for (const Case &c : cases) {
    // The name goes in as pointer and size, so the size alone bounds what is read; for "" it is 0
    // and the result is 8 blanks.
    const LinkNameText name = MakeLinkName(c.typed.data(), c.typed.size());
    EXPECT_EQ(std::string(name.text, 8), c.name.substr(0, 8)) << c.typed;
    EXPECT_EQ(name.text[8], '\0');
  }
}

TEST(LinkName, ComparesAllEightBytesWithoutFoldingCase) {
  EXPECT_TRUE(SameLinkName("LINKA   ", "LINKA   "));
  EXPECT_FALSE(SameLinkName("LINKA   ", "linka   "));
  EXPECT_FALSE(SameLinkName("LINK    ", "LINKA   "));
  EXPECT_TRUE(SameLinkName("LINKA   x", "LINKA   y"));  // the 9th byte takes no part
}

TEST(LinkName, StateLines) {
  struct Case {
    int state;
    const char *line;
  } cases[] = {
      {0, "Link LINKA    is inactive\n"},
      {1, "Link LINKA    is pending activation\n"},
      {2, "Link LINKA    is active\n"},
      {3, "Link LINKA    is pending deactivation\n"},
      {4, ""},
  };
  for (const Case &c : cases) {
    // Captured afresh for each state, so a case sees only its own line; for state 4 the captured
    // text must be empty.
    testing::internal::CaptureStdout();
    PrintStateLine("LINKA   ", c.state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
}
