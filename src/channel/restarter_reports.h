// What the restarter tells the monitor, on a pipe of their own beside the
// restart channel (which runs the other way and carries nothing new): each
// start that the node refused, as the link's 8 name bytes. Best effort on
// both sides: a report that finds the pipe full is dropped, and the monitor
// takes what is there at each check.
#pragma once

// Monitor: opens the report pipe before the restarter is started; returns
// the end to hand to StartRestarter, or -1 when there is none.
int OpenRestarterReports();

// Monitor: closes its copy of the end that the restarter now holds.
void CloseRestarterReportEnd();

// Restarter: takes the report end that its environment names (and takes the
// variable out of its environment); without one, reports go nowhere.
void TakeRestarterReportEnd();

// Restarter: reports that the node refused to start the link `name` (8
// bytes). Never waits.
void ReportRefusedStartToMonitor(const char *name);

// Monitor: calls `each` with the 8 name bytes of every refused start
// reported since the last call, in the order reported. Never waits.
void TakeRestarterReports(void (*each)(const char *name));

// Forgets the pipe (tests).
void ForgetRestarterReports();
