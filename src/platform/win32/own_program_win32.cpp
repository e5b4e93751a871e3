// Finding this program's own executable file on Windows.
#include <string>

#include "platform/platform.h"
#include "windows_shared/system_text.h"

std::string FindOwnExecutable(const char * /*argv0*/) {
  // Windows names the running executable itself, whatever argument 0 says.
  return AnsiFromWide(OwnModulePath());
}
