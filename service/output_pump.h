// The loop that carries tethra's output from its pipe to the log, apart
// from the system's calls so that its rule is tested on every platform: a
// read of no bytes (what a program that writes no bytes to the pipe leaves)
// is not the end; only a read that fails is (every write end closed, or the
// read cancelled), or a stop asked for, which is looked at before each read,
// so that a writer that never stops (a process outside the run that holds
// the pipe) cannot keep the loop going.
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
  // True once the loop is to stop: it reads no more.
  bool (*stopped)(void *context);
  void *context;
};

// Copies what `pump.read` gives to `pump.write` until a read fails or a stop
// is asked for.
void PumpOutput(const OutputPump &pump);
