// A library for the tests, preloaded into tethra (POSIX only), that holds up
// the write of the watchdog's expiry line as the world outside may:
//
// - TETHRA_TEST_EXPIRY_LINE=fill: just before the write, it fills standard
//   error's pipe through a second opening of it, as another writer sharing
//   the pipe (the restarter, an event command) may do at that very moment;
//   a write that waits for room then waits for ever, since nobody reads the
//   pipe until tethra has ended;
// - TETHRA_TEST_EXPIRY_LINE=stall: the write never returns, as a write to a
//   file on a file system that has stalled.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr char kExpiryText[] = "has not returned in";

void FillStandardError() {
  const int filler = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler < 0) return;
  static const char kBlock[512] = {};
  while (write(filler, kBlock, sizeof kBlock) > 0) {
  }
  // A pipe full but for a few bytes takes none of a longer line either.
  while (write(filler, kBlock, 1) > 0) {
  }
  close(filler);
}

}  // namespace

extern "C" ssize_t write(int descriptor, const void *bytes, size_t count) {
  using Write = ssize_t (*)(int, const void *, size_t);
  static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  if (count >= sizeof kExpiryText - 1 &&
      memmem(bytes, count, kExpiryText, sizeof kExpiryText - 1) != nullptr) {
    const char *how = getenv("TETHRA_TEST_EXPIRY_LINE");
    if (how != nullptr && strcmp(how, "fill") == 0) FillStandardError();
    if (how != nullptr && strcmp(how, "stall") == 0) {
      for (;;) pause();
    }
  }
  return real(descriptor, bytes, count);
}
