// tethra-service.exe: installs and removes the Windows service TETHRA, and,
// started by the service control manager, runs tethra.exe with the stored
// settings, logs its output and starts it again as the restart policy says.
#pragma once

// The program's entry point: `install ...`, `uninstall`, help, or the
// service itself when the service control manager starts it. Returns the
// exit status: 0 on success, 1 on every failure.
int RunServiceProgram(int argc, wchar_t **argv);
