// The restarter: the second process, which carries out restart requests.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads exactly `count` bytes from the channel, waiting for them; false when
// the channel ends or fails first.
bool ReadChannelExactly(int readEnd, void *bytes, std::size_t count);

// Seconds from `stamp` to `now`, both 32-bit calendar times, taken modulo
// 2^32 as a signed number: a wrap of the 32-bit clock in 2038 costs nothing,
// and a clock set back gives a negative count.
std::int32_t ElapsedSeconds(std::int64_t now, std::int32_t stamp);

// Fills a StartLinkStation record (24 bytes) for the 8-byte `name`; every
// byte but the operation code and the name is zero.
void FillStartRecord(unsigned char *record, const char *name);

// Looks at the return codes that the node left in a StartLinkStation record
// for the 8-byte `name`: when the primary one is not OK, prints one line on
// standard error with the link and both codes in hexadecimal, and raises the
// restart-refused event. Never repeats the start.
void ReportRefusedStart(const unsigned char *record, const char *name);

// Serves one restart request: reads it, waits until `restartWait` seconds
// have passed since its time stamp (reading the clock once a second), then
// issues StartLinkStation under the node-call bound, and reports a start
// that the node refused. False when the channel ended before a whole
// request was read.
bool ServeRestartRequest(int readEnd, double restartWait, unsigned char *record);

// Serves restart requests until the channel ends (the monitor has gone), then
// ends the process with status 0. Never returns.
[[noreturn]] void RunRestarter(int readEnd, double restartWait);
