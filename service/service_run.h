// The service itself: started by the service control manager, it runs
// tethra.exe with the stored settings in a job, logs its output, starts it
// again as the restart policy says, and stops when told to; every call into
// the service manager, the registry and tethra's processes goes through
// g_serviceManager.
#pragma once

#include <windows.h>

// The service-specific exit code of a service that stopped at its start
// because its log folder is not safe: the number of the Event Log entry
// that says why.
constexpr DWORD kUnsafeLogFolderExitCode = 2010;
// ... because a program it runs, or the folder of the metrics file that
// tethra.exe writes, is not safe.
constexpr DWORD kUnsafePlaceExitCode = 2011;

// The service's main function, as StartServiceCtrlDispatcherW calls it; it
// returns once SERVICE_STOPPED has been reported.
void WINAPI RunTethraService(DWORD argc, wchar_t **argv);
