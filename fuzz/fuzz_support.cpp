/*
 * Decodes fuzz bytes through one cursor that only TakeByte moves, so wider reads that cross the
 * end of the input get zeros for the missing bytes.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "test_support/fake_platform.h"

bool IsInputUsedUp(const FuzzInput &input) {
  return input.at >= input.size;
}

std::uint8_t TakeByte(FuzzInput *input) {
  return IsInputUsedUp(*input) ? 0 : input->data[input->at++];
}

std::uint16_t TakeU16(FuzzInput *input) {
  // The low byte is read in its own statement because the operands of | have no fixed order. Bytes
  // 34 12 give 0x1234; a lone 34 gives 0x0034.
  const std::uint16_t low = TakeByte(input);
  return static_cast<std::uint16_t>(low | TakeByte(input) << 8);
}

std::uint32_t TakeU32(FuzzInput *input) {
  const std::uint32_t low = TakeU16(input);
  return low | static_cast<std::uint32_t>(TakeU16(input)) << 16;
}

std::int32_t TakeI32(FuzzInput *input) {
  return static_cast<std::int32_t>(TakeU32(input));
}

std::string TakeBytes(FuzzInput *input, std::size_t count) {
  std::string bytes;
  // Stops at the end instead of padding with zeros.
  while (bytes.size() < count && !IsInputUsedUp(*input))
    bytes += static_cast<char>(TakeByte(input));
  return bytes;
}

void SilenceStandardOutput() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

void StartFuzzRun() {
  InstallFakePlatform();
}

void FailFuzzCheck(const char *expression, const char *file, int line) {
  std::fprintf(stderr, "%s:%d: expected %s\n", file, line, expression);
  std::abort();
}
