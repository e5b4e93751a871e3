// The help text, printed for "?" and on every usage exit, whether the command
// line or the link selection finds the fault.
#pragma once

// Prints the 25 lines of the help text.
void PrintHelp();
