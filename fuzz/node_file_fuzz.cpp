// The simulated node's node file reader, ParseNodeText, on any text. What it
// refuses it names in one line; what it reads it writes back as text that
// reads back the same, also after the node has answered a query and a start.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/link_name.h"
#include "fuzz_support.h"
#include "node/verb_records.h"
#include "node_store.h"
#include "node_verbs.h"

namespace {

constexpr std::int64_t kNow = 1'800'000'000;

// What the node writes, it reads back as it was.
void CheckRoundTrip(const vantrel::Node &node) {
  const std::string text = vantrel::FormatNodeText(node);
  vantrel::Node again;
  std::string error;
  FUZZ_CHECK(vantrel::ParseNodeText(text, &again, &error));
  FUZZ_CHECK(vantrel::FormatNodeText(again) == text);
}

// A whole query, as the monitor makes it, then a start of the first station.
void RunVerbs(vantrel::Node *node) {
  std::vector<unsigned char> buffer(kEntryLength);
  unsigned char record[kQueryRecordLength] = {};
  PutU16(record + kOffsetOperationCode, kQueryLinkStations);
  PutU16(record + kOffsetEntriesWanted, 1);
  record[kOffsetListOptions] = kListFromFirst;
  StoreBufferAddress(record, buffer.data());
  FUZZ_CHECK(vantrel::RunNodeVerb(node, kNow, record, kQueryRecordLength));
  PutU32(record + kOffsetBufferSize, static_cast<std::uint32_t>(buffer.size()));
  for (std::size_t i = 0; i <= node->stations.size(); ++i) {
    FUZZ_CHECK(vantrel::RunNodeVerb(node, kNow, record, kQueryRecordLength));
    if (GetU16(record + kOffsetPrimaryRc) != kPrimaryOk) break;
    std::copy_n(buffer.begin() + kEntryOffsetName, kLinkNameLength, record + kOffsetStartName);
    record[kOffsetListOptions] = kListAfterStartName;
  }
  if (node->stations.empty()) return;
  unsigned char start[kStartRecordLength] = {};
  PutU16(start + kOffsetOperationCode, kStartLinkStation);
  std::copy(node->stations[0].name.begin(), node->stations[0].name.end(),
            start + kOffsetStationName);
  FUZZ_CHECK(vantrel::RunNodeVerb(node, kNow, start, kStartRecordLength));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  vantrel::Node node;
  std::string error;
  if (!vantrel::ParseNodeText(text, &node, &error)) {
    FUZZ_CHECK(error.rfind("line ", 0) == 0);
    FUZZ_CHECK(error.find('\n') == std::string::npos);
    return 0;
  }
  CheckRoundTrip(node);
  RunVerbs(&node);
  CheckRoundTrip(node);
  return 0;
}
