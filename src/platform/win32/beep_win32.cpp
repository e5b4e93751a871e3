// The beep on Windows.
#include <windows.h>

#include "platform/win32/win32_platform.h"

void BeepWin32(unsigned frequency, unsigned milliseconds) {
  Beep(frequency, milliseconds);
}
