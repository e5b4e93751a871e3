/*
 * Relays bytes from reader to writer through one reused stack buffer.
 */
#include "output_pump.h"

void PumpOutput(const OutputPump &pump) {
  char buffer[4096];
  while (!pump.stopped(pump.context)) {
    const OutputRead read = pump.read(pump.context, buffer, sizeof buffer);
    if (!read.ok) return;
    // The next read overwrites the buffer, so write must not keep the pointer.
    if (read.got > 0) pump.write(pump.context, buffer, read.got);
  }
}
