// The monitor's command line: any list of arguments through ParseCommandLine,
// with every exit caught. The input is the arguments, each ended by a NUL
// byte (the last one by the end of the input).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/settings.h"
#include "fuzz_support.h"
#include "monitor/watched_links.h"
#include "startup/command_line.h"
#include "test_support/fake_platform.h"

namespace {

constexpr int kWriteEnd = 4;

std::vector<std::string> SplitArguments(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> arguments;
  if (size == 0) return arguments;
  std::string argument;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(argument);
      argument.clear();
    } else {
      argument += static_cast<char>(data[i]);
    }
  }
  if (data[size - 1] != 0) arguments.push_back(argument);
  return arguments;
}

// Every entry of the table holds a link name: 8 bytes without a lower-case
// letter, then the NUL.
void CheckWatchedTable() {
  FUZZ_CHECK(g_watchedCount >= 0 && g_watchedCount <= kMaxWatchedLinks);
  for (std::int32_t i = 0; i < g_watchedCount; ++i) {
    for (std::size_t k = 0; k < kLinkNameLength; ++k)
      FUZZ_CHECK(!(g_watchedNames[i][k] >= 'a' && g_watchedNames[i][k] <= 'z'));
    FUZZ_CHECK(g_watchedNames[i][kLinkNameLength] == '\0');
    FUZZ_CHECK(g_watched[i].lastState == 0 && g_watched[i].checkCounter == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  StartFuzzRun();
  ResetSettings();
  ResetWatchedLinks();
  std::vector<std::string> arguments = SplitArguments(data, size);
  std::vector<char *> argv;
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int status = -1;
  try {
    ParseCommandLine(static_cast<int>(arguments.size()), argv.data(), kWriteEnd);
  } catch (const ExitCalled &exit) {
    status = exit.status;
  }

  CheckWatchedTable();
  if (status == -1) {
    // Returned: every check has passed, and nothing went on the channel.
    FUZZ_CHECK(g_fake.written.empty());
    FUZZ_CHECK(g_settings.checkInterval >= 0);
    FUZZ_CHECK(g_settings.restartWait >= 0.0);
    FUZZ_CHECK(g_settings.queryRetries >= 0);
    FUZZ_CHECK(!(g_settings.orderedMode && g_settings.allLinksMode));
    FUZZ_CHECK(!g_settings.orderedMode || g_watchedCount >= 2);
  } else {
    // Ended: status 1 or 3, told to the restarter by the start word alone.
    FUZZ_CHECK(status == 1 || status == 3);
    FUZZ_CHECK(g_fake.written.size() == 4);
    FUZZ_CHECK(GetI32(g_fake.written.data()) == status);
  }
  return 0;
}
