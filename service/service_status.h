// The service's status as the service control manager is told it, by the
// rules its documentation sets: checkpoints that grow while a change is
// pending, controls accepted only while the service runs, and
// SERVICE_STOPPED reported once and last. Safe from any thread; the lock it
// takes is held across nothing but SetServiceStatus, so that the control
// handler never waits on the log's I/O.
#pragma once

#include <windows.h>

// Starts the status of a service that reports through `handle` (what
// RegisterServiceCtrlHandlerExW gave): its own process, no error.
void BeginServiceStatus(SERVICE_STATUS_HANDLE handle);

// Reports `state`, with `waitHint` milliseconds for a pending one. Nothing
// once SERVICE_STOPPED has been reported.
void ReportState(DWORD state, DWORD waitHint);

// Reports SERVICE_STOPPED, the last status of the process: with
// `serviceExitCode` as the service-specific exit code when it is not 0,
// else with `error` (NO_ERROR after a normal end). While the service runs
// its exit code is NO_ERROR, as the documentation asks: what goes wrong
// then (its log) goes to the Event Log.
void ReportStopped(DWORD error, DWORD serviceExitCode);
