// Holds a file open without sharing its deletion, as Go programs such as
// windows_exporter open the files they read:
//
//   hold_file PATH              opens PATH (making it when it is not there),
//                               says "held" on standard output, and keeps it
//                               open until it is ended: a reader that holds
//                               an old log file, which no rotation can move
//                               or remove;
//   hold_file --reads MS PATH   opens PATH again and again, as a reader that
//                               scrapes it without pause: each time reads it
//                               whole and holds it MS milliseconds, then
//                               closes it and lets go for 10 milliseconds;
//                               says "reading" once it has read it first.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

HANDLE OpenWithoutDeleteSharing(const wchar_t *path, DWORD disposition) {
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

int ReadAgainAndAgain(DWORD holdMilliseconds, const wchar_t *path) {
  bool said = false;
  for (;;) {
    const HANDLE file = OpenWithoutDeleteSharing(path, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
      Sleep(10);
      continue;
    }
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    if (!said) {
      std::printf("reading\n");
      std::fflush(stdout);
      said = true;
    }
    Sleep(holdMilliseconds);
    CloseHandle(file);
    Sleep(10);
  }
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc == 4 && std::wcscmp(argv[1], L"--reads") == 0)
    return ReadAgainAndAgain(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)), argv[3]);
  if (argc != 2) return 2;
  const HANDLE file = OpenWithoutDeleteSharing(argv[1], OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
