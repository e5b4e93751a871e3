#include "node/verb_records.h"

#include "common/byte_order.h"

void StoreBufferAddress(unsigned char *record, const void *address) {
  const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
  PutU32(record + kOffsetBufferAddress, static_cast<std::uint32_t>(value));
  PutU32(record + kOffsetBufferAddressHigh, static_cast<std::uint32_t>(value >> 32));
}

unsigned char *LoadBufferAddress(const unsigned char *record) {
  const std::uint64_t value = static_cast<std::uint64_t>(GetU32(record + kOffsetBufferAddressHigh))
                                  << 32 |
                              GetU32(record + kOffsetBufferAddress);
  return reinterpret_cast<unsigned char *>(static_cast<std::uintptr_t>(value));
}
