// The restarter reading arbitrary bytes from its channel: its start (the
// descriptor text, the start word and the restart wait), then restart
// requests, on a fake clock that the input may set back or forward.
//
// Input: a byte for the length of the descriptor text and the text; a byte
// for the most bytes one channel read yields (0: no limit); a byte for the
// number of clock jumps, each a 2-byte clock reading number and a 4-byte
// signed jump in seconds; the rest is what the channel holds.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/link_name.h"
#include "fuzz_support.h"
#include "node/node_entry.h"
#include "node/verb_records.h"
#include "restarter/restarter.h"
#include "startup/entry.h"
#include "test_support/fake_platform.h"

namespace {

constexpr std::size_t kStartLength = 12;    // start word and restart wait
constexpr std::size_t kRequestLength = 12;  // 8 name bytes and a 4-byte time stamp
// A restart wait can be far longer than a run may take on the fake clock:
// after this many readings for one request the clock is set forward to the
// end of its wait.
constexpr std::uint64_t kMaxReadingsPerRequest = 2000;

struct ClockJump {
  std::uint64_t reading;
  std::int32_t seconds;
};

std::vector<ClockJump> g_jumps;
std::uint64_t g_readings = 0;           // clock readings of the whole run
std::uint64_t g_readingsOfRequest = 0;  // since the last start went out
std::string g_channel;                  // everything the channel held
std::size_t g_issued = 0;

const unsigned char *ChannelBytes(std::size_t at) {
  return reinterpret_cast<const unsigned char *>(g_channel.data() + at);
}

double RestartWait() {
  return GetF64(ChannelBytes(4));
}

void MoveClock(FakePlatform &fake) {
  ++g_readings;
  for (const ClockJump &jump : g_jumps)
    if (jump.reading == g_readings) fake.now += jump.seconds;
  if (++g_readingsOfRequest <= kMaxReadingsPerRequest) return;
  const std::size_t at = kStartLength + g_issued * kRequestLength;
  if (at + kRequestLength > g_channel.size()) return;
  const std::int32_t stamp = GetI32(ChannelBytes(at + kLinkNameLength));
  fake.now = static_cast<std::int64_t>(stamp) + static_cast<std::int64_t>(std::ceil(RestartWait()));
}

// Stands in for the node: each start must name the next request, carry
// nothing else, and come no earlier than the restart wait after its stamp.
void CheckingNode(unsigned char *record, std::uint32_t length) {
  FUZZ_CHECK(length == kStartRecordLength);
  const std::size_t at = kStartLength + g_issued * kRequestLength;
  FUZZ_CHECK(at + kRequestLength <= g_channel.size());
  const auto *request = reinterpret_cast<const unsigned char *>(g_channel.data() + at);
  FUZZ_CHECK(GetU16(record + kOffsetOperationCode) == kStartLinkStation);
  FUZZ_CHECK(std::memcmp(record + kOffsetStationName, request, kLinkNameLength) == 0);
  for (std::size_t i = 2; i < kStartRecordLength; ++i)
    if (i < kOffsetStationName || i >= kOffsetStationName + kLinkNameLength)
      FUZZ_CHECK(record[i] == 0);
  const double wait = RestartWait();
  const std::int32_t stamp = GetI32(request + kLinkNameLength);
  FUZZ_CHECK(!(static_cast<double>(ElapsedSeconds(g_fake.now, stamp)) < wait));
  // The node scribbles over the record; the next request must not see it.
  std::memset(record, 0xA5, length);
  ++g_issued;
  g_readingsOfRequest = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  SilenceStandardOutput();
  g_nodeEntry = CheckingNode;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  StartFuzzRun();
  FuzzInput input{data, size};
  const std::string descriptor = TakeBytes(&input, TakeByte(&input) % 16);
  g_fake.readChunk = TakeByte(&input);
  g_jumps.clear();
  for (int jumps = TakeByte(&input) % 8; jumps > 0; --jumps) {
    const std::uint16_t reading = TakeU16(&input);
    g_jumps.push_back({reading, TakeI32(&input)});
  }
  g_channel = TakeBytes(&input, size);
  // The monitor's go-ahead carries the /W value, a whole number from 0 to
  // 2,147,483,647; with a longer wait no request would ever be served, on
  // any clock, and the run would not end.
  if (g_channel.size() >= kStartLength && GetI32(ChannelBytes(0)) == 0 &&
      RestartWait() > 2147483647.0)
    return 0;
  g_fake.input.assign(g_channel.begin(), g_channel.end());
  g_fake.onNow = MoveClock;
  g_readings = 0;
  g_readingsOfRequest = 0;
  g_issued = 0;

  int status = -1;
  try {
    RunRestarterRole("tethra", descriptor.c_str());
  } catch (const ExitCalled &exit) {
    status = exit.status;
  }
  FUZZ_CHECK(g_fake.written.empty());

  // The restarter always ends: on a bad descriptor text, on a start word
  // other than 0 (with that status), or at the end of the channel (status 0)
  // after serving every whole request.
  const int number = ParseDescriptorNumber(descriptor.c_str());
  if (number < 0) {
    FUZZ_CHECK(status == 1 && g_issued == 0);
    return 0;
  }
  if (g_channel.size() >= 4 && GetI32(ChannelBytes(0)) != 0) {
    FUZZ_CHECK(status == GetI32(ChannelBytes(0)) && g_issued == 0);
    return 0;
  }
  FUZZ_CHECK(status == 0);
  const std::size_t whole =
      g_channel.size() < kStartLength ? 0 : (g_channel.size() - kStartLength) / kRequestLength;
  FUZZ_CHECK(g_issued == whole);
  return 0;
}
