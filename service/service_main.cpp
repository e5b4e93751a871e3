/*
 * Hands the command line to RunServiceProgram, whose result becomes the exit status.
 */
#include "service_host.h"

int wmain(int argc, wchar_t **argv) {
  return RunServiceProgram(argc, argv);
}
