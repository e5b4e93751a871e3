#ifndef _WIN32
#include <signal.h>
#endif

#include "control_tool.h"

int main(int argc, char **argv) {
#ifndef _WIN32
  // A reader that went away (`vantrel-sim log --clear | head -1`) makes a
  // write fail with EPIPE, which the tool reports, instead of ending it.
  signal(SIGPIPE, SIG_IGN);
#endif
  return vantrel::RunVantrelSim(argc, argv);
}
