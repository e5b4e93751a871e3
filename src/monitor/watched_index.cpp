#include "monitor/watched_index.h"

#include <cstring>

#include "monitor/watched_links.h"

namespace {

// An open-addressed hash table of the distinct names, each slot holding the
// first entry of its name, and for every entry the next entry of the same
// name, so each chain runs in index order. Slots are twice the entries at
// most, so a probe ends soon.
constexpr std::uint32_t kIndexSlotBits = 10;
constexpr std::uint32_t kIndexSlots = 1u << kIndexSlotBits;
static_assert(kIndexSlots >= 2 * kMaxWatchedLinks);

std::int16_t g_indexSlots[kIndexSlots];
std::int16_t g_nextSameName[kMaxWatchedLinks];
// The table as it stood when the index was built.
char g_indexedNames[kMaxWatchedLinks][kLinkNameLength + 1];
std::int32_t g_indexedCount = -1;

std::uint32_t HashLinkName(const char *name) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, name, kLinkNameLength);
  // Fibonacci hashing: the top bits of the product mix all 8 bytes.
  return static_cast<std::uint32_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kIndexSlotBits));
}

// The slot of `name`: the one that holds it, or the empty one where it would go.
std::uint32_t FindIndexSlot(const char *name) {
  std::uint32_t slot = HashLinkName(name);
  while (g_indexSlots[slot] != kNoWatchedEntry &&
         !SameLinkName(g_watchedNames[g_indexSlots[slot]], name))
    slot = (slot + 1) & (kIndexSlots - 1);
  return slot;
}

bool IndexMatchesTable() {
  return g_indexedCount == g_watchedCount &&
         std::memcmp(g_indexedNames, g_watchedNames,
                     static_cast<std::size_t>(g_watchedCount) * sizeof g_watchedNames[0]) == 0;
}

void BuildWatchedIndex() {
  std::memset(g_indexSlots, 0xFF, sizeof g_indexSlots);
  // From the last entry to the first, each in front of its chain: every
  // chain comes out in index order.
  for (std::int32_t i = g_watchedCount - 1; i >= 0; --i) {
    const std::uint32_t slot = FindIndexSlot(g_watchedNames[i]);
    g_nextSameName[i] = g_indexSlots[slot];
    g_indexSlots[slot] = static_cast<std::int16_t>(i);
  }
  std::memcpy(g_indexedNames, g_watchedNames,
              static_cast<std::size_t>(g_watchedCount) * sizeof g_watchedNames[0]);
  g_indexedCount = g_watchedCount;
}

}  // namespace

void UpdateWatchedIndex() {
  if (!IndexMatchesTable()) BuildWatchedIndex();
}

std::int32_t FirstWatchedEntry(const char *name) {
  return g_indexSlots[FindIndexSlot(name)];
}

std::int32_t NextWatchedEntry(std::int32_t entry) {
  return g_nextSameName[entry];
}
