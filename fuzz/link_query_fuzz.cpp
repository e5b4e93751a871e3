// The link-station query against a hostile node: every call's return codes,
// totals, entry and buffer address come from the fuzz input. The query must
// never read outside its data buffer, leak a record, or take memory the node
// merely asks for.
//
// Input: one byte that chooses how many queries run (and whether the first is
// the first query with retries), then one script per node call: a byte of
// flags and the values that the flags ask for. Once the script has run out,
// every call fails.
#include <cstdint>
#include <cstring>

#include "common/byte_order.h"
#include "common/settings.h"
#include "fuzz_support.h"
#include "node/link_query.h"
#include "node/node_entry.h"
#include "node/verb_records.h"
#include "test_support/fake_platform.h"

namespace {

constexpr std::uint16_t kScriptEndedPrimary = 0x0FFF;

// Flags of one call's script.
constexpr std::uint8_t kCodesMask = 0x03;          // 0, 1: success; 2: not running; 3: codes follow
constexpr std::uint8_t kWriteTotalSize = 0x04;     // a 4-byte total size needed follows
constexpr std::uint8_t kWriteTotalEntries = 0x08;  // a 2-byte total number of entries follows
constexpr std::uint8_t kWriteEntry = 0x10;         // name, state, flag and offset follow
constexpr int kAddressShift = 5;                   // 2 bits: how the address is left
constexpr std::uint8_t kScribble = 0x80;           // an offset and a byte for the record follow

FuzzInput g_script{nullptr, 0};
std::uint32_t g_totalEntries = 0;  // the most that any call reported

void WriteEntry(unsigned char *record) {
  const std::string name = TakeBytes(&g_script, kLinkNameLength);
  const std::uint8_t state = TakeByte(&g_script);
  const std::uint8_t preferred = TakeByte(&g_script);
  const std::uint16_t offset = TakeU16(&g_script);
  // A node writes only into the buffer it was given, as large as it was told.
  unsigned char *buffer = LoadBufferAddress(record);
  const std::uint32_t size = GetU32(record + kOffsetBufferSize);
  if (buffer == nullptr || size < kEntryLength) return;
  unsigned char *entry = buffer + offset % (size - kEntryLength + 1);
  std::memcpy(entry + kEntryOffsetName, name.data(), name.size());
  entry[kEntryOffsetState] = state;
  entry[kEntryOffsetPreferred] = preferred;
}

void LeaveAddress(unsigned char *record, int how) {
  switch (how) {
    case 1:
      StoreBufferAddress(record, nullptr);
      break;
    case 2: {
      // Near the data buffer, inside or outside it; formed as a number, as a
      // node that knows nothing of our objects would.
      const auto near = reinterpret_cast<std::uintptr_t>(LoadBufferAddress(record)) +
                        static_cast<std::uintptr_t>(static_cast<std::intptr_t>(TakeI32(&g_script)));
      StoreBufferAddress(record, reinterpret_cast<const void *>(near));
      break;
    }
    case 3:
      PutU32(record + kOffsetBufferAddress, TakeU32(&g_script));
      PutU32(record + kOffsetBufferAddressHigh, TakeU32(&g_script));
      break;
    default:
      break;
  }
}

void HostileNode(unsigned char *record, std::uint32_t length) {
  FUZZ_CHECK(length == kQueryRecordLength);
  FUZZ_CHECK(GetU16(record + kOffsetOperationCode) == kQueryLinkStations);
  if (IsInputUsedUp(g_script)) {
    PutU16(record + kOffsetPrimaryRc, kScriptEndedPrimary);
    return;
  }
  const std::uint8_t flags = TakeByte(&g_script);
  std::uint16_t primary = 0;
  std::uint32_t secondary = 0;
  if ((flags & kCodesMask) == 2) primary = kPrimaryNotRunning;
  if ((flags & kCodesMask) == 3) {
    primary = TakeU16(&g_script);
    secondary = TakeU32(&g_script);
  }
  PutU16(record + kOffsetPrimaryRc, primary);
  PutU32(record + kOffsetSecondaryRc, secondary);
  if (flags & kWriteTotalSize) PutU32(record + kOffsetTotalSize, TakeU32(&g_script));
  if (flags & kWriteTotalEntries) {
    const std::uint16_t total = TakeU16(&g_script);
    PutU16(record + kOffsetTotalEntries, total);
    if (total > g_totalEntries) g_totalEntries = total;
  }
  if (flags & kWriteEntry) WriteEntry(record);
  LeaveAddress(record, (flags >> kAddressShift) & 3);
  if (flags & kScribble) {
    const std::uint8_t at = TakeByte(&g_script) % kQueryRecordLength;
    record[at] = TakeByte(&g_script);
    if (at == kOffsetTotalEntries || at == kOffsetTotalEntries + 1)
      g_totalEntries = 0xFFFF;  // any total is possible now
  }
}

void CheckList(const LinkRecord *list) {
  std::uint32_t count = 0;
  for (const LinkRecord *record = list; record != nullptr; record = record->next) {
    FUZZ_CHECK(record->state <= kLinkPendingDeactivation);
    ++count;
  }
  FUZZ_CHECK(count <= g_totalEntries);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  SilenceStandardOutput();
  g_nodeEntry = HostileNode;
  // The monitor allocates its query storage once and keeps it; so does this
  // target, across all runs.
  AllocateQueryStorage();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  StartFuzzRun();
  ResetSettings();
  g_script = FuzzInput{data, size};
  g_totalEntries = 0;
  const std::uint8_t plan = TakeByte(&g_script);
  const int queries = 1 + (plan & 3);
  for (int i = 0; i < queries; ++i) {
    LinkRecord *list = nullptr;
    if (i == 0 && (plan & 4)) {
      g_settings.queryRetries = 1 + (plan >> 3) % 3;
      try {
        list = QueryLinksWithRetries();
      } catch (const ExitCalled &exit) {
        FUZZ_CHECK(exit.status == 1);
      }
    } else {
      list = QueryLinks();
    }
    CheckList(list);
    FreeLinkList(list);
    FUZZ_CHECK(CurrentBufferSize() >= kEntryLength);
    // Nothing but the start word, the go-ahead and requests go on the channel.
    FUZZ_CHECK(g_fake.written.empty());
  }
  return 0;
}
