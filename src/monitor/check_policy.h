// What the checks of both modes share: the restart ratio, the check counter
// and the beep of a lost or reconnected link.
#pragma once

#include <cstdint>

// True when the restart ratio of `counter`, counter × check interval over the
// restart wait, is at least 2.0. The product is formed in 64 bits; with a
// restart wait of 0 any product above 0 reaches it and a product of 0 never.
bool RestartRatioReached(std::int32_t counter);

// `counter` + 1, held at 2,147,483,647 instead of wrapping.
std::int32_t NextCheckCount(std::int32_t counter);

// Beep pitches, in Hz, for a lost and for a reconnected link.
constexpr unsigned kLossBeepFrequency = 500;
constexpr unsigned kReconnectBeepFrequency = 2500;

// Beeps at `frequency` Hz for 300 ms, unless the beep is switched off.
void BeepIfOn(unsigned frequency);
