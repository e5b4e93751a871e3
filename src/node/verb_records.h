// Layouts of the verb records passed to the node entry point. All integers are
// little-endian; every field is read and written at its offset.
#pragma once

#include <cstddef>
#include <cstdint>

// Common verb header: the first 12 bytes of every verb record.
constexpr std::size_t kOffsetOperationCode = 0;  // u16, selects the verb
constexpr std::size_t kOffsetPrimaryRc = 4;      // u16, written by the node
constexpr std::size_t kOffsetSecondaryRc = 8;    // u32, written by the node
constexpr std::size_t kVerbHeaderLength = 12;

constexpr std::uint16_t kPrimaryOk = 0x0000;
constexpr std::uint16_t kPrimaryNotRunning = 0x04F0;

// QueryLinkStations: 48 bytes.
constexpr std::uint16_t kQueryLinkStations = 0x210B;
constexpr std::size_t kQueryRecordLength = 48;
constexpr std::size_t kOffsetBufferAddress = 12;  // u32, low half of the data buffer's address
constexpr std::size_t kOffsetBufferSize = 16;     // u32, data buffer size; 0 asks for the size
constexpr std::size_t kOffsetTotalSize = 20;      // u32, from the node: size of its answer
constexpr std::size_t kOffsetEntriesWanted = 24;  // u16, always 1
constexpr std::size_t kOffsetTotalEntries = 26;   // u16, from the node: stations defined
constexpr std::size_t kOffsetListOptions = 28;    // u8, 0x11 or 0x09
constexpr std::size_t kOffsetStartName = 30;      // 8 bytes, a link name, no terminator
// The verb carries the buffer address in 4 bytes: a 32-bit build fills them
// with the whole address and leaves the reserved bytes from offset 40 zero,
// exactly as the node software expects. A 64-bit build cannot, so it carries
// the high half of the address in 4 of those reserved bytes, which only the
// simulated node reads.
constexpr std::size_t kOffsetBufferAddressHigh = 40;  // u32, high half of the address

constexpr std::uint8_t kListFromFirst = 0x11;
constexpr std::uint8_t kListAfterStartName = 0x09;

// Link station entry, as the node leaves it at the start of the data buffer.
constexpr std::size_t kEntryOffsetName = 2;         // 8 bytes, the link station's name
constexpr std::size_t kEntryOffsetState = 15;       // u8, the node's station state code
constexpr std::size_t kEntryOffsetPreferred = 411;  // u8, 1 for PREFERRED_NN_SERVER(YES)
constexpr std::size_t kEntryLength = 412;           // the fields read reach this far

// Station state codes that map to a LinkState other than inactive.
constexpr std::uint8_t kStationActive = 1;
constexpr std::uint8_t kStationPendingActivation = 2;
constexpr std::uint8_t kStationPendingDeactivation = 8;

// StartLinkStation: 24 bytes.
constexpr std::uint16_t kStartLinkStation = 0x2033;
constexpr std::size_t kStartRecordLength = 24;
constexpr std::size_t kOffsetStationName = 12;  // 8 bytes, the link station's name

// Writes a buffer address into a query record: at offset 12, and in a 64-bit
// build its high half at offset 40.
void StoreBufferAddress(unsigned char *record, const void *address);

// Reads the buffer address that a query record holds (a 32-bit build reads
// offset 12 alone).
unsigned char *LoadBufferAddress(const unsigned char *record);
