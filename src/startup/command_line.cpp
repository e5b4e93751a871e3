/*
 * Turns the monitor's arguments into settings and watched names. Each argument is sorted by its
 * first characters into an option, a request for help, the all-links mark or a link name, and
 * takes effect at once, so an error stops the reading where it stands. Rules that concern several
 * arguments are checked after the last one. The exits for errors and help send a start word before
 * ending the process, because the restarter is waiting on the channel for it and ends with the
 * same status.
 */
#include "startup/command_line.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "channel/restart_channel.h"
#include "common/help_text.h"
#include "common/link_name.h"
#include "common/settings.h"
#include "monitor/watched_links.h"
#include "platform/platform.h"

namespace {

[[noreturn]] void UsageExit(int writeEnd) {
  PrintHelp();
  SendStartWord(writeEnd, 1);
  EndProcess(1);
}

[[noreturn]] void NegativeNumberExit(int writeEnd, char letter) {
  std::printf("You can not specify a negative number on the /%c parameter\n", letter);
  SendStartWord(writeEnd, 3);
  EndProcess(3);
}

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void ReadLinkName(const char *argument, int writeEnd) {
  std::size_t length = std::strlen(argument);
  if (length > kLinkNameLength) {
    std::printf("Link names can only be 8 characters. %s has been truncated\n\n", argument);
    length = kLinkNameLength;
  }
  const LinkNameText name = MakeLinkName(argument, length);
  if (!AppendWatchedName(name.text)) {
    std::printf("TETHRA can watch at most %d links; %s is one too many\n\n", kMaxWatchedLinks,
                name.text);
    UsageExit(writeEnd);
  }
}

void ReadOption(const char *argument, int writeEnd) {
  // The caller has made sure that a character follows the dash or slash, so this points at worst
  // to the terminator: a bare /T reads as 0.
  const char *number = argument + 2;
  switch (argument[1]) {
    case '?':
      UsageExit(writeEnd);
    case 'O':
    case 'o':
      g_settings.orderedMode = true;
      break;
    case 'Q':
    case 'q':
      g_settings.beep = false;
      break;
    case 'R':
    case 'r': {
      const std::int32_t retries = ReadOptionNumber(number);
      // A negative count is taken as 0 here, where /T and /W end the run.
      g_settings.queryRetries = retries < 0 ? 0 : retries;
      break;
    }
    case 'T':
    case 't': {
      const std::int32_t interval = ReadOptionNumber(number);
      if (interval < 0) NegativeNumberExit(writeEnd, 'T');
      g_settings.checkInterval = interval;
      break;
    }
    case 'W':
    case 'w': {
      const std::int32_t wait = ReadOptionNumber(number);
      if (wait < 0) NegativeNumberExit(writeEnd, 'W');
      g_settings.restartWait = static_cast<double>(wait);
      break;
    }
    default:
      std::printf("%s is not a valid parameter\n\n", argument);
      UsageExit(writeEnd);
  }
}

}  // namespace

std::int32_t ReadOptionNumber(const char *text) {
  while (IsWhiteSpace(*text)) ++text;
  bool negative = false;
  // One sign at most is stepped over; in "+-5" the minus then stops the digits and the result is
  // 0.
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Accumulated in 64 bits and held at the 32-bit bounds, so that no digit
  // string can overflow.
  std::int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    // Held at 2147483648, one past the largest value, so the next step stays far inside 64 bits
    // and a minus sign still reaches -2147483648.
    if (magnitude > INT32_MAX) magnitude = static_cast<std::int64_t>(INT32_MAX) + 1;
  }
  if (negative) return static_cast<std::int32_t>(-magnitude);
  return static_cast<std::int32_t>(magnitude > INT32_MAX ? INT32_MAX : magnitude);
}

void ParseCommandLine(int count, char *const *arguments, int writeEnd) {
  for (int i = 0; i < count; ++i) {
    const char *argument = arguments[i];
    // A lone dash or slash is no option and falls through to the link names, as does an empty
    // argument.
    if ((argument[0] == '-' || argument[0] == '/') && argument[1] != '\0') {
      ReadOption(argument, writeEnd);
    } else if (std::strcmp(argument, "?") == 0) {
      UsageExit(writeEnd);
    } else if (std::strcmp(argument, "*") == 0) {
      g_settings.allLinksMode = true;
    } else {
      ReadLinkName(argument, writeEnd);
    }
  }

  // Checked after the loop, so that /O and * are refused in either order.
  if (g_settings.orderedMode && g_settings.allLinksMode) {
    std::printf("ERROR: You can not specify the /O option and the * option\n");
    std::printf("  at the same time.\n\n");
    UsageExit(writeEnd);
  }
  // The count includes repeats, so the same name given twice passes.
  if (g_settings.orderedMode && g_watchedCount < 2) {
    std::printf("ERROR: When using the /O option, you must provide \n");
    std::printf("  the names of at least two links to keep active.\n\n");
    UsageExit(writeEnd);
  }
}
