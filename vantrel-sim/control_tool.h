// The control tool `vantrel-sim COMMAND [ARGS]`: starts and stops the
// simulated node, defines and changes its link stations, injects faults, and
// shows the node and its call log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {

// The usage text that `vantrel-sim help` prints.
extern const char kUsageText[];

// Reads a decimal or 0x hexadecimal number of at most `max`; false for
// anything else, including signs, blanks and values that overflow.
bool ParseNumber(const std::string &text, std::uint64_t max, std::uint64_t *value);

// The most link stations a node holds: the query reports their number in 16
// bits.
constexpr std::size_t kStationLimit = 0xFFFF;

// Writes what a command prints, all of it; false with the reason when it
// cannot.
using OutputWriter = std::function<bool(const std::string &text, std::string *error)>;

// Runs one command (`args` without the program name) on the node file; what
// it prints goes to `writeOut` once the command has done its work, its error
// line to `err`. `log --clear` empties the log only after `writeOut`
// succeeded. Returns the exit status: 0, 1 for a failure (a failed write
// among them), 2 for a usage error; on either the node is left as it was.
int RunControlTool(const std::vector<std::string> &args, const OutputWriter &writeOut,
                   std::string *err);

// Runs one command as RunControlTool does, its output added to `out`.
int RunControlTool(const std::vector<std::string> &args, std::string *out, std::string *err);

// The control tool's whole run, which main hands over to: prints to standard
// output and standard error and returns the exit status.
int RunVantrelSim(int argc, char **argv);

}  // namespace vantrel
