// The checks of both modes, normal (CheckWatchedLinks) and ordered
// (CheckOrderedLink), against arbitrary watched-link tables and a run of
// arbitrary link lists.
//
// Input: the settings, the time, the table and the mode's state, then one
// link list per check until the input runs out. Names come from a small
// alphabet so that lists and table meet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/restart_channel.h"
#include "common/byte_order.h"
#include "common/settings.h"
#include "fuzz_support.h"
#include "monitor/check_policy.h"
#include "monitor/normal_mode.h"
#include "monitor/ordered_mode.h"
#include "monitor/watched_links.h"
#include "node/link_query.h"
#include "test_support/fake_platform.h"

namespace {

constexpr int kWriteEnd = 4;
constexpr std::size_t kRequestLength = 12;
constexpr int kMaxChecks = 64;
constexpr unsigned kBeepMilliseconds = 300;

// Sixteen names: the table takes its names from the first eight, lists from
// all sixteen, so some listed links are not watched.
std::string NameOf(std::uint8_t code) {
  std::string name = "LINK";
  name += static_cast<char>('A' + code % 16);
  name.resize(kLinkNameLength, ' ');
  return name;
}

LinkRecord *TakeLinkList(FuzzInput *input) {
  const int count = TakeByte(input) % 16;
  if (count == 0) return nullptr;
  LinkRecord *const head = NewLinkList(static_cast<std::uint32_t>(count));
  if (head == nullptr) std::abort();
  for (LinkRecord *record = head; record != nullptr; record = record->next) {
    std::memcpy(record->name, NameOf(TakeByte(input)).data(), kLinkNameLength);
    record->state = LinkStateOfStation(TakeByte(input));
    record->preferred = 0;
  }
  return head;
}

bool IsWatchedName(const unsigned char *name) {
  for (std::int32_t i = 0; i < g_watchedCount; ++i)
    if (std::memcmp(name, g_watchedNames[i], kLinkNameLength) == 0) return true;
  return false;
}

void CheckTable() {
  for (std::int32_t i = 0; i < g_watchedCount; ++i) {
    FUZZ_CHECK(g_watched[i].checkCounter >= 0);
    FUZZ_CHECK(g_watched[i].lastState >= kLinkInactive &&
               g_watched[i].lastState <= kLinkPendingDeactivation);
  }
  if (g_settings.orderedMode) {
    FUZZ_CHECK(g_currentIndex >= 0 && g_currentIndex < g_watchedCount);
    FUZZ_CHECK(g_orderedPhase >= -1 && g_orderedPhase <= 2);
  }
}

// What one check sent and sounded: whole requests for watched links, and
// beeps of the two pitches only when the beep is on.
void CheckWhatWasSent(std::size_t bytesBefore, std::size_t beepsBefore, std::size_t pairs) {
  const std::size_t sent = g_fake.written.size() - bytesBefore;
  FUZZ_CHECK(sent % kRequestLength == 0);
  for (std::size_t at = bytesBefore; at < g_fake.written.size(); at += kRequestLength)
    FUZZ_CHECK(IsWatchedName(&g_fake.written[at]));
  if (g_settings.orderedMode)
    FUZZ_CHECK(sent <= kRequestLength);
  else
    FUZZ_CHECK(sent <= pairs * kRequestLength);
  for (std::size_t i = beepsBefore; i < g_fake.beeps.size(); ++i) {
    FUZZ_CHECK(g_settings.beep);
    FUZZ_CHECK(g_fake.beeps[i].first == kLossBeepFrequency ||
               g_fake.beeps[i].first == kReconnectBeepFrequency);
    FUZZ_CHECK(g_fake.beeps[i].second == kBeepMilliseconds);
  }
}

std::size_t CountPairs(const LinkRecord *list) {
  std::size_t pairs = 0;
  for (; list != nullptr; list = list->next)
    for (std::int32_t i = 0; i < g_watchedCount; ++i)
      if (SameLinkName(list->name, g_watchedNames[i])) ++pairs;
  return pairs;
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
  ResetOrderedMode();
  FuzzInput input{data, size};

  // The settings as the command line leaves them: never negative, the
  // restart wait a whole number.
  const std::uint8_t flags = TakeByte(&input);
  g_settings.orderedMode = flags & 1;
  g_settings.beep = flags & 2;
  g_restarterStarted = !(flags & 4);
  g_fake.restarterEnded = flags & 8;
  g_settings.checkInterval = TakeI32(&input) & 0x7FFFFFFF;
  g_settings.restartWait = static_cast<double>(TakeI32(&input) & 0x7FFFFFFF);
  const std::uint64_t low = TakeU32(&input);
  g_fake.now = static_cast<std::int64_t>(low | static_cast<std::uint64_t>(TakeU32(&input)) << 32);

  // The table as selection leaves it (at least two entries in ordered
  // mode), with any counters and states that checks could have made since.
  const int minimum = g_settings.orderedMode ? 2 : 1;
  const int count = minimum + TakeByte(&input) % (17 - minimum);
  for (int i = 0; i < count; ++i) {
    AppendWatchedName(NameOf(TakeByte(&input) % 8).c_str());
    g_watched[i].lastState = TakeByte(&input) % 4;
    g_watched[i].checkCounter = TakeI32(&input) & 0x7FFFFFFF;
  }
  g_currentIndex = TakeByte(&input) % count;
  g_orderedPhase = TakeByte(&input) % 4 - 1;

  for (int check = 0; check < kMaxChecks && !IsInputUsedUp(input); ++check) {
    LinkRecord *list = TakeLinkList(&input);
    const std::size_t bytesBefore = g_fake.written.size();
    const std::size_t beepsBefore = g_fake.beeps.size();
    const std::size_t pairs = CountPairs(list);
    int status = -1;
    try {
      if (g_settings.orderedMode)
        CheckOrderedLink(list, kWriteEnd);
      else
        CheckWatchedLinks(list, kWriteEnd);
    } catch (const ExitCalled &exit) {
      status = exit.status;
    }
    FreeLinkList(list);
    // A restarter that has ended ends the monitor at its next request.
    FUZZ_CHECK(status == -1 || (status == 1 && g_restarterStarted && g_fake.restarterEnded));
    CheckWhatWasSent(bytesBefore, beepsBefore, pairs);
    CheckTable();
    if (status != -1) break;
  }
  return 0;
}
