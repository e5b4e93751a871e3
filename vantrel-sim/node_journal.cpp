/*
 * Keeps the node's counts and recent log lines in one fixed block of mapped bytes, the lines in a
 * ring of slots. An append fills the slot of the next call number and then raises the count of
 * calls; a reader walks from the cleared mark up to that count, so the two counts alone decide
 * which slots matter. Clearing moves the mark and leaves the slots as they are. No function here
 * takes a lock, so the caller holds the node lock around the steps of a change.
 */
#include "node_journal.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>

#include "common/byte_order.h"
#include "node_store.h"

namespace vantrel {

namespace {

constexpr std::string_view kJournalMagic = "vantrel-sim journal 1\n";
constexpr std::size_t kJournalMagicLength = 32;
constexpr std::size_t kOffsetCalls = 32;      // u64 verb calls counted so far
constexpr std::size_t kOffsetCleared = 40;    // u64 the log shows the calls after this one
constexpr std::size_t kOffsetChanges = 48;    // u64 node file writes so far
constexpr std::size_t kOffsetStarts = 56;     // u64 StartLinkStation calls among the calls
constexpr std::size_t kSlotOffsetCall = 0;    // u64 the call's number
constexpr std::size_t kSlotOffsetLength = 8;  // u16 bytes of the log line
constexpr std::size_t kSlotOffsetText = 10;   // the log line, no terminator
// A slot is 10 bytes of fields and 118 of text; changing one of these constants alone stops the
// build here.
static_assert(kSlotOffsetText + kLogTextLimit == kJournalSlotLength);
static_assert(kJournalSlots == kLogLineLimit + 1);

// A header count in one aligned 8-byte store, so that no process ever sees
// (or leaves behind) half of it; the mapping is page-aligned and every count
// lies at a multiple of 8.
void StoreCount(unsigned char *bytes, std::size_t offset, std::uint64_t value) {
  // The bytes are turned round before the store, so that the native 8-byte write leaves
  // little-endian order in the file.
  if constexpr (std::endian::native == std::endian::big) {
    unsigned char little[8];
    PutU64(little, value);
    std::memcpy(&value, little, sizeof value);
  }
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t *>(bytes + offset))
      .store(value, std::memory_order_release);
}

std::uint64_t LoadCount(const unsigned char *bytes, std::size_t offset) {
  return GetU64(bytes + offset);
}

// Call 1501 goes to slot 1501 % 1001 = 500, at byte 64 + 500 * 128 = 64064, over what call 500
// left there.
unsigned char *SlotOf(unsigned char *bytes, std::uint64_t call) {
  return bytes + kJournalHeaderLength + (call % kJournalSlots) * kJournalSlotLength;
}

const unsigned char *SlotOf(const unsigned char *bytes, std::uint64_t call) {
  return bytes + kJournalHeaderLength + (call % kJournalSlots) * kJournalSlotLength;
}

}  // namespace

void FormatJournal(unsigned char *bytes, std::uint64_t changes) {
  std::memset(bytes, 0, kJournalSize);
  std::memcpy(bytes, kJournalMagic.data(), kJournalMagic.size());
  PutU64(bytes + kOffsetChanges, changes);
}

bool IsBlankJournal(const unsigned char *bytes) {
  return std::all_of(bytes, bytes + kJournalHeaderLength, [](unsigned char b) { return b == 0; });
}

bool CheckJournal(const unsigned char *bytes, std::string *error) {
  unsigned char magic[kJournalMagicLength] = {};
  std::memcpy(magic, kJournalMagic.data(), kJournalMagic.size());
  if (std::memcmp(bytes, magic, sizeof magic) != 0) {
    *error = "not a vantrel-sim journal of version 1";
    return false;
  }
  if (LoadCount(bytes, kOffsetCleared) > LoadCount(bytes, kOffsetCalls)) {
    *error = "the log is cleared beyond the last call";
    return false;
  }
  return true;
}

std::uint64_t GetJournalCalls(const unsigned char *bytes) {
  return LoadCount(bytes, kOffsetCalls);
}

std::uint64_t GetJournalStartCalls(const unsigned char *bytes) {
  return LoadCount(bytes, kOffsetStarts);
}

std::uint64_t GetJournalChanges(const unsigned char *bytes) {
  return LoadCount(bytes, kOffsetChanges);
}

void CountNodeChange(unsigned char *bytes) {
  StoreCount(bytes, kOffsetChanges, LoadCount(bytes, kOffsetChanges) + 1);
}

void AppendJournalCall(unsigned char *bytes, const std::string &line, bool start) {
  const std::uint64_t call = LoadCount(bytes, kOffsetCalls) + 1;
  unsigned char *slot = SlotOf(bytes, call);
  // A longer line is cut, which keeps the copy inside the slot and the length within 16 bits.
  const std::size_t length = std::min(line.size(), kLogTextLimit);
  PutU64(slot + kSlotOffsetCall, call);
  PutU16(slot + kSlotOffsetLength, static_cast<std::uint16_t>(length));
  std::memcpy(slot + kSlotOffsetText, line.data(), length);
  if (start) StoreCount(bytes, kOffsetStarts, LoadCount(bytes, kOffsetStarts) + 1);
  StoreCount(bytes, kOffsetCalls, call);
}

bool ReadJournalLog(const unsigned char *bytes, std::vector<std::string> *log, std::string *error) {
  log->clear();
  const std::uint64_t calls = LoadCount(bytes, kOffsetCalls);
  // Held to at most `calls`, so that the subtraction below cannot wrap round on a header whose
  // counts contradict each other.
  std::uint64_t first = std::min(LoadCount(bytes, kOffsetCleared), calls);
  // With 1500 calls and nothing cleared, `first` becomes 500 and calls 501 to 1500 are read.
  if (calls - first > kLogLineLimit) first = calls - kLogLineLimit;
  // If `calls` is the largest 64-bit value, `call <= calls` always holds; the step past it wraps
  // to 0, which ends the loop.
  for (std::uint64_t call = first + 1; call <= calls && call != 0; ++call) {
    const unsigned char *slot = SlotOf(bytes, call);
    const std::uint16_t length = GetU16(slot + kSlotOffsetLength);
    std::string line;
    // A length over the limit leaves the line empty instead of reading past the slot, and
    // IsLogText then refuses it.
    if (length <= kLogTextLimit)
      line.assign(reinterpret_cast<const char *>(slot + kSlotOffsetText), length);
    if (GetU64(slot + kSlotOffsetCall) != call || !IsLogText(line)) {
      *error = "the log slot of call " + std::to_string(call) + " does not hold that call";
      return false;
    }
    log->push_back(line);
  }
  return true;
}

void ClearJournalLog(unsigned char *bytes) {
  StoreCount(bytes, kOffsetCleared, LoadCount(bytes, kOffsetCalls));
}

void ClearJournalLogThrough(unsigned char *bytes, std::uint64_t call) {
  if (call <= LoadCount(bytes, kOffsetCalls) && call > LoadCount(bytes, kOffsetCleared))
    StoreCount(bytes, kOffsetCleared, call);
}

void ResetJournalCalls(unsigned char *bytes) {
  // Cleared first: each store leaves a journal that CheckJournal accepts.
  StoreCount(bytes, kOffsetCleared, 0);
  StoreCount(bytes, kOffsetStarts, 0);
  // The old slots keep their bytes, but with no calls counted none is read, and new calls write
  // over them from slot 1.
  StoreCount(bytes, kOffsetCalls, 0);
}

}  // namespace vantrel
