// The service itself: started by the service control manager, it runs
// tethra.exe with the stored settings in a job, logs its output, starts it
// again as the restart policy says, and stops when told to; every call into
// the service manager, the registry and tethra's processes goes through
// g_serviceManager.
#pragma once

#include <windows.h>

// The service's main function, as StartServiceCtrlDispatcherW calls it; it
// returns once SERVICE_STOPPED has been reported.
void WINAPI RunTethraService(DWORD argc, wchar_t **argv);
