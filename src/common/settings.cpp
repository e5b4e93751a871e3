/*
 * Defines the run's settings; a reset assigns a newly default-initialised object.
 */
#include "common/settings.h"

Settings g_settings;

void ResetSettings() {
  g_settings = Settings();
}
