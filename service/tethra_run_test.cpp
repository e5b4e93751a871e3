// The system's side of a run of tethra.exe, with real processes: the end of
// a run whose output a process outside its job goes on writing.
#include "tethra_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fake_service_manager.h"
#include "service_log.h"
#include "windows_shared/environment_block.h"
#include "windows_shared/system_text.h"

namespace {

// How long the test waits for the writer's first bytes: a bound for a
// process that never starts, not a measure.
constexpr DWORD kFirstOutputBound = 20000;

std::uint64_t SizeOf(const std::wstring &path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

TEST(TethraRun, TheReaderEndsWithTheRunThoughAProcessOutsideItsJobWritesOnWithoutEnd) {
  // The fake only for the log folder's check; the run's calls are the
  // system's own.
  InstallFakeServiceManager();
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder =
      std::wstring(temp) + L"tethra-run-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring log = folder + L"\\tethra.log";
  UseLog(log, 1ull << 40);

  // A writer that never stops, started in one job; the run is then ended
  // as if in another, whose end leaves the writer holding the pipe.
  const HANDLE writers = MakeTethraJob();
  const HANDLE ended = MakeTethraJob();
  ASSERT_NE(writers, nullptr);
  ASSERT_NE(ended, nullptr);
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  TethraStart start;
  start.program = std::wstring(system) + L"\\cmd.exe";
  start.commandLine = L"cmd.exe /c for /L %i in (1,0,2) do @echo x";
  start.environment = BuildEnvironmentBlock(OwnEnvironment());
  start.folder = folder;
  TethraRun run;
  DWORD error = 0;
  ASSERT_TRUE(StartTethraRun(writers, start, &run, &error)) << SystemMessage(error);
  ResumeTethraRun(&run);
  for (DWORD waited = 0; SizeOf(log) == 0 && waited < kFirstOutputBound; waited += 10) Sleep(10);
  ASSERT_GT(SizeOf(log), 0u);

  HANDLE writer = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), run.process, GetCurrentProcess(), &writer,
                              SYNCHRONIZE, FALSE, 0));

  EndTethraRun(ended, &run);
  // Nothing more reaches the log: the reader has ended and the pipe's read
  // end is closed, while the writer goes on.
  EXPECT_EQ(WaitForSingleObject(writer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  const std::uint64_t atTheEnd = SizeOf(log);
  Sleep(300);
  EXPECT_EQ(SizeOf(log), atTheEnd);
  CloseHandle(writer);

  TerminateJobObject(writers, 1);
  CloseHandle(writers);
  CloseHandle(ended);
  CloseLog();
  std::string text;
  if (FILE *file = _wfopen(log.c_str(), L"rb")) {
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;)
      text.append(buffer, got);
    fclose(file);
  }
  EXPECT_EQ(text.find("could not be ended"), std::string::npos);
  EXPECT_EQ(text.find_first_not_of("x\r\n"), std::string::npos) << text.substr(0, 200);
  DeleteFileW(log.c_str());
  RemoveDirectoryW(folder.c_str());
  RestoreRealServiceManager();
}

}  // namespace
