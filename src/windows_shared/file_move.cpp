#include "windows_shared/file_move.h"

#include <windows.h>

namespace {

// How long the move is tried for at most, and the pause between two tries:
// short, so that a reader that lets go of the file only for a moment between
// two reads of its own (as a scraper that reads without pause does) is met
// in that moment.
constexpr ULONGLONG kMoveBoundMilliseconds = 500;
constexpr DWORD kMoveRetryMilliseconds = 2;

}  // namespace

bool MoveOverReaders(const wchar_t *from, const wchar_t *to, unsigned long flags,
                     unsigned long *error) {
  const ULONGLONG begun = GetTickCount64();
  for (;;) {
    if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | flags)) return true;
    *error = GetLastError();
    const bool held = *error == ERROR_ACCESS_DENIED || *error == ERROR_SHARING_VIOLATION;
    if (!held || GetTickCount64() - begun >= kMoveBoundMilliseconds) return false;
    Sleep(kMoveRetryMilliseconds);
  }
}
