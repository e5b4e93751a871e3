/*
 * Runs the command-line reader on lists of arguments and looks at all it leaves behind: the
 * settings, the watched names, the printed text, the exit status and the start word on the
 * channel. A run that returns normally shows status -1, which tells it apart from one that ended
 * the process. Settings and names are global, so tests that parse more than once reset what the
 * next run depends on.
 */
#include "startup/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/help_text.h"
#include "test_support/tethra_fixture.h"

namespace {

std::string HelpText() {
  testing::internal::CaptureStdout();
  PrintHelp();
  return testing::internal::GetCapturedStdout();
}

class CommandLine : public TethraTest {
 protected:
  Captured Parse(std::vector<std::string> arguments) {
    std::vector<char *> pointers;
    // The parser wants writable C strings; these point into the by-value vector, which outlives
    // the call below.
    for (std::string &argument : arguments) pointers.push_back(argument.data());
    return Capture(
        [&] { ParseCommandLine(static_cast<int>(pointers.size()), pointers.data(), 4); });
  }

  // The start words written on the channel.
  std::vector<std::int32_t> StartWords() {
    std::vector<std::int32_t> words;
    // A tail shorter than four bytes would be left out of the list.
    for (std::size_t i = 0; i + 4 <= g_fake.written.size(); i += 4)
      words.push_back(GetI32(g_fake.written.data() + i));
    return words;
  }

  std::vector<std::string> Watched() {
    std::vector<std::string> names;
    // Names come back with their blank padding, so the expected values are written eight
    // characters wide.
    for (int i = 0; i < g_watchedCount; ++i) names.emplace_back(g_watchedNames[i]);
    return names;
  }
};

TEST_F(CommandLine, HelpTextIsTheTwentyFiveLines) {
  const std::string help = HelpText();
  // Compared byte for byte, so even the blank before a line break, as after "names that you want",
  // has to stay.
  EXPECT_EQ(help,
            "TETHRA is used to keep APPC links active as much as possible.  The\n"
            "most common use is to keep APPN end nodes talking to their network nodes.\n\n"
            "If you invoke TETHRA with no arguements, it will look through your link\n"
            "definitions for a link marked as PREFERRED_NN_SERVER(YES). If it finds one\n"
            "it will keep that link active. If you only have one link defined, it will\n"
            "pick it to keep active, even if it isn't marked as PREFERRED.\n\n"
            "Your other choice is to pass TETHRA a list of link names that you want \n"
            "kept active. It will only pay attention to those links. If you type\n"
            "TETHRA *  it will try to keep all your defined links active.\n\n"
            "No matter which links are selected, TETHRA wakes up, checks\n"
            "the links, tries to reactivate any that need it and then goes back\n"
            "to sleep.\n\n"
            "Format:\n"
            "  TETHRA\n"
            "     ?       - gives help for TETHRA\n"
            "     /Tn     - check the links every n seconds (default is 10)\n"
            "     /Wn     - wait n seconds before attempting to restart a lost link\n"
            "               (default is 30)\n"
            "     /Rn     - retry the Query command n times before giving up\n"
            "               (default is 6)\n"
            "     /Q      - don't beep when links go up or down\n"
            "     /O      - watch the links given, but one at a time, in order\n"
            "               As long as one link is up, TETHRA won't bother with the rest\n"
            "     *       - keep up all defined links\n"
            "     name(s) - the names of one or more links to keep active\n\n");
}

TEST_F(CommandLine, OptionsSetTheSettings) {
  // Options without digits read as 0, so "/T" and "/Tabc" both give an interval of 0. Reading
  // stops at the first other character, so "/T5s" gives 5. When an option is repeated the last one
  // wins: "/T3", "/T4" leaves 4. "/R4294967297" is 2^32 + 1 and would come out as 1 if it wrapped;
  // it must stop at 2147483647.
  struct Case {
    std::vector<std::string> arguments;
    std::int32_t interval;
    double wait;
    std::int32_t retries;
    bool beep;
  } cases[] = {
      {{}, 10, 30.0, 6, true},
      {{"/t20"}, 20, 30.0, 6, true},
      {{"-T20"}, 20, 30.0, 6, true},
      {{"/T0", "/W0"}, 0, 0.0, 6, true},
      {{"/T"}, 0, 30.0, 6, true},
      {{"/R"}, 10, 30.0, 0, true},
      {{"/R-2"}, 10, 30.0, 0, true},
      {{"/Tabc"}, 0, 30.0, 6, true},
      {{"/T+7"}, 7, 30.0, 6, true},
      {{"/T5s"}, 5, 30.0, 6, true},
      {{"/T 12"}, 12, 30.0, 6, true},
      {{"/T\t 9x"}, 9, 30.0, 6, true},
      {{"/T3", "/T4"}, 4, 30.0, 6, true},
      {{"/w45", "-r2"}, 10, 45.0, 2, true},
      {{"/Q"}, 10, 30.0, 6, false},
      {{"-qx"}, 10, 30.0, 6, false},
      // Beyond the 32-bit range a number stops at the range's end.
      {{"/T99999999999999999999"}, 2147483647, 30.0, 6, true},
      {{"/W2147483648"}, 10, 2147483647.0, 6, true},
      {{"/R4294967297"}, 10, 30.0, 2147483647, true},
      {{"/R-99999999999"}, 10, 30.0, 0, true},
  };
  for (const Case &c : cases) {
    // Back to the defaults, or an option from the case before would show up in the columns this
    // one leaves alone.
    ResetSettings();
    Captured run = Parse(c.arguments);
    const std::string what = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(run.status, -1) << what;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_EQ(g_settings.checkInterval, c.interval) << what;
    EXPECT_EQ(g_settings.restartWait, c.wait) << what;
    EXPECT_EQ(g_settings.queryRetries, c.retries) << what;
    EXPECT_EQ(g_settings.beep, c.beep) << what;
    // A good command line sends nothing itself; the go-ahead comes later, from RunMonitor.
    EXPECT_TRUE(g_fake.written.empty()) << what;
  }
}

TEST_F(CommandLine, UsageExitsPrintSendAndEnd) {
  // Captured once ahead of the cases, since each run's output is compared with its own message
  // followed by this text.
  const std::string help = HelpText();
  // A dash followed by a digit is an unknown option, not a number, hence the "-5" case. In
  // {"/T-5", "?"} the negative number ends the run before the question mark is reached, so no help
  // is printed and the status is 3. Truncating a name does not end the run, so "LONGNAME12" is
  // followed by "?" to bring about an exit.
  struct Case {
    std::vector<std::string> arguments;
    std::string before;  // printed ahead of the help text
    bool help;
    int status;
  } cases[] = {
      {{"?"}, "", true, 1},
      {{"/?"}, "", true, 1},
      {{"-?x"}, "", true, 1},
      {{"/X"}, "/X is not a valid parameter\n\n", true, 1},
      {{"-5"}, "-5 is not a valid parameter\n\n", true, 1},
      {{"/%^&x"}, "/%^&x is not a valid parameter\n\n", true, 1},
      {{"/W-1"}, "You can not specify a negative number on the /W parameter\n", false, 3},
      {{"-t-5"}, "You can not specify a negative number on the /T parameter\n", false, 3},
      {{"/T-5", "?"}, "You can not specify a negative number on the /T parameter\n", false, 3},
      {{"/O", "A"},
       "ERROR: When using the /O option, you must provide \n"
       "  the names of at least two links to keep active.\n\n",
       true,
       1},
      {{"/O"},
       "ERROR: When using the /O option, you must provide \n"
       "  the names of at least two links to keep active.\n\n",
       true,
       1},
      {{"/O", "*", "A", "B"},
       "ERROR: You can not specify the /O option and the * option\n"
       "  at the same time.\n\n",
       true,
       1},
      {{"LONGNAME12", "?"},
       "Link names can only be 8 characters. LONGNAME12 has been truncated\n\n",
       true,
       1},
      {{"EIGHTCHR", "?"}, "", true, 1},  // exactly 8 characters: nothing to truncate
  };
  for (const Case &c : cases) {
    // The start words are read from everything written to the fake, so each case needs an empty
    // one.
    InstallFakePlatform();
    ResetSettings();
    ResetWatchedLinks();
    Captured run = Parse(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments[0];
    EXPECT_EQ(run.out, c.before + (c.help ? help : "")) << c.arguments[0];
    // Exactly one start word goes out, and it equals the exit status, so both processes end alike.
    EXPECT_EQ(StartWords(), std::vector<std::int32_t>{c.status}) << c.arguments[0];
  }
}

TEST_F(CommandLine, LaterArgumentsAreNeverRead) {
  Captured run = Parse({"A", "?", "B"});
  EXPECT_EQ(run.status, 1);
  // A was stored before the question mark ended the run; B was never reached.
  EXPECT_EQ(Watched(), std::vector<std::string>{"A       "});
}

TEST_F(CommandLine, LinkNamesGoIntoTheTable) {
  Captured run = Parse({"linka", "-", "", "??", "**", "abcdefghij", "linka"});
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.out, "Link names can only be 8 characters. abcdefghij has been truncated\n\n");
  EXPECT_EQ(Watched(), (std::vector<std::string>{"LINKA   ", "-       ", "        ", "??      ",
                                                 "**      ", "ABCDEFGH", "LINKA   "}));
}

TEST_F(CommandLine, ModesAndClosingChecksThatPass) {
  // Two equal names are enough for /O, which counts entries and not different links.
  Captured run = Parse({"/O", "A", "A"});
  EXPECT_EQ(run.status, -1);
  EXPECT_TRUE(g_settings.orderedMode);
  EXPECT_EQ(g_watchedCount, 2);

  // Without these resets the ordered mode and the two names from the first run would carry over
  // into the second.
  ResetSettings();
  ResetWatchedLinks();
  // The letter after the slash decides, so "/ox" counts as /O. Two names are given, which leaves
  // the clash with * as the only reason to refuse.
  run = Parse({"*", "C", "D", "/ox"});
  EXPECT_EQ(run.status, 1);  // /O with * is refused after the last argument
}

TEST_F(CommandLine, TheFiveHundredThirteenthNameIsRefused) {
  std::vector<std::string> arguments;
  // The names run from L0 to L512, so L512 is the 513th and the one refused. The message shows it
  // padded to eight characters, hence the run of blanks in the expected text.
  for (int i = 0; i < 513; ++i) arguments.push_back("L" + std::to_string(i));
  Captured run = Parse(arguments);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "TETHRA can watch at most 512 links; L512     is one too many\n\n" + HelpText());
  // The refused name adds nothing to the count.
  EXPECT_EQ(g_watchedCount, 512);
  EXPECT_EQ(StartWords(), std::vector<std::int32_t>{1});

  InstallFakePlatform();
  ResetWatchedLinks();
  // With L512 gone exactly 512 names remain, which must fill the table without an error.
  arguments.pop_back();
  run = Parse(arguments);
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(g_watchedCount, 512);
}

}  // namespace
