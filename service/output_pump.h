// The loop that carries tethra's output from its pipe to the log, apart
// from the system's calls so that its rule is tested on every platform: a
// read of no bytes (what a program that writes no bytes to the pipe leaves)
// is not the end; only a read that fails is (every write end closed, or the
// read cancelled).
#pragma once

#include <cstddef>

// How one read went: false when it failed; else how many bytes it gave.
struct OutputRead {
  bool ok;
  std::size_t got;
};

struct OutputPump {
  // Reads at most `size` bytes into `buffer`.
  OutputRead (*read)(void *context, char *buffer, std::size_t size);
  // Takes `length` bytes (at least one).
  void (*write)(void *context, const char *bytes, std::size_t length);
  void *context;
};

// Copies what `pump.read` gives to `pump.write` until a read fails.
void PumpOutput(const OutputPump &pump);
