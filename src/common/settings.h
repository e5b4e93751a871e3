// The settings of one run, written only while the command line is read.
#pragma once

#include <cstdint>

struct Settings {
  std::int32_t checkInterval = 10;  // whole seconds, never negative
  double restartWait = 30.0;        // whole seconds, never negative
  std::int32_t queryRetries = 6;    // attempts of the first query; 0 retries for ever
  bool beep = true;
  bool orderedMode = false;
  bool allLinksMode = false;
};

extern Settings g_settings;

// Puts every setting back to its default (for tests).
void ResetSettings();
