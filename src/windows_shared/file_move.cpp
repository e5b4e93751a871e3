#include "windows_shared/file_move.h"

#include <windows.h>

namespace {

constexpr int kMoveAttempts = 20;
constexpr DWORD kMoveRetryMilliseconds = 25;

}  // namespace

bool MoveOverReaders(const wchar_t *from, const wchar_t *to, unsigned long flags,
                     unsigned long *error) {
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | flags)) return true;
    *error = GetLastError();
    const bool held = *error == ERROR_ACCESS_DENIED || *error == ERROR_SHARING_VIOLATION;
    if (!held || attempt == kMoveAttempts) return false;
    Sleep(kMoveRetryMilliseconds);
  }
}
