/*
 * Serves link restarts in a process of its own, one request at a time in the order they arrive. A
 * request is twelve bytes on the channel: an eight-byte name, then a four-byte stamp. Each one is
 * held until its wait has run out, then goes to the node in a single record that RunRestarter
 * allocates once and every request reuses. A refusal is reported and the loop moves on; only a
 * channel that ends or fails stops it.
 */
#include "restarter/restarter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/restarter_reports.h"
#include "common/byte_order.h"
#include "common/link_name.h"
#include "events/events.h"
#include "node/node_call.h"
#include "node/verb_records.h"
#include "platform/platform.h"

bool ReadChannelExactly(int readEnd, void *bytes, std::size_t count) {
  auto *at = static_cast<unsigned char *>(bytes);
  while (count > 0) {
    const long got = g_platform.ReadChannel(readEnd, at, count);
    // Zero is the end of the channel and a negative count a failure. Bytes already taken are not
    // put back.
    if (got <= 0) return false;
    at += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

std::int32_t ElapsedSeconds(std::int64_t now, std::int32_t stamp) {
  // Unsigned subtraction wraps without overflow: 0x80000005 less 0x7FFFFFF0 is 0x15.
  const std::uint32_t difference =
      static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(stamp);
  return static_cast<std::int32_t>(difference);
}

void FillStartRecord(unsigned char *record, const char *name) {
  std::memset(record, 0, kStartRecordLength);
  PutU16(record + kOffsetOperationCode, kStartLinkStation);
  std::memcpy(record + kOffsetStationName, name, kLinkNameLength);
}

bool ServeRestartRequest(int readEnd, double restartWait, unsigned char *record) {
  char name[kLinkNameLength];
  std::memset(name, ' ', sizeof name);
  unsigned char stampBytes[4];
  // Nothing the node wrote for one request may reach the next.
  FillStartRecord(record, name);
  if (!ReadChannelExactly(readEnd, name, sizeof name)) return false;
  if (!ReadChannelExactly(readEnd, stampBytes, sizeof stampBytes)) return false;
  const std::int32_t stamp = GetI32(stampBytes);

  // A stamp already older than the wait goes out without a sleep. Waits overlap, since each counts
  // from its own stamp.
  while (static_cast<double>(ElapsedSeconds(g_platform.Now(), stamp)) < restartWait)
    g_platform.SleepMilliseconds(1000);

  // The name enters the record only now, once the whole request has arrived.
  std::memcpy(record + kOffsetStationName, name, kLinkNameLength);
  CallNodeToStart(record, name);
  ReportRefusedStart(record, name);
  return true;
}

void ReportRefusedStart(const unsigned char *record, const char *name) {
  const std::uint16_t primary = GetU16(record + kOffsetPrimaryRc);
  if (primary == kPrimaryOk) return;
  const std::uint32_t secondary = GetU32(record + kOffsetSecondaryRc);
  int nameLength = static_cast<int>(kLinkNameLength);
  // Padding is left out of the message; an all-blank name prints as nothing.
  while (nameLength > 0 && (name[nameLength - 1] == ' ' || name[nameLength - 1] == '\0'))
    --nameLength;
  char line[128];
  std::snprintf(line, sizeof line,
                "TETHRA's restarter: the node refused to start link %.*s: %04hX %08lX\n",
                nameLength, name, static_cast<unsigned short>(primary),
                static_cast<unsigned long>(secondary));
  std::fputs(line, stderr);
  ReportRefusedStartToMonitor(name);
  // Not retried here: the monitor's next checks ask again when it is due.
  RaiseEvent(kEventRestartRefused, name, line);
}

void RunRestarter(int readEnd, double restartWait) {
  auto *record = static_cast<unsigned char *>(std::malloc(kStartRecordLength));
  if (record == nullptr) {
    std::printf("TETHRA couldn't allocate enough memory to run\n");
    EndProcess(1);
  }
  while (ServeRestartRequest(readEnd, restartWait, record)) {
  }
  // The monitor has gone: nobody will ask for another restart.
  std::free(record);
  EndProcess(0);
}
