/*
 * Passes the arguments to TethraMain, which chooses the process role.
 */
#include "startup/entry.h"

int main(int argc, char **argv) {
  return TethraMain(argc, argv);
}
