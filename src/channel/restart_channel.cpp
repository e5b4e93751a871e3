#include "channel/restart_channel.h"

#include <cstdio>

#include "common/byte_order.h"
#include "common/link_name.h"
#include "events/events.h"
#include "platform/platform.h"

bool g_restarterStarted = false;

namespace {

// One field, in one write; a pipe may take fewer bytes than asked, so the
// rest goes out after. False when a write fails.
bool WriteField(int writeEnd, const void *bytes, std::size_t count) {
  const auto *at = static_cast<const unsigned char *>(bytes);
  while (count > 0) {
    const long written = g_platform.WriteChannel(writeEnd, at, count);
    if (written <= 0) return false;
    at += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

void ExitRestarterGone() {
  PrintEventLine(kEventExiting, nullptr, "TETHRA's restarter has ended, TETHRA is exiting.\n");
  EndProcess(1);
}

void SendStartWord(int writeEnd, std::int32_t status) {
  unsigned char word[4];
  PutI32(word, status);
  WriteField(writeEnd, word, sizeof word);
}

void SendGoAhead(int writeEnd, double restartWait) {
  SendStartWord(writeEnd, 0);
  unsigned char wait[8];
  PutF64(wait, restartWait);
  WriteField(writeEnd, wait, sizeof wait);
}

void SendRestartRequest(int writeEnd, const char *name) {
  if (!g_restarterStarted) return;
  // A restarter that has gone reads nothing: a full channel would stop the
  // monitor for good, and no link would come back. End, so that whatever
  // runs TETHRA can start it again.
  if (g_platform.RestarterHasEnded()) ExitRestarterGone();
  // The restarter may end between that look and the write: then the write
  // fails, and the request would be lost without a word.
  if (!WriteField(writeEnd, name, kLinkNameLength)) ExitRestarterGone();
  unsigned char stamp[4];
  PutU32(stamp, static_cast<std::uint32_t>(g_platform.Now()));
  if (!WriteField(writeEnd, stamp, sizeof stamp)) ExitRestarterGone();
}
