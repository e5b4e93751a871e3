// What every fuzz target shares: reading values off the fuzz input, a quiet
// standard output, the fake platform, and a check that stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The fuzz input, read front to back; once it has run out, every value read
// is zero and every text empty.
struct FuzzInput {
  const std::uint8_t *data;
  std::size_t size;
  std::size_t at = 0;
};

// True once every byte has been read.
bool IsInputUsedUp(const FuzzInput &input);

// The next byte, or 0.
std::uint8_t TakeByte(FuzzInput *input);

// The next 2 bytes as a little-endian number.
std::uint16_t TakeU16(FuzzInput *input);

// The next 4 bytes as a little-endian number.
std::uint32_t TakeU32(FuzzInput *input);

// The next 4 bytes as a little-endian signed number.
std::int32_t TakeI32(FuzzInput *input);

// The next `count` bytes (fewer when the input runs out first).
std::string TakeBytes(FuzzInput *input, std::size_t count);

// Sends standard output to the null device, so that a run prints nothing and
// costs no terminal time. Findings are reported on standard error.
void SilenceStandardOutput();

// Installs the fake platform (fake clock, channel bytes recorded, exits
// thrown as ExitCalled) for one run.
void StartFuzzRun();

// Reports a broken expectation on standard error and aborts, so that the
// fuzzer keeps the input that led to it.
[[noreturn]] void FailFuzzCheck(const char *expression, const char *file, int line);

// Stops the run with a finding when `condition` does not hold.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : FailFuzzCheck(#condition, __FILE__, __LINE__))
