#include "tethra_run.h"

#include <atomic>

#include "output_pump.h"
#include "service_log.h"

// What a run's reader works on: the pipe's read end, and whether to stop.
struct OutputReader {
  HANDLE pipe = nullptr;
  std::atomic<bool> stop{false};
};

namespace {

// How often the end of a run cancels its reader's read until it has ended,
// milliseconds, and for how long at most.
constexpr DWORD kCancelEvery = 50;
constexpr DWORD kCancelFor = kLongestRunEnd - kTethraDrainWait;

// One read of tethra's output pipe.
OutputRead ReadPipe(void *context, char *buffer, std::size_t size) {
  DWORD got = 0;
  const BOOL ok = ReadFile(static_cast<OutputReader *>(context)->pipe, buffer,
                           static_cast<DWORD>(size), &got, nullptr);
  return OutputRead{ok != FALSE, got};
}

void WriteOutput(void *, const char *bytes, std::size_t length) {
  WriteToLog(bytes, length);
}

bool ReaderStopped(void *context) {
  return static_cast<OutputReader *>(context)->stop.load();
}

// Reads tethra's output until every process that holds the pipe has ended
// or the run's end stops it, appends it to the log as it comes (a read of
// no bytes is not the end: see PumpOutput), and closes the pipe's read end.
DWORD WINAPI ReadOutput(void *context) {
  auto *reader = static_cast<OutputReader *>(context);
  PumpOutput(OutputPump{ReadPipe, WriteOutput, ReaderStopped, reader});
  CloseHandle(reader->pipe);
  return 0;
}

}  // namespace

HANDLE MakeTethraJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  ZeroMemory(&limits, sizeof limits);
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const DWORD error = GetLastError();
    CloseHandle(job);
    SetLastError(error);
    return nullptr;
  }
  return job;
}

bool StartTethraRun(HANDLE job, const TethraStart &start, TethraRun *run, DWORD *error) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 65536)) {
    *error = GetLastError();
    return false;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION started;
  std::wstring commandLine = start.commandLine;
  std::wstring environment = start.environment;
  // Suspended until it is in the job, so that the restarter it starts is
  // in the job too; no console window.
  const BOOL ok = CreateProcessW(start.program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                 environment.data(), start.folder.c_str(), &startup, &started);
  *error = GetLastError();
  // Only tethra's processes hold the write end now: the pipe ends when the
  // last of them has ended.
  CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!ok) {
    CloseHandle(readEnd);
    return false;
  }
  if (!AssignProcessToJobObject(job, started.hProcess)) {
    *error = GetLastError();
    TerminateProcess(started.hProcess, 1);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    CloseHandle(readEnd);
    return false;
  }
  run->output = new OutputReader;
  run->output->pipe = readEnd;
  run->reader = CreateThread(nullptr, 0, ReadOutput, run->output, 0, nullptr);
  if (run->reader == nullptr) {
    delete run->output;
    run->output = nullptr;
    // Nobody reads the pipe: tethra would block on its first full buffer.
    *error = GetLastError();
    TerminateJobObject(job, 1);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    CloseHandle(readEnd);
    return false;
  }
  // The thread that holds the process suspended; ResumeTethraRun lets it go.
  run->process = started.hProcess;
  run->processId = started.dwProcessId;
  run->thread = started.hThread;
  return true;
}

void ResumeTethraRun(TethraRun *run) {
  ResumeThread(run->thread);
  CloseHandle(run->thread);
  run->thread = nullptr;
}

DWORD TethraExitStatus(const TethraRun &run) {
  DWORD status = 1;
  GetExitCodeProcess(run.process, &status);
  return status;
}

// The restarter and every event command hold tethra's output (as their
// standard output and error) until they end, so the end of the output is
// the end of the run. A console that the system keeps for a process holds
// none, and is not waited for.
bool WaitForTheRestOfTheRun(const TethraRun &run, HANDLE stop, DWORD milliseconds) {
  if (run.reader == nullptr) return true;
  const HANDLE events[2] = {run.reader, stop};
  return WaitForMultipleObjects(2, events, FALSE, milliseconds) != WAIT_TIMEOUT;
}

// A reader still held up once the job has ended (a process outside the job
// that holds the pipe) has its read cancelled, so that it ends and closes
// the pipe.
void EndTethraRun(HANDLE job, TethraRun *run) {
  TerminateJobObject(job, 1);
  if (run->reader != nullptr) {
    bool ended = WaitForSingleObject(run->reader, kTethraDrainWait) == WAIT_OBJECT_0;
    if (!ended) {
      // Held by a process outside the job. Once told to stop, the reader
      // reads no more; a read it is in, or one it began just before, is
      // cancelled (a cancel between reads finds nothing, so it is repeated).
      run->output->stop.store(true);
      for (DWORD waited = 0; !ended && waited < kCancelFor; waited += kCancelEvery) {
        CancelSynchronousIo(run->reader);
        ended = WaitForSingleObject(run->reader, kCancelEvery) == WAIT_OBJECT_0;
      }
    }
    if (ended) {
      delete run->output;
    } else {
      LogLine("the reader of tethra.exe's output could not be ended");
    }
    CloseHandle(run->reader);
  }
  if (run->thread != nullptr) CloseHandle(run->thread);
  if (run->process != nullptr) CloseHandle(run->process);
  *run = TethraRun();
}
