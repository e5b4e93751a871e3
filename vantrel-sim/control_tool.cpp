/*
 * Carries out the simulator's commands on a node that is kept in a file with a journal beside it.
 * The command line is parsed completely into a ToolCommand before any file is touched. The command
 * then runs under the node lock as one read, one change and one write, with the node brought up to
 * the present before and after the change. What it prints is held back until the lock is given up,
 * and clearing the log takes the lock a second time, after the output was written. Errors travel
 * up as a message and a status, and RunControlTool puts the program's name before them.
 */
#include "control_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "node/verb_records.h"
#include "node_file.h"
#include "node_journal.h"
#include "node_store.h"

namespace vantrel {

// The limits and defaults told here are enforced separately, in the parsing functions and in the
// initial values of ToolCommand, so a change on one side needs the same change on the other.
const char kUsageText[] =
    "usage: vantrel-sim COMMAND [ARGS]\n"
    "\n"
    "The simulated node software. Its state is kept in the node file that\n"
    "VANTREL_SIM_NODE names, by default $XDG_STATE_HOME/vantrel-sim/node or\n"
    "~/.local/state/vantrel-sim/node (%LOCALAPPDATA%\\vantrel-sim\\node on Windows).\n"
    "\n"
    "Commands:\n"
    "  start                      the node software is running; creates an empty\n"
    "                             node when there is none\n"
    "  stop                       the node software is not running: every verb\n"
    "                             gets primary return code 0x04F0\n"
    "  demo                       start, then replace the link stations by a small\n"
    "                             demo node\n"
    "  define NAME... [OPTIONS]   add link stations at the end of the report order\n"
    "  set NAME OPTIONS           change a defined link station\n"
    "  drop NAME                  the link station becomes inactive now\n"
    "  delete NAME                remove a link station\n"
    "  fail [--call N] [--verb query|start] PRIMARY [SECONDARY]\n"
    "                             the N-th verb call from now (default 1, the next;\n"
    "                             with --verb, the N-th call of that verb) gets\n"
    "                             these return codes instead of its answer; one\n"
    "                             shot; SECONDARY defaults to 0\n"
    "  hang [--call N] [--verb query|start] SECONDS\n"
    "                             that call waits SECONDS, holding no lock, before\n"
    "                             it is carried out and answered; one shot; for a\n"
    "                             call that begins after it is set, never one\n"
    "                             already waiting\n"
    "  show                       the node, its pending faults and hangs, and its\n"
    "                             link stations in report order\n"
    "  log [--clear]              the verb calls the node received, oldest first;\n"
    "                             --clear empties the log after printing it\n"
    "  help                       this text\n"
    "\n"
    "Options of define and set:\n"
    "  --state STATE              active, inactive, pending-activation,\n"
    "                             pending-deactivation, or a code 0 to 255\n"
    "  --preferred                preferred flag 1\n"
    "  --preferred-flag N         preferred flag byte N, 0 to 255\n"
    "  --activation-delay SECONDS a start leaves the station pending activation\n"
    "                             this long (default 0)\n"
    "  --drop-after SECONDS       an active station drops this long after it\n"
    "                             became active; `never` (the default) to stop that\n"
    "  --unreachable              a start of the station has no effect\n"
    "  --reachable                a start works again (the default)\n"
    "\n"
    "Names are 1 to 8 bytes, kept as given and padded with blanks. An argument\n"
    "that starts with '-' is an option; after '--' every argument is a name.\n"
    "Numbers are decimal or 0x hexadecimal.\n";

namespace {

// A new kind needs an entry in kCommands and a case in ApplyCommand. In ParseToolArguments it
// falls under the default case, which refuses operands, unless it is given its own.
enum class CommandKind {
  kStart,
  kStop,
  kDemo,
  kDefine,
  kSet,
  kDrop,
  kDelete,
  kFail,
  kHang,
  kShow,
  kLog
};

// Station options given on the command line; an empty field was not given.
struct StationOptions {
  std::optional<std::uint8_t> state;
  std::optional<std::uint8_t> preferred;
  std::optional<std::uint32_t> activationDelay;
  // Tells `--drop-after never` from no option at all, since `dropAfter` is empty in both cases.
  bool setsDropAfter = false;
  std::optional<std::uint32_t> dropAfter;
  std::optional<bool> reachable;
};

// A command line fully checked. The initial values are what stands when an option or the secondary
// code is left out: the next call, of either verb, with secondary code 0.
struct ToolCommand {
  CommandKind kind = CommandKind::kShow;
  std::vector<StationName> names;
  StationOptions options;
  std::uint64_t failCall = 1;  // of fail and hang
  VerbFilter verb = VerbFilter::kAny;
  std::uint32_t hangSeconds = 0;
  std::uint16_t primary = 0;
  std::uint32_t secondary = 0;
  bool clearLog = false;
};

struct CommandName {
  const char *word;
  CommandKind kind;
};

// Matched exactly, case included. `help` is missing because RunControlTool answers it before it
// parses.
constexpr CommandName kCommands[] = {
    {"start", CommandKind::kStart},   {"stop", CommandKind::kStop}, {"demo", CommandKind::kDemo},
    {"define", CommandKind::kDefine}, {"set", CommandKind::kSet},   {"drop", CommandKind::kDrop},
    {"delete", CommandKind::kDelete}, {"fail", CommandKind::kFail}, {"hang", CommandKind::kHang},
    {"show", CommandKind::kShow},     {"log", CommandKind::kLog},
};

struct StateName {
  const char *word;
  std::uint8_t code;
};

constexpr StateName kStateNames[] = {
    {"inactive", kStationInactive},
    {"active", kStationActive},
    {"pending-activation", kStationPendingActivation},
    {"pending-deactivation", kStationPendingDeactivation},
};

// Status 1 is for a command that was understood but could not be carried out, status 2 for a
// command line that is wrong in itself.
constexpr int kStatusFailure = 1;
constexpr int kStatusUsage = 2;

bool Refuse(const std::string &message, std::string *error) {
  *error = message;
  // The constant result lets a check end with `return Refuse(...)`.
  return false;
}

std::string Quote(const std::string &text) {
  return "\"" + EscapeBytes(reinterpret_cast<const unsigned char *>(text.data()), text.size()) +
         "\"";
}

std::string QuoteName(const StationName &name) {
  return "\"" + EscapeName(name) + "\"";
}

// Tries the words first and then a number up to 255, so a code without a word can be set too. The
// words are case-sensitive: "Active" is neither a word nor a number and is refused. `state` is
// left alone on failure.
bool ParseStationState(const std::string &text, std::uint8_t *state) {
  for (const StateName &entry : kStateNames) {
    if (text == entry.word) {
      *state = entry.code;
      return true;
    }
  }
  std::uint64_t value = 0;
  if (!ParseNumber(text, 0xFF, &value)) return false;
  *state = static_cast<std::uint8_t>(value);
  return true;
}

// Reads one station option at args[*index], with its value if it takes one;
// false with a message for an unknown option, a missing or bad value, or an
// option given twice.
bool ParseStationOption(const std::vector<std::string> &args, std::size_t *index,
                        StationOptions *options, std::string *error) {
  const std::string &option = args[*index];
  const bool takesValue = option == "--state" || option == "--preferred-flag" ||
                          option == "--activation-delay" || option == "--drop-after";
  std::string value;
  if (takesValue) {
    // The next argument is taken as the value even when it begins with '-': in `--state
    // --preferred` the second word is read as a state and refused. Moving *index onto the value
    // makes the caller's loop go on behind it: with the option at 2 and its value at 3, the loop
    // continues at 4.
    if (*index + 1 >= args.size()) return Refuse("option " + option + " needs a value", error);
    value = args[++*index];
  }
  const std::string twice = "option " + option + " repeats or contradicts an earlier option";
  std::uint64_t number = 0;
  if (option == "--state") {
    if (options->state) return Refuse(twice, error);
    std::uint8_t state = 0;
    if (!ParseStationState(value, &state))
      return Refuse(
          "bad station state " + Quote(value) +
              " (active, inactive, pending-activation, pending-deactivation, or 0 to 255)",
          error);
    options->state = state;
  } else if (option == "--preferred" || option == "--preferred-flag") {
    // Both spellings fill the same field, so giving the two together is refused, even when they
    // agree.
    if (options->preferred) return Refuse(twice, error);
    if (option == "--preferred") {
      options->preferred = 1;
    } else if (ParseNumber(value, 0xFF, &number)) {
      options->preferred = static_cast<std::uint8_t>(number);
    } else {
      return Refuse("bad preferred flag " + Quote(value) + " (0 to 255)", error);
    }
  } else if (option == "--activation-delay") {
    if (options->activationDelay) return Refuse(twice, error);
    if (!ParseNumber(value, 0xFFFFFFFF, &number))
      return Refuse("bad activation delay " + Quote(value) + " (0 to 4294967295 seconds)", error);
    options->activationDelay = static_cast<std::uint32_t>(number);
  } else if (option == "--drop-after") {
    if (options->setsDropAfter) return Refuse(twice, error);
    // Set for "never" as well as for a number; ApplyStationOptions looks at this flag to decide
    // whether to store `dropAfter`.
    options->setsDropAfter = true;
    if (value == "never") {
      options->dropAfter.reset();
    } else if (ParseNumber(value, 0xFFFFFFFF, &number)) {
      options->dropAfter = static_cast<std::uint32_t>(number);
    } else {
      return Refuse("bad drop-after " + Quote(value) + " (never, or 0 to 4294967295 seconds)",
                    error);
    }
  } else if (option == "--reachable" || option == "--unreachable") {
    // The two options share one field, so either of them after the other, or twice, is refused.
    if (options->reachable) return Refuse(twice, error);
    options->reachable = option == "--reachable";
  } else {
    return Refuse("unknown option " + Quote(option), error);
  }
  return true;
}

// Asks for setsDropAfter and not for `dropAfter`, so that `set NAME --drop-after never` counts as
// a change.
bool HasStationOptions(const StationOptions &options) {
  return options.state || options.preferred || options.activationDelay || options.setsDropAfter ||
         options.reachable;
}

// Reads the command line into a command; false with a message on a usage error.
bool ParseToolArguments(const std::vector<std::string> &args, ToolCommand *command,
                        std::string *error) {
  // Needs at least one argument; RunControlTool has answered an empty command line before this.
  const auto found = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&](const CommandName &entry) { return args[0] == entry.word; });
  if (found == std::end(kCommands))
    return Refuse("unknown command " + Quote(args[0]) + "; run `vantrel-sim help`", error);
  command->kind = found->kind;
  const std::string &word = args[0];
  const bool stationCommand =
      command->kind == CommandKind::kDefine || command->kind == CommandKind::kSet;

  std::vector<std::string> operands;
  bool optionsEnded = false;
  // These flags are needed because the defaults can't show whether an option was given: `--call 1`
  // leaves failCall as it was, yet a second --call must still be refused.
  bool callGiven = false;
  bool verbGiven = false;
  const bool callCommand =
      command->kind == CommandKind::kFail || command->kind == CommandKind::kHang;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // An empty argument goes to the operands, where the checks below refuse it. A lone "-" counts
    // as an option and is refused as unknown, unless it follows "--".
    if (optionsEnded || arg.empty() || arg[0] != '-') {
      operands.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (stationCommand) {
      // Gets the loop's own index, so that an option's value is consumed here and not read again
      // as a station name.
      if (!ParseStationOption(args, &i, &command->options, error)) return false;
    } else if (command->kind == CommandKind::kLog && arg == "--clear") {
      if (command->clearLog) return Refuse("option --clear is given twice", error);
      command->clearLog = true;
    } else if (callCommand && arg == "--verb") {
      if (verbGiven) return Refuse("option --verb is given twice", error);
      if (i + 1 >= args.size()) return Refuse("option --verb needs a value", error);
      const std::string &verb = args[++i];
      if (verb == "query")
        command->verb = VerbFilter::kQuery;
      else if (verb == "start")
        command->verb = VerbFilter::kStart;
      else
        return Refuse("bad verb " + Quote(verb) + " (query or start)", error);
      verbGiven = true;
    } else if (callCommand && arg == "--call") {
      if (callGiven) return Refuse("option --call is given twice", error);
      if (i + 1 >= args.size()) return Refuse("option --call needs a value", error);
      std::uint64_t call = 0;
      // Calls are counted from the next one, which is 1, so 0 names no call.
      if (!ParseNumber(args[++i], 0xFFFFFFFF, &call) || call == 0)
        return Refuse("bad call number " + Quote(args[i]) + " (1 to 4294967295)", error);
      command->failCall = call;
      callGiven = true;
    } else {
      return Refuse("unknown option " + Quote(arg) + " for " + word, error);
    }
  }

  // Options are done; what the operands mean depends on the command. fail and hang read them as
  // numbers and return, the station commands go on to the names below, and the others accept no
  // operand.
  switch (command->kind) {
    case CommandKind::kFail: {
      if (operands.empty() || operands.size() > 2)
        return Refuse("fail needs a primary return code and, if wanted, a secondary one", error);
      // The secondary code keeps this 0 when just one operand is given.
      std::uint64_t primary = 0, secondary = 0;
      if (!ParseNumber(operands[0], 0xFFFF, &primary))
        return Refuse("bad primary return code " + Quote(operands[0]) + " (0 to 0xFFFF)", error);
      if (operands.size() == 2 && !ParseNumber(operands[1], 0xFFFFFFFF, &secondary))
        return Refuse("bad secondary return code " + Quote(operands[1]) + " (0 to 0xFFFFFFFF)",
                      error);
      command->primary = static_cast<std::uint16_t>(primary);
      command->secondary = static_cast<std::uint32_t>(secondary);
      return true;
    }
    case CommandKind::kHang: {
      if (operands.size() != 1) return Refuse("hang needs the seconds to wait", error);
      std::uint64_t seconds = 0;
      // 0 seconds is accepted.
      if (!ParseNumber(operands[0], 0xFFFFFFFF, &seconds))
        return Refuse("bad seconds " + Quote(operands[0]) + " (0 to 4294967295)", error);
      command->hangSeconds = static_cast<std::uint32_t>(seconds);
      return true;
    }
    case CommandKind::kDefine:
    case CommandKind::kSet:
    case CommandKind::kDrop:
    case CommandKind::kDelete:
      break;
    default:
      if (!operands.empty())
        return Refuse("unexpected argument " + Quote(operands[0]) + " for " + word, error);
      return true;
  }

  // define takes any number of names from one up; set, drop and delete take exactly one, which is
  // why ApplyCommand may read names[0] without a check.
  if (operands.empty() || (command->kind != CommandKind::kDefine && operands.size() > 1))
    return Refuse(word + (command->kind == CommandKind::kDefine ? " needs one or more station names"
                                                                : " needs one station name"),
                  error);
  // define may come without options: its stations then keep the initial values of Station.
  if (command->kind == CommandKind::kSet && !HasStationOptions(command->options))
    return Refuse("set needs at least one option", error);
  // Duplicates are looked for among the names as MakeStationName builds them, not as typed. With
  // the blank padding that the usage text describes, "LINKA" and "LINKA " are the same name.
  std::unordered_set<StationName, StationNameHash> seen;
  for (const std::string &operand : operands) {
    StationName name;
    if (!MakeStationName(operand, &name))
      return Refuse("bad station name " + Quote(operand) + " (1 to 8 bytes)", error);
    if (!seen.insert(name).second)
      return Refuse("station " + QuoteName(name) + " is named twice", error);
    command->names.push_back(name);
  }
  return true;
}

// Changes the given fields and leaves the others, so the same function serves a new station and a
// defined one. Giving a state renews changedAt even when the state stays the same; the other
// options leave that time alone.
void ApplyStationOptions(const StationOptions &options, std::int64_t now, Station *station) {
  if (options.state) {
    station->state = *options.state;
    station->changedAt = now;
  }
  if (options.preferred) station->preferred = *options.preferred;
  if (options.activationDelay) station->activationDelay = *options.activationDelay;
  // Guarded by the flag, so an empty value is stored for "never", while an option that was not
  // given leaves the old delay.
  if (options.setsDropAfter) station->dropAfter = options.dropAfter;
  if (options.reachable) station->reachable = *options.reachable;
}

// Ignores the result of MakeStationName, so it is fit just for fixed names of 1 to 8 bytes, as the
// demo's are; HOSTLINK uses all 8.
Station MakeStation(const char *name, std::uint8_t state, std::int64_t now) {
  Station station;
  MakeStationName(name, &station.name);
  station.state = state;
  station.changedAt = now;
  return station;
}

// The demo node: a preferred network-node server link that drops now and
// then (comes back a few seconds after a start), a second one that stays up,
// and stations that are down, on their way up, or out of reach.
std::vector<Station> MakeDemoStations(std::int64_t now) {
  // The order in which the stations are pushed is the order in which `show` lists them.
  std::vector<Station> stations;
  Station server = MakeStation("NNSERV1", kStationActive, now);
  // Active from `now`, this station drops after 40 seconds, and a later start takes 5 seconds to
  // bring it back.
  server.preferred = 1;
  server.activationDelay = 5;
  server.dropAfter = 40;
  stations.push_back(server);
  Station backup = MakeStation("NNSERV2", kStationActive, now);
  backup.activationDelay = 3;
  stations.push_back(backup);
  Station branch = MakeStation("BRANCH1", kStationInactive, now);
  branch.activationDelay = 2;
  stations.push_back(branch);
  Station host = MakeStation("HOSTLINK", kStationPendingActivation, now);
  host.activationDelay = 15;
  stations.push_back(host);
  Station remote = MakeStation("REMOTE", kStationInactive, now);
  remote.reachable = false;
  stations.push_back(remote);
  return stations;
}

// Text that fills or exceeds its column still gets one blank, so two columns can't run together.
// "yes" in a column of 11 gets 8 blanks, while a text of 11 or more gets 1. The width is counted
// in bytes.
std::string PadRight(const std::string &text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// "call 14", "query call 3" or "start call 1".
std::string DescribeCall(VerbFilter verb, std::uint64_t call) {
  const std::string number = "call " + std::to_string(call);
  return verb == VerbFilter::kAny ? number : std::string(DescribeVerbFilter(verb)) + " " + number;
}

// The widths below must match the heading line: each is the distance from the start of one heading
// to the start of the next, as 12 from NAME to STATE.
std::string FormatShow(const Node &node) {
  std::string text = std::string("node ") + (node.running ? "running" : "stopped") + ", " +
                     std::to_string(node.calls) + " verb calls so far\n";
  for (const Fault &fault : node.faults) {
    // A line of codes takes 32 characters and the terminator, as in "primary 04F0, secondary
    // 00000000". The cast gives %lX the unsigned long it expects, whatever type the 32-bit integer
    // has.
    char codes[64];
    std::snprintf(codes, sizeof codes, "primary %04X, secondary %08lX", fault.primary,
                  static_cast<unsigned long>(fault.secondary));
    text += "fault at " + DescribeCall(fault.verb, fault.call) + ": " + codes + "\n";
  }
  for (const Hang &hang : node.hangs)
    text += "hang at " + DescribeCall(hang.verb, hang.call) + ": " + std::to_string(hang.seconds) +
            " seconds\n";
  if (node.stations.empty()) return text + "no link stations\n";
  text += "NAME        STATE                 PREFERRED  DELAY  DROP-AFTER  REACHABLE  CHANGED\n";
  for (const Station &station : node.stations) {
    text +=
        PadRight(QuoteName(station.name), 12) + PadRight(DescribeStationState(station.state), 22) +
        PadRight(std::to_string(station.preferred), 11) +
        PadRight(std::to_string(station.activationDelay), 7) +
        PadRight(station.dropAfter ? std::to_string(*station.dropAfter) : "never", 12) +
        PadRight(station.reachable ? "yes" : "no", 11) + std::to_string(station.changedAt) + "\n";
  }
  return text;
}

// Changes the node as the command says, or prints what it asks for; false
// with a message when the command cannot be carried out.
bool ApplyCommand(const ToolCommand &command, std::int64_t now, Node *node, std::string *out,
                  std::string *error) {
  // Works on the node in memory. On false the caller drops that copy without writing it, so a
  // refused command leaves the node file as it was.
  switch (command.kind) {
    case CommandKind::kStart:
      // The stations, faults and hangs of a node that is already there are kept.
      node->running = true;
      return true;
    case CommandKind::kStop:
      node->running = false;
      return true;
    case CommandKind::kDemo:
      node->running = true;
      // Replaces the stations alone; pending faults and hangs stay, and so do the call counters.
      node->stations = MakeDemoStations(now);
      return true;
    // Names and room are both checked before the first station is added, so a define adds its
    // whole list or nothing. The number of stations held is capped at the limit before it is
    // subtracted, which keeps the unsigned result from wrapping: a node at or over the limit has
    // room for 0.
    case CommandKind::kDefine: {
      std::unordered_set<StationName, StationNameHash> names;
      for (const Station &station : node->stations) names.insert(station.name);
      for (const StationName &name : command.names) {
        if (names.count(name) != 0)
          return Refuse("station " + QuoteName(name) + " is already defined", error);
      }
      // The query reports the number of stations in 16 bits: a station past
      // that could never be reported as defined.
      if (command.names.size() > kStationLimit - std::min(node->stations.size(), kStationLimit))
        return Refuse("a node holds at most " + std::to_string(kStationLimit) +
                          " link stations; it has " + std::to_string(node->stations.size()),
                      error);
      for (const StationName &name : command.names) {
        Station station;
        station.name = name;
        // Stands for a station defined without --state; with it, ApplyStationOptions writes the
        // same time again.
        station.changedAt = now;
        ApplyStationOptions(command.options, now, &station);
        node->stations.push_back(station);
      }
      return true;
    }
    case CommandKind::kSet:
    case CommandKind::kDrop:
    case CommandKind::kDelete: {
      const std::size_t index = FindStation(*node, command.names[0]);
      if (index == kNoStation)
        return Refuse("no station " + QuoteName(command.names[0]) + " is defined", error);
      // A reference into the vector: the erase below ends its validity, so it must not be used
      // after that.
      Station &station = node->stations[index];
      if (command.kind == CommandKind::kSet) {
        ApplyStationOptions(command.options, now, &station);
      } else if (command.kind == CommandKind::kDrop) {
        // Applies whatever state the station was in. Its delays, preferred flag and reachability
        // are kept, so a later start works as before.
        station.state = kStationInactive;
        station.changedAt = now;
      } else {
        node->stations.erase(node->stations.begin() + static_cast<std::ptrdiff_t>(index));
      }
      return true;
    }
    case CommandKind::kFail:
    case CommandKind::kHang: {
      // The command counts from now, but faults and hangs are stored under absolute numbers, each
      // verb filter with a count of its own. After 13 calls, `--call 1` becomes call 14; after 2
      // queries, `--verb query --call 1` becomes query call 3.
      const std::uint64_t counted = CallsCounted(*node, command.verb);
      // Checked by subtraction, before the sum is formed, because the sum itself would wrap.
      if (counted > UINT64_MAX - command.failCall)
        return Refuse("the call number is out of range", error);
      const std::uint64_t call = counted + command.failCall;
      if (command.kind == CommandKind::kHang) {
        // A later hang for the same call replaces the earlier one.
        std::erase_if(node->hangs,
                      [&](const Hang &h) { return h.call == call && h.verb == command.verb; });
        // Just an entry with the same number and the same verb filter was replaced: a hang for
        // call 14 and one for query call 3 stand side by side, even if they turn out to meet the
        // same call.
        node->hangs.push_back({call, command.hangSeconds, command.verb});
        return true;
      }
      // A later fault for the same call replaces the earlier one.
      std::erase_if(node->faults,
                    [&](const Fault &f) { return f.call == call && f.verb == command.verb; });
      node->faults.push_back({call, command.primary, command.secondary, command.verb});
      return true;
    }
    case CommandKind::kShow:
      *out = FormatShow(*node);
      return true;
    case CommandKind::kLog:
      // Appends, and so relies on the caller to pass an empty text.
      for (const std::string &line : node->log) *out += line + "\n";
      return true;
  }
  // The cases above return for each kind in the enumeration; this line gives the function an end
  // for any other value.
  return true;
}

// Runs a parsed command with the node lock held: one read of the node file
// and the journal, one change, one write. What the command prints is left in
// `out`; `shownCalls` is the number of the last call that a log shows.
int RunLockedCommand(const ToolCommand &command, const std::filesystem::path &path,
                     const std::string &notSetUp, std::string *out, std::uint64_t *shownCalls,
                     std::string *error) {
  // start and demo can make a node; the other commands need one that is there.
  const bool creates = command.kind == CommandKind::kStart || command.kind == CommandKind::kDemo;
  // `log --clear` reads here and clears only once its output was written.
  const bool readOnly = command.kind == CommandKind::kShow || command.kind == CommandKind::kLog;
  Node node;
  const NodeFileStatus status = ReadNodeText(path, &node, error);
  // The caller looked for the file before it had the lock, and the file may have gone since, so a
  // missing one is handled again here. Its message replaces the one from the read, to tell the
  // user how to set up a node.
  if (status == NodeFileStatus::kUnreadable || (status == NodeFileStatus::kMissing && !creates)) {
    if (status == NodeFileStatus::kMissing) *error = notSetUp;
    return kStatusFailure;
  }
  // A command that only reads makes no journal; without one there were no calls.
  JournalMap journal;
  // The second argument allows the journal to be made, which show and log must not do. Where they
  // find none, `bytes` stays null and the node keeps the counters it was read with.
  const JournalStatus journalStatus = OpenJournal(path, !readOnly, &journal, error);
  if (journalStatus == JournalStatus::kDamaged || journalStatus == JournalStatus::kFailed)
    return kStatusFailure;
  // A node made afresh starts without calls, whatever a journal left from an
  // earlier node says.
  if (journal.bytes != nullptr && status == NodeFileStatus::kRead) {
    // The journal's counters and log take the place of those that came with the node file. This
    // must happen before ApplyCommand, which reckons the calls of fail and hang from these
    // counters.
    node.calls = GetJournalCalls(journal.bytes);
    node.startCalls = GetJournalStartCalls(journal.bytes);
    std::string reason;
    if (!ReadJournalLog(journal.bytes, &node.log, &reason)) {
      *error = "the journal " + DescribePath(JournalPathOf(path)) + " is damaged: " + reason;
      // The map is released on this early way out too, since nothing does it automatically.
      UnmapJournalFile(&journal);
      return kStatusFailure;
    }
  }
  // Read once, so that both updates and the times stamped by the command agree on the same moment.
  const std::int64_t now = g_readClock();
  // Works in the timed changes that are due by now, so that the command meets the stations as they
  // stand at present and `show` prints them so.
  EvolveNode(&node, now);
  std::string printed;
  // Collected in a local text and handed over at the end, so the caller's `out` stays untouched
  // when the write fails.
  bool done = ApplyCommand(command, now, &node, &printed, error);
  // Store the stations as they stand after the change (a station set pending
  // activation with no delay is active at once).
  EvolveNode(&node, now);
  if (done && !readOnly) {
    // A missing file with a command that writes means start or demo making a new node. The old
    // counts are reset before the node file is written, so that it does not begin with an earlier
    // node's calls.
    if (status == NodeFileStatus::kMissing) ResetJournalCalls(journal.bytes);
    // A failed write turns a command that was applied in memory into a failure.
    done = WriteNodeFile(path, node, journal.bytes, error);
  }
  UnmapJournalFile(&journal);
  if (!done) return kStatusFailure;
  *out = printed;
  *shownCalls = node.calls;
  return 0;
}

// Empties the log up to call `shownCalls`, which was printed; the calls that
// came since stay in the log.
int ClearShownLog(const std::filesystem::path &path, std::uint64_t shownCalls, std::string *error) {
  // The lock was given up while the output was written, so verb calls may have been logged since.
  // If the output ended with call 14 and call 15 came in between, clearing through 14 keeps 15.
  NodeLock lock;
  if (!LockNodeFile(path, &lock, error)) return kStatusFailure;
  JournalMap journal;
  // Passes false so that clearing does not make a journal where there is none.
  const JournalStatus status = OpenJournal(path, false, &journal, error);
  // Without a journal there is no log left to clear.
  if (status == JournalStatus::kMapped) ClearJournalLogThrough(journal.bytes, shownCalls);
  UnmapJournalFile(&journal);
  UnlockNodeFile(&lock);
  // No journal counts as success; a damaged one, or one that can't be opened, is a failure,
  // although the log was already printed.
  return status == JournalStatus::kMapped || status == JournalStatus::kMissing ? 0 : kStatusFailure;
}

// Runs a parsed command under the node lock, and hands what it prints to
// `writeOut` once the lock is given up.
int RunCommandOnNodeFile(const ToolCommand &command, const OutputWriter &writeOut,
                         std::string *error) {
  // The resolved path is used for the files, the configured one in the message, where the user
  // will recognise it.
  std::filesystem::path configured, path;
  if (!FindNodePath(&configured, error)) return kStatusFailure;
  // Resolved once: a node path that is a link names the same node for every
  // command, with its lock, journal and temporary file beside the real file.
  if (!ResolveNodePath(configured, &path, error)) return kStatusFailure;
  const bool creates = command.kind == CommandKind::kStart || command.kind == CommandKind::kDemo;
  const std::string notSetUp = "the node is not set up (no node file " + DescribePath(configured) +
                               "); run `vantrel-sim start`";
  // The folder must exist before the lock, which is kept beside the node file. The other commands
  // are turned away before they lock anything when there is no node.
  if (creates) {
    if (!CreateNodeFolder(path, error)) return kStatusFailure;
  } else if (!NodeFileExists(path)) {
    *error = notSetUp;
    return kStatusFailure;
  }

  NodeLock lock;
  if (!LockNodeFile(path, &lock, error)) return kStatusFailure;
  std::string printed;
  std::uint64_t shownCalls = 0;
  int status = RunLockedCommand(command, path, notSetUp, &printed, &shownCalls, error);
  // Reached on success and on failure alike, as RunLockedCommand returns its errors as a status.
  // Output comes after this, so a slow reader on the other end does not keep the node locked.
  UnlockNodeFile(&lock);
  if (status != 0) return status;
  // The log is cleared only once all of it was written out: a failed write
  // leaves it whole for the next try.
  if (!printed.empty() && !writeOut(printed, error)) return kStatusFailure;
  // An empty log skips the writing above but still comes here, and is cleared through the last
  // call counted.
  if (command.kind == CommandKind::kLog && command.clearLog)
    status = ClearShownLog(path, shownCalls, error);
  return status;
}

}  // namespace

// Accepts digits and nothing else: no sign, no blanks. A leading 0 does not mean octal, so "010"
// is 10, and "0x" without digits fails because its 'x' is read as a decimal digit. `value` is
// written on success alone.
bool ParseNumber(const std::string &text, std::uint64_t max, std::uint64_t *value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::uint64_t base = hex ? 16 : 10;
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (std::size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    const char c = text[i];
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tests the next step before taking it, so the result can pass neither `max` nor 64 bits. With
    // max 255, "256" stands at 25 when the 6 comes: (255 - 6) / 10 is 24, and 25 is more, so it is
    // refused. For "255" the quotient is 25 and the digit is taken. Testing the digit against max
    // first keeps the subtraction from wrapping.
    if (digit > max || result > (max - digit) / base) return false;
    result = result * base + digit;
  }
  *value = result;
  return true;
}

// The entry point that the other two functions below lead to. Output goes through `writeOut`,
// which can fail and so turn the command into a failure; messages are left in `err`, complete with
// their line end.
int RunControlTool(const std::vector<std::string> &args, const OutputWriter &writeOut,
                   std::string *err) {
  // Without arguments the usage text is an error with status 2; asked for with help, the same text
  // is output with status 0.
  if (args.empty()) {
    *err = kUsageText;
    return kStatusUsage;
  }
  std::string error;
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    if (args.size() > 1) {
      *err = "vantrel-sim: unexpected argument " + Quote(args[1]) + " for " + args[0] + "\n";
      return kStatusUsage;
    }
    // help needs no node and is answered before the node file is looked for.
    if (writeOut(kUsageText, &error)) return 0;
    *err = "vantrel-sim: " + error + "\n";
    return kStatusFailure;
  }
  ToolCommand command;
  if (!ParseToolArguments(args, &command, &error)) {
    *err = "vantrel-sim: " + error + "\n";
    return kStatusUsage;
  }
  const int status = RunCommandOnNodeFile(command, writeOut, &error);
  if (status != 0) *err = "vantrel-sim: " + error + "\n";
  return status;
}

// Collects the output in a text instead of writing it to a stream. It appends to `out`, and its
// writer can't report a failure, so `log --clear` goes on to clear whenever the log was read.
int RunControlTool(const std::vector<std::string> &args, std::string *out, std::string *err) {
  return RunControlTool(
      args,
      [out](const std::string &text, std::string *) {
        *out += text;
        return true;
      },
      err);
}

int RunVantrelSim(int argc, char **argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's own name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string err;
  const int status = RunControlTool(
      args,
      [](const std::string &text, std::string *error) {
        // Written and flushed here, so that a full disk or a reader that went
        // away is seen before the command counts as done.
        const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        if (std::fflush(stdout) == 0 && written && !std::ferror(stdout)) return true;
        *error = std::string("cannot write to standard output: ") + std::strerror(errno);
        return false;
      },
      &err);
  // Empty after a success, in which case nothing is written.
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}

}  // namespace vantrel
