// The program's entry point and the start of both process roles.
#pragma once

// Takes the restarter role when the first argument is exactly the marker,
// the monitor role otherwise. Never returns normally.
int TethraMain(int argc, char **argv);

// The monitor's start sequence from the banner to the monitoring cycle,
// once the channel is open and the restarter has been started (or not).
// `programPath` is argument 0, by which the node library's default place is
// found where the system cannot name the running executable; `count` and
// `arguments` are the arguments after the program name.
[[noreturn]] void RunMonitor(const char *programPath, int count, char *const *arguments,
                             int writeEnd);

// The restarter's start: checks the descriptor text, reads the start word and
// the restart wait, loads the node library, then serves restart requests.
[[noreturn]] void RunRestarterRole(const char *programPath, const char *descriptorText);

// The descriptor number in `text`: decimal digits only, no sign, within the
// int range; -1 for anything else.
int ParseDescriptorNumber(const char *text);
