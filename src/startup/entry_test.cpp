/*
 * Runs TethraMain from start to end in either process role, against the scripted platform and
 * node, and checks the exit status, the printed text and the bytes sent on the channel. The
 * arguments choose the role; a restarter run takes its input from bytes queued beforehand, while a
 * monitor run is judged by what it wrote. The script and the records live in the globals g_fake
 * and g_fakeNode, so a test that runs the program several times installs them afresh before each
 * run and sets failures or input only after that.
 */
#include "startup/entry.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/help_text.h"
#include "startup/command_line.h"
#include "test_support/environment.h"
#include "test_support/tethra_fixture.h"

namespace {

// A regular expression, not plain text: the date and time differ from run to run. It is used with
// regex_match, which must cover the whole output, so a test appends a pattern for all that follows
// the start line.
const char kBannerAndStart[] =
    "\nTETHRA 1\\.8\n\nStarting at \\w{3} \\w{3} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n\n";

class Entry : public TethraTest {
 protected:
  void SetUp() override {
    TethraTest::SetUp();
    // The monitor role allocates its own query storage.
    ReleaseQueryStorage();
    // This global outlasts a run. Without the reset, a value left by an earlier test could decide
    // the checks on whether a restarter was started.
    g_restarterStarted = false;
  }

  // The vector is taken by value so that the program gets writable strings that live until the run
  // is over. The closing null pointer is not counted: {"tethra", "?"} makes three pointers and an
  // argc of 2.
  Captured Run(std::vector<std::string> arguments) {
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Captured run = Capture([&] { TethraMain(static_cast<int>(argv.size() - 1), argv.data()); });
    // The monitor keeps its query storage for its whole run; this run is over.
    ReleaseQueryStorage();
    return run;
  }

  // Appends to what is already queued, so several calls form one stream, such as a 12-byte
  // go-ahead followed by a 12-byte request.
  void QueueBytes(std::vector<unsigned char> bytes) {
    g_fake.input.insert(g_fake.input.end(), bytes.begin(), bytes.end());
  }

  // Googletest allows one capture of standard output at a time, so call this only when no other is
  // open.
  std::string HelpText() {
    testing::internal::CaptureStdout();
    PrintHelp();
    return testing::internal::GetCapturedStdout();
  }
};

// The start word travels as four bytes, low byte first, so 3 is sent as 3, 0, 0, 0. A nonzero word
// becomes the exit status at once: the restarter neither waits for the other eight bytes of the
// go-ahead nor loads the library.
TEST_F(Entry, RestarterEndsWithANonZeroStartWord) {
  for (std::int32_t word : {1, 3}) {
    InstallFakePlatform();
    QueueBytes({static_cast<unsigned char>(word), 0, 0, 0});
    Captured run = Run({"tethra", "/%^&", "3"});
    EXPECT_EQ(run.status, word);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(g_fake.nodeLibraryLoads, 0);
  }
}

// The two lines of a node library that cannot be used, for the failure that
// the platform reports.
struct LoadFailureCase {
  // False when the library itself cannot be loaded, true when it lacks the entry point; this picks
  // the wording of the line.
  bool entryMissing;
  // The restarter's whole output, compared exactly; for the monitor it becomes the end of a
  // regular expression, so a new line with brackets or other special characters would need
  // escaping.
  const char *line;
} const kLoadFailures[] = {
    {false, "TETHRA could not load the node library /opt/node/libnode.so: no such file\n"},
    {true,
     "TETHRA could not find the entry point WinVTL in the node library /opt/node/libnode.so: "
     "no such file\n"},
};

// Call it after InstallFakePlatform, which would wipe these settings.
void FailNodeLibrary(const LoadFailureCase &c) {
  g_fake.loadFails = true;
  g_fake.loadFailure.library = "/opt/node/libnode.so";
  g_fake.loadFailure.reason = "no such file";
  g_fake.loadFailure.entryMissing = c.entryMissing;
}

TEST_F(Entry, MonitorWithoutANodeLibraryEndsAfterTheCommandLine) {
  for (const LoadFailureCase &c : kLoadFailures) {
    InstallFakePlatform();
    InstallFakeNode();
    ResetWatchedLinks();
    FailNodeLibrary(c);
    // A valid command line, so that the run gets past the parsing and ends at the library instead.
    Captured run = Run({"tethra", "/T3", "LINKA"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::regex_match(run.out, std::regex(kBannerAndStart + std::string(c.line))))
        << run.out;
    // The restarter gets start word 1 and ends with us; the node is never
    // called.
    EXPECT_EQ(g_fake.written, (std::vector<unsigned char>{1, 0, 0, 0}));
    EXPECT_TRUE(g_fakeNode.calls.empty());
  }
}

TEST_F(Entry, HelpAndUsageErrorsNeedNoNodeLibrary) {
  for (const char *argument : {"?", "/X", "/T-1"}) {
    InstallFakePlatform();
    ResetWatchedLinks();
    // If one of these runs did try to load the library, the failure would show in the output as
    // well as in the count.
    g_fake.loadFails = true;
    Captured run = Run({"tethra", argument});
    EXPECT_NE(run.status, -1) << argument;
    EXPECT_EQ(g_fake.nodeLibraryLoads, 0) << argument;
    EXPECT_EQ(run.out.find("node library"), std::string::npos) << run.out;
  }
}

// A complete request waits behind the go-ahead, so the empty call list shows that the restarter
// stopped at the library and not for want of input. Unlike the monitor it prints no banner, hence
// the exact comparison.
TEST_F(Entry, RestarterWithoutANodeLibraryEndsBeforeItsFirstRequest) {
  for (const LoadFailureCase &c : kLoadFailures) {
    InstallFakePlatform();
    InstallFakeNode();
    FailNodeLibrary(c);
    QueueBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // go-ahead, wait 0
    // A request is the link name padded with blanks to 8 bytes, then four more bytes.
    QueueBytes({'L', 'I', 'N', 'K', 'A', ' ', ' ', ' ', 0, 0, 0, 0});
    Captured run = Run({"tethra", "/%^&", "3"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.line);
    EXPECT_TRUE(g_fakeNode.calls.empty());
  }
}

// The 24 queued bytes are one go-ahead and one request. The next read yields 0 bytes, which the
// restarter takes as the end of the channel, so the run ends by itself.
TEST_F(Entry, RestarterServesRequestsAfterTheGoAhead) {
  g_fakeNode.stations = {{"LINKA", 0}};
  QueueBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // go-ahead, wait 0
  QueueBytes({'L', 'I', 'N', 'K', 'A', ' ', ' ', ' ', 0, 0, 0, 0});
  Captured run = Run({"tethra", "/%^&", "3"});
  EXPECT_EQ(run.status, 0);  // the channel ended: the monitor has gone
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(g_fakeNode.calls.size(), 1u);
  EXPECT_EQ(g_fakeNode.calls[0].operationCode, 0x2033);
  EXPECT_EQ(g_fake.nodeLibraryLoads, 1);
}

TEST_F(Entry, ABadNodeTimeoutEndsTheMonitorBeforeTheGoAhead) {
  // A negative number, a text without digits, and a number in exponent form: all three are
  // refused.
  for (const char *value : {"-1", "abc", "1e3"}) {
    InstallFakePlatform();
    InstallFakeNode();
    ResetWatchedLinks();
    ScopedVariable variable("TETHRA_NODE_TIMEOUT", std::string(value));
    // The complaint goes to standard error, so it is captured apart from the banner on standard
    // output, and must name both the variable and the refused value.
    testing::internal::CaptureStderr();
    Captured run = Run({"tethra", "LINKA"});
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.status, 1) << value;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(kBannerAndStart))) << run.out;
    EXPECT_NE(errors.find("TETHRA_NODE_TIMEOUT"), std::string::npos) << errors;
    EXPECT_NE(errors.find(value), std::string::npos) << errors;
    // The restarter gets start word 1 and ends with us; nothing else goes on.
    EXPECT_EQ(g_fake.written, (std::vector<unsigned char>{1, 0, 0, 0})) << value;
    EXPECT_EQ(g_fake.nodeLibraryLoads, 0);
    EXPECT_TRUE(g_fakeNode.calls.empty());
  }
}

TEST_F(Entry, RestarterTakesTheBoundAndNamesTheMonitorInItsEvents) {
  ScopedVariable bound("TETHRA_NODE_TIMEOUT", std::string("7"));
  ScopedVariable command("TETHRA_EVENT_COMMAND", std::string("notify-operator"));
  g_fakeNode.stations = {{"LINKA", 0}};
  // The first node call gets these failing return codes in place of an answer, which leads to the
  // restart-refused event.
  g_fakeNode.injections = {{0, 0x0003, 0x00000F01}};
  QueueBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // go-ahead, wait 0
  QueueBytes({'L', 'I', 'N', 'K', 'A', ' ', ' ', ' ', 0, 0, 0, 0});
  testing::internal::CaptureStderr();
  Captured run = Run({"tethra", "/%^&", "3"});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.status, 0);
  // Exactly one call was begun and ended under the watch, and its limit came from the variable set
  // above.
  EXPECT_EQ(FakeWatchedCallsEnded(), 1);
  EXPECT_EQ(FakeWatchedBound(), 7);
  // The read end is kept from the event command.
  EXPECT_EQ(g_fake.heldChannelReadEnd, 3);
  // An assertion that stops the test, because the next lines index into the list.
  ASSERT_EQ(g_fake.commands.size(), 1u);
  EXPECT_EQ(g_fake.commands[0].variables[0], "TETHRA_EVENT=restart-refused");
  // 4141 is the fake's parent process number, while its own is 4242: the event must name the
  // monitor, not the restarter that starts the command.
  EXPECT_EQ(g_fake.commands[0].variables[4], "TETHRA_PID=4141");
}

TEST_F(Entry, RestarterEndsQuietlyOnAShortGoAhead) {
  // The lengths cut the 12-byte go-ahead at its edges: nothing at all, part of the start word, the
  // start word without the wait, and one byte short of the end. The bytes are zero, so a complete
  // start word never ends the run with a status of its own.
  for (std::size_t length : {0u, 3u, 4u, 11u}) {
    InstallFakePlatform();
    std::vector<unsigned char> goAhead(12, 0);
    goAhead.resize(length);
    QueueBytes(goAhead);
    Captured run = Run({"tethra", "/%^&", "7"});
    EXPECT_EQ(run.status, 0) << length;
    EXPECT_EQ(run.out, "") << length;
  }
}

TEST_F(Entry, RestarterNeedsAUsableDescriptor) {
  struct Case {
    std::vector<std::string> arguments;
    // The platform's answer on whether the descriptor is open. It is true for the eight bad texts,
    // so only the text can be refused there; the last case has a good number that is not open.
    bool open;
  } cases[] = {
      {{"tethra", "/%^&"}, true},        {{"tethra", "/%^&", ""}, true},
      {{"tethra", "/%^&", "abc"}, true}, {{"tethra", "/%^&", "-3"}, true},
      {{"tethra", "/%^&", "+3"}, true},  {{"tethra", "/%^&", " 3"}, true},
      {{"tethra", "/%^&", "3x"}, true},  {{"tethra", "/%^&", "99999999999"}, true},
      {{"tethra", "/%^&", "3"}, false},
  };
  for (const Case &c : cases) {
    InstallFakePlatform();
    g_fake.descriptorOpen = c.open;
    Captured run = Run(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "TETHRA's restarter was not given a usable descriptor number\n");
  }
}

TEST_F(Entry, MarkerOnlyCountsExactlyAndFirst) {
  // One character too many, one too few, and the marker doubled. Each leads to the monitor role,
  // which prints its banner and rejects the text as a parameter.
  for (const char *first : {"/%^&x", "/%^", "/%^&/%^&"}) {
    InstallFakePlatform();
    ResetWatchedLinks();
    Captured run = Run({"tethra", first, "3"});
    EXPECT_EQ(run.status, 1) << first;
    // In this regular expression syntax a dot does not match a newline, so [^]* is used to accept
    // the remaining lines.
    EXPECT_TRUE(std::regex_match(run.out, std::regex(std::string(kBannerAndStart) + "[^]*")));
    // A plain search, because the parameter contains characters that are special in a regular
    // expression.
    EXPECT_NE(run.out.find(std::string(first) + " is not a valid parameter\n\n"),
              std::string::npos);
    EXPECT_EQ(g_fake.written, (std::vector<unsigned char>{1, 0, 0, 0}));
  }
}

TEST_F(Entry, HelpRunPrintsBannerStartLineAndHelp) {
  Captured run = Run({"tethra", "?"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_match(run.out, std::regex(kBannerAndStart + std::string("[^]*"))))
      << run.out;
  // The help must be the last thing printed, so the tail of the output is compared.
  EXPECT_EQ(run.out.substr(run.out.size() - HelpText().size()), HelpText());
  EXPECT_EQ(g_fake.written, (std::vector<unsigned char>{1, 0, 0, 0}));
  // The restarter holds the report pipe's write end and the channel's read
  // end; the monitor's copies are closed.
  EXPECT_EQ(g_fake.restarterReportEnd, 8);
  // The order of closing counts here. The monitor's own ends, 4 for writing on the channel and 7
  // for reading reports, are not in the list.
  EXPECT_EQ(g_fake.closed, (std::vector<int>{8, 3}));
  EXPECT_TRUE(g_restarterStarted);
}

TEST_F(Entry, SignalsAndMissingStandardDescriptorsAreSetUpFirst) {
  // In both roles; for the monitor before the channel can take their numbers.
  Captured run = Run({"tethra", "/%^&", "3"});
  // Nothing is queued, so the restarter finds the channel ended and leaves with status 0.
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(g_fake.standardDescriptorsOpened);
  EXPECT_TRUE(g_fake.signalsSetUp);

  // Clears the flags that the restarter run has set, so that the checks below speak of the monitor
  // run alone.
  InstallFakePlatform();
  run = Run({"tethra", "?"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(g_fake.channelOpenedAfterStandardOnes);
  EXPECT_TRUE(g_fake.signalsSetUp);
}

// The channel is opened before the banner is printed, so this message, without a newline, is the
// whole output.
TEST_F(Entry, ChannelThatCannotOpenEndsAtOnce) {
  g_fake.openFails = true;
  Captured run = Run({"tethra"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "TETHRA could not allocate memory to open pipes");
}

TEST_F(Entry, RestarterThatCannotStartLeavesTheMonitorGoing) {
  g_fake.startFails = true;
  g_fakeNode.stations = {{"A", 0}};
  // The first turn of the cycle finds the node gone.
  g_fakeNode.injections = {{2, 0x04F0, 0}};
  Captured run = Run({"tethra", "A"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex("TETHRA could not allocate memory to spawn another process" +
                          std::string(kBannerAndStart) +
                          "Link A        is inactive\n\n\n"
                          "\nQuery failed: the Vantrel is not running\n"
                          "ERROR: The Query command failed, TETHRA is exiting\\.")))
      << run.out;
  // The go-ahead still goes out; the restart request does not.
  EXPECT_EQ(g_fake.written.size(), 12u);
  EXPECT_FALSE(g_restarterStarted);
}

TEST_F(Entry, StartSequenceRunsInOrder) {
  // PREF carries the preferred mark and the command line names no link, so the run watches PREF
  // and prints nothing about OTHER.
  g_fakeNode.stations = {{"PREF", 1, 1}, {"OTHER", 0}};
  // Six counts the attempts, not the repeats: after the first failure the output promises 5 more.
  g_settings.queryRetries = 6;
  // The first attempt of the first query fails, the second succeeds, and the
  // first turn of the cycle fails.
  g_fakeNode.injections = {{0, 0x04F0, 0}, {4, 0x0001, 2}};
  Captured run = Run({"tethra", "/W5", "/T3"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_match(run.out,
                               std::regex(std::string(kBannerAndStart) +
                                          "\nQuery failed: the Vantrel is not running\n"
                                          "TETHRA will retry 5 times\n"
                                          "Preferred network node link is PREF    \n"
                                          "Link PREF     is active\n"
                                          "Query failed: 0001 00000002\n"
                                          "ERROR: The Query command failed, TETHRA is exiting\\.")))
      << run.out;
  // Go-ahead with a wait of 5 seconds.
  EXPECT_EQ(g_fake.written, (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0x40}));
  // Both sleeps are the 3 seconds of /T3 in milliseconds. The 5 of /W5 goes to the restarter in
  // the go-ahead and causes no sleep here.
  EXPECT_EQ(g_fake.sleeps, (std::vector<std::uint32_t>{3000, 3000}));
  // The repeated query does not load the library again.
  EXPECT_EQ(g_fake.nodeLibraryLoads, 1);
}

}  // namespace
