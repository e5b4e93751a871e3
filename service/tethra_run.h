// One run of tethra.exe as the service starts it: in a job that holds it
// and everything it starts, its standard output and error on a pipe whose
// bytes a thread of the host carries to the log. These are the system's
// calls behind g_serviceManager's entries of the same names.
#pragma once

#include <windows.h>

#include <string>

// How long the end of tethra's processes may take to show as the end of
// its output once their job has ended, milliseconds (EndTethraRun).
constexpr DWORD kTethraDrainWait = 5000;

// The longest that EndTethraRun may take, milliseconds: the drain wait, then
// the reader's cancels (twice the drain wait at most).
constexpr DWORD kLongestRunEnd = 3 * kTethraDrainWait;

// What to start.
struct TethraStart {
  std::wstring program;      // tethra.exe's whole path
  std::wstring commandLine;  // with the program first, quoted
  std::wstring environment;  // a block, as CREATE_UNICODE_ENVIRONMENT takes it
  std::wstring folder;       // its working folder
};

struct OutputReader;  // tethra_run.cpp

// A run that was started: its process, and the thread that reads its
// output, which ends when every process that holds the output has ended, or
// when EndTethraRun ends it.
struct TethraRun {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;  // its first thread, suspended until ResumeTethraRun
  HANDLE reader = nullptr;
  OutputReader *output = nullptr;  // what the reader works on, freed once it has ended
  DWORD processId = 0;
};

// The job that holds tethra.exe and everything it starts: closing it, also
// by the end of this process, ends them all. Null, with the error set, when
// it cannot be made.
HANDLE MakeTethraJob();

// Starts tethra.exe suspended in `job`, its output read into the log
// (WriteToLog); false with `*error` set, and nothing left, when it cannot.
bool StartTethraRun(HANDLE job, const TethraStart &start, TethraRun *run, DWORD *error);

// Lets a run started by StartTethraRun go.
void ResumeTethraRun(TethraRun *run);

// tethra.exe's exit status, once its process has ended.
DWORD TethraExitStatus(const TethraRun &run);

// Waits at most `milliseconds` for the rest of a run that ended on its own
// (the restarter, the event commands) to end by itself, or for `stop`:
// true when the output ended or `stop` came.
bool WaitForTheRestOfTheRun(const TethraRun &run, HANDLE stop, DWORD milliseconds);

// Ends every process in the job and waits for the last of tethra's output,
// then ends the reader whatever still holds the pipe (a process outside
// the job that writes without end): it reads no more, its read is
// cancelled until it has ended, and the pipe's read end is closed; closes
// what the run held.
void EndTethraRun(HANDLE job, TethraRun *run);
