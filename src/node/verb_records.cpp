#include "node/verb_records.h"

#include "common/byte_order.h"

namespace {

// The record's layout as the node software reads it: each field inside the
// record, in order, the address field exactly 4 bytes, and the high half of
// a 64-bit address in the reserved bytes after the last named field.
static_assert(kOffsetBufferAddress == kVerbHeaderLength);
static_assert(kOffsetBufferAddress + 4 == kOffsetBufferSize);
static_assert(kOffsetBufferSize + 4 == kOffsetTotalSize);
static_assert(kOffsetTotalSize + 4 == kOffsetEntriesWanted);
static_assert(kOffsetEntriesWanted + 2 == kOffsetTotalEntries);
static_assert(kOffsetTotalEntries + 2 == kOffsetListOptions);
static_assert(kOffsetListOptions + 2 == kOffsetStartName);
static_assert(kOffsetStartName + 8 <= kOffsetBufferAddressHigh);
static_assert(kOffsetBufferAddressHigh + 4 <= kQueryRecordLength);
static_assert(kQueryRecordLength == 48);
static_assert(kOffsetStationName + 8 + 4 == kStartRecordLength);

// A 32-bit build: the whole address fits the 4 bytes at offset 12.
constexpr bool kAddressFitsTheVerb = sizeof(void *) == 4;
static_assert(sizeof(void *) == 4 || sizeof(void *) == 8, "a 32-bit or 64-bit build");
static_assert(!kAddressFitsTheVerb || sizeof(std::uintptr_t) == sizeof(std::uint32_t));

}  // namespace

void StoreBufferAddress(unsigned char *record, const void *address) {
  const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
  PutU32(record + kOffsetBufferAddress, static_cast<std::uint32_t>(value));
  // A 32-bit build leaves the reserved bytes as the node software expects
  // them: zero.
  PutU32(record + kOffsetBufferAddressHigh,
         kAddressFitsTheVerb ? 0u : static_cast<std::uint32_t>(value >> 32));
}

unsigned char *LoadBufferAddress(const unsigned char *record) {
  std::uint64_t value = GetU32(record + kOffsetBufferAddress);
  if constexpr (!kAddressFitsTheVerb)
    value |= static_cast<std::uint64_t>(GetU32(record + kOffsetBufferAddressHigh)) << 32;
  return reinterpret_cast<unsigned char *>(static_cast<std::uintptr_t>(value));
}
