#include "output_pump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A pipe that gives its reads in the order of a script; the end of the
// script is a failed read.
struct ScriptedPipe {
  std::vector<std::string> reads;
  std::size_t next = 0;
  std::string written;
  int writes = 0;
  // After this many reads a stop is asked for; the reads never fail then.
  std::size_t stopAfter = 0;
  bool endless = false;
};

OutputRead ReadScripted(void *context, char *buffer, std::size_t size) {
  auto *pipe = static_cast<ScriptedPipe *>(context);
  if (pipe->endless) {
    ++pipe->next;
    buffer[0] = 'x';
    return OutputRead{true, 1};
  }
  if (pipe->next == pipe->reads.size()) return OutputRead{false, 0};
  const std::string &chunk = pipe->reads[pipe->next++];
  const std::size_t got = chunk.size() < size ? chunk.size() : size;
  std::memcpy(buffer, chunk.data(), got);
  return OutputRead{true, got};
}

bool StoppedScripted(void *context) {
  const auto *pipe = static_cast<ScriptedPipe *>(context);
  return pipe->endless && pipe->next >= pipe->stopAfter;
}

void WriteScripted(void *context, const char *bytes, std::size_t length) {
  auto *pipe = static_cast<ScriptedPipe *>(context);
  pipe->written.append(bytes, length);
  ++pipe->writes;
}

TEST(OutputPump, AReadOfNoBytesIsNotTheEndOnlyAFailedReadIs) {
  const struct {
    std::vector<std::string> reads;
    std::string logged;
    int writes;
  } cases[] = {
      {{"TETHRA\n", "", "Link A is active\n"}, "TETHRA\nLink A is active\n", 2},
      {{"", "", "", "after three empty reads\n"}, "after three empty reads\n", 1},
      {{"first\n", ""}, "first\n", 1},
      {{}, "", 0},
  };
  for (const auto &c : cases) {
    ScriptedPipe pipe;
    pipe.reads = c.reads;
    PumpOutput(OutputPump{ReadScripted, WriteScripted, StoppedScripted, &pipe});
    EXPECT_EQ(pipe.written, c.logged);
    EXPECT_EQ(pipe.writes, c.writes);         // nothing handed on for an empty read
    EXPECT_EQ(pipe.next, pipe.reads.size());  // read to the end, and no further
  }
}

TEST(OutputPump, AStopEndsItThoughTheWriterNeverStops) {
  // A process outside the run holds the pipe and writes without end: no
  // read fails, and the loop ends at the stop all the same, reading no more.
  ScriptedPipe pipe;
  pipe.endless = true;
  pipe.stopAfter = 1000;
  PumpOutput(OutputPump{ReadScripted, WriteScripted, StoppedScripted, &pipe});
  EXPECT_EQ(pipe.next, 1000u);
  EXPECT_EQ(pipe.written, std::string(1000, 'x'));
}

}  // namespace
