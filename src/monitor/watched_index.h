// The index of the watched names: from a link name to the table's entries of
// that name, for whatever looks up many names in one check.
#pragma once

#include <cstdint>

constexpr std::int32_t kNoWatchedEntry = -1;

// Builds the index again when the table no longer matches it (only link
// selection changes the names); cheap when it does.
void UpdateWatchedIndex();

// The first entry, in index order, whose name has the 8 bytes of `name`, or
// kNoWatchedEntry. The index must be up to date.
std::int32_t FirstWatchedEntry(const char *name);

// The entry after `entry` with the same name, in index order, or
// kNoWatchedEntry.
std::int32_t NextWatchedEntry(std::int32_t entry);
