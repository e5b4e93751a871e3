// The control tool `vantrel-sim COMMAND [ARGS]`: starts and stops the
// simulated node, defines and changes its link stations, injects faults, and
// shows the node and its call log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

// The usage text that `vantrel-sim help` prints.
extern const char kUsageText[];

// Reads a decimal or 0x hexadecimal number of at most `max`; false for
// anything else, including signs, blanks and values that overflow.
bool ParseNumber(const std::string &text, std::uint64_t max, std::uint64_t *value);

// Runs one command (`args` without the program name) on the node file; what
// it would print goes to `out` and `err`. Returns the exit status: 0, 1 for a
// failure, 2 for a usage error; on either the node file is left as it was.
int RunControlTool(const std::vector<std::string> &args, std::string *out, std::string *err);

// The control tool's whole run, which main hands over to: prints to standard
// output and standard error and returns the exit status.
int RunVantrelSim(int argc, char **argv);

}  // namespace vantrel
