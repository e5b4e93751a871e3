// Not a fuzz target: a check that this build's AddressSanitizer reports, by
// itself, a read of a link list that the query made and FreeLinkList freed.
// scripts/run-fuzzers runs it and expects the sanitizer's report.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "fuzz_support.h"
#include "node/link_query.h"
#include "node/node_entry.h"
#include "node/verb_records.h"

namespace {

// A node of two stations, A reported before B.
void TwoStations(unsigned char *record, std::uint32_t) {
  PutU16(record + kOffsetPrimaryRc, kPrimaryOk);
  if (GetU32(record + kOffsetBufferSize) == 0) {
    PutU32(record + kOffsetTotalSize, kEntryLength);
    return;
  }
  const bool first = record[kOffsetListOptions] == kListFromFirst;
  unsigned char *entry = LoadBufferAddress(record);
  std::memcpy(entry + kEntryOffsetName, first ? "A       " : "B       ", kLinkNameLength);
  entry[kEntryOffsetState] = kStationActive;
  PutU16(record + kOffsetTotalEntries, 2);
}

}  // namespace

int main() {
  StartFuzzRun();
  g_nodeEntry = TwoStations;
  AllocateQueryStorage();
  LinkRecord *list = QueryLinks();
  if (list == nullptr || list->next == nullptr) {
    std::fprintf(stderr, "the query made no list of two\n");
    return 2;
  }
  const LinkRecord *second = list->next;
  FreeLinkList(list);
  // Read after the free: the sanitizer ends the process here.
  std::printf("%d\n", second->state);
  return 0;
}
