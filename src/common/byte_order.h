// Little-endian reading and writing of the integers in verb records and on the
// restart channel. Every field is written byte by byte at its offset, never by
// casting a struct over the bytes.
#pragma once

#include <cstdint>
#include <cstring>

inline void PutU16(unsigned char *bytes, std::uint16_t value) {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
}

inline void PutU32(unsigned char *bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void PutI32(unsigned char *bytes, std::int32_t value) {
  PutU32(bytes, static_cast<std::uint32_t>(value));
}

inline void PutU64(unsigned char *bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline std::uint16_t GetU16(const unsigned char *bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline std::uint32_t GetU32(const unsigned char *bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

inline std::int32_t GetI32(const unsigned char *bytes) {
  return static_cast<std::int32_t>(GetU32(bytes));
}

inline std::uint64_t GetU64(const unsigned char *bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// IEEE 754 double, as its 8 bytes in little-endian order.
inline void PutF64(unsigned char *bytes, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  PutU64(bytes, bits);
}

inline double GetF64(const unsigned char *bytes) {
  std::uint64_t bits = GetU64(bytes);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
