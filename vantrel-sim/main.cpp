#include "control_tool.h"

int main(int argc, char **argv) {
  return vantrel::RunVantrelSim(argc, argv);
}
