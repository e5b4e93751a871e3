#include "node/link_query.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/settings.h"
#include "events/events.h"
#include "node/node_call.h"
#include "node/verb_records.h"
#include "platform/platform.h"

namespace {

unsigned char *g_queryRecord = nullptr;
unsigned char *g_dataBuffer = nullptr;
std::uint32_t g_bufferSize = 0;
// The failure line of the last query, empty when it printed none: the text
// of the exiting event when the first query gives up.
char g_failureLine[64];

[[noreturn]] void FailQueryStorage() {
  std::printf("TETHRA could not allocate memory to issue QUERY commands\n");
  EndProcess(1);
}

// Prints the failure, if the node reported one; true on success.
bool ExamineReturnCodes() {
  const std::uint16_t primary = GetU16(g_queryRecord + kOffsetPrimaryRc);
  if (primary == kPrimaryOk) return true;
  if (primary == kPrimaryNotRunning) {
    std::snprintf(g_failureLine, sizeof g_failureLine,
                  "\nQuery failed: the Vantrel is not running\n");
  } else {
    const std::uint32_t secondary = GetU32(g_queryRecord + kOffsetSecondaryRc);
    std::snprintf(g_failureLine, sizeof g_failureLine, "Query failed: %04hX %08lX\n",
                  static_cast<unsigned short>(primary), static_cast<unsigned long>(secondary));
  }
  std::fputs(g_failureLine, stdout);
  return false;
}

// Sets the fields that every call of a query sends.
void PrepareCall(std::uint8_t listOptions) {
  PutU16(g_queryRecord + kOffsetOperationCode, kQueryLinkStations);
  g_queryRecord[kOffsetListOptions] = listOptions;
  StoreBufferAddress(g_queryRecord, g_dataBuffer);
  PutU32(g_queryRecord + kOffsetBufferSize, g_bufferSize);
}

// The entry the node left at the address that the record now holds, or null
// when that address is not a whole entry inside our data buffer: the node may
// only ever point us into the buffer we gave it.
const unsigned char *EntryInBuffer() {
  const unsigned char *entry = LoadBufferAddress(g_queryRecord);
  if (entry == nullptr || g_bufferSize < kEntryLength) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(g_dataBuffer);
  const auto at = reinterpret_cast<std::uintptr_t>(entry);
  if (at < begin || at - begin > g_bufferSize - kEntryLength) return nullptr;
  return entry;
}

}  // namespace

std::uint8_t LinkStateOfStation(std::uint8_t stationState) {
  switch (stationState) {
    case kStationActive:
      return kLinkActive;
    case kStationPendingActivation:
      return kLinkPendingActivation;
    case kStationPendingDeactivation:
      return kLinkPendingDeactivation;
    default:
      return kLinkInactive;
  }
}

void AllocateQueryStorage() {
  g_queryRecord = static_cast<unsigned char *>(std::malloc(kQueryRecordLength));
  if (g_queryRecord == nullptr) FailQueryStorage();
  g_dataBuffer = static_cast<unsigned char *>(std::malloc(kInitialBufferSize));
  if (g_dataBuffer == nullptr) FailQueryStorage();
  g_bufferSize = kInitialBufferSize;
}

void ReleaseQueryStorage() {
  std::free(g_queryRecord);
  std::free(g_dataBuffer);
  g_queryRecord = nullptr;
  g_dataBuffer = nullptr;
  g_bufferSize = 0;
}

std::uint32_t CurrentBufferSize() {
  return g_bufferSize;
}

LinkRecord *QueryLinks() {
  g_failureLine[0] = '\0';
  std::memset(g_queryRecord, 0, kQueryRecordLength);
  std::memset(g_dataBuffer, 0, g_bufferSize);

  // Size-asking call.
  PutU16(g_queryRecord + kOffsetEntriesWanted, 1);
  PrepareCall(kListFromFirst);
  PutU32(g_queryRecord + kOffsetBufferSize, 0);
  CallNode(g_queryRecord, kQueryRecordLength);
  if (!ExamineReturnCodes()) return nullptr;

  // The buffer always holds at least one whole entry, whatever size the node
  // asks for: every field we read lies inside it. Nor does it grow past
  // kMaxBufferSize: a faulty node could otherwise make us take (and clear at
  // every call) up to 4 GiB. The node is told the size we took, and answers
  // within it or fails the call.
  std::uint32_t size = GetU32(g_queryRecord + kOffsetTotalSize);
  if (size < kEntryLength) size = kEntryLength;
  if (size > kMaxBufferSize) size = kMaxBufferSize;
  std::free(g_dataBuffer);
  g_dataBuffer = static_cast<unsigned char *>(std::malloc(size));
  if (g_dataBuffer == nullptr) FailQueryStorage();
  g_bufferSize = size;

  // First-entry call.
  std::memset(g_queryRecord, 0, kQueryRecordLength);
  std::memset(g_dataBuffer, 0, g_bufferSize);
  PutU16(g_queryRecord + kOffsetEntriesWanted, 1);
  PrepareCall(kListFromFirst);
  CallNode(g_queryRecord, kQueryRecordLength);
  if (!ExamineReturnCodes()) return nullptr;

  const std::uint16_t total = GetU16(g_queryRecord + kOffsetTotalEntries);
  if (total == 0 || LoadBufferAddress(g_queryRecord) == nullptr) return nullptr;

  // The records in one allocation, whose number the node has just said: the
  // station reported k-th goes to place total - k, so that the head, the
  // station reported last, is at the start. Besides the cost of an
  // allocation per station, the C library locks its heap at every
  // allocation once a second thread runs (the watchdog on node calls).
  LinkRecord *const records = NewLinkList(total);
  if (records == nullptr) FailQueryStorage();
  for (std::uint32_t k = 1; k <= total; ++k) {
    const unsigned char *entry = EntryInBuffer();
    if (entry == nullptr) {
      FreeLinkList(records);
      return nullptr;
    }
    LinkRecord *record = &records[total - k];
    std::memcpy(record->name, entry + kEntryOffsetName, kLinkNameLength);
    record->state = LinkStateOfStation(entry[kEntryOffsetState]);
    record->preferred = entry[kEntryOffsetPreferred];

    if (k < total) {
      // Follow-up call: the record is not cleared, so every field this call
      // does not set keeps what the previous call left in it.
      std::memset(g_dataBuffer, 0, g_bufferSize);
      std::memcpy(g_queryRecord + kOffsetStartName, record->name, kLinkNameLength);
      PrepareCall(kListAfterStartName);
      CallNode(g_queryRecord, kQueryRecordLength);
      if (!ExamineReturnCodes()) {
        FreeLinkList(records);
        return nullptr;
      }
    }
  }
  return records;
}

LinkRecord *QueryLinksWithRetries(void (*afterAttempt)(bool answered, std::int64_t milliseconds)) {
  const std::int32_t retries = g_settings.queryRetries;
  std::int32_t attempts = 0;
  for (;;) {
    const std::int64_t start = g_platform.NowMilliseconds();
    LinkRecord *list = QueryLinks();
    if (afterAttempt != nullptr)
      afterAttempt(list != nullptr, g_platform.NowMilliseconds() - start);
    if (list != nullptr) return list;
    // With no limit the count is never needed, and must not overflow.
    if (retries > 0) ++attempts;
    if (retries > 0 && attempts >= retries) {
      // No line of its own: the query's failure line, if it printed one, is
      // what the event reports.
      RaiseEvent(kEventExiting, nullptr, g_failureLine);
      EndProcess(1);
    }
    if (retries > 0) std::printf("TETHRA will retry %d times\n", retries - attempts);
    SleepSeconds(g_settings.checkInterval);
  }
}

LinkRecord *NewLinkList(std::uint32_t count) {
  auto *records = static_cast<LinkRecord *>(std::malloc(count * sizeof(LinkRecord)));
  if (records == nullptr) return nullptr;
  for (std::uint32_t k = 0; k < count; ++k)
    records[k].next = k + 1 < count ? &records[k + 1] : nullptr;
  return records;
}

void FreeLinkList(LinkRecord *list) {
  std::free(list);
}
