// A file moved over another that a reader may hold open. Windows only.
#pragma once

// Moves `from` over `to` with MoveFileExW, MOVEFILE_REPLACE_EXISTING and
// `flags`. A reader that holds `to` open without sharing its deletion (as
// Go programs such as windows_exporter, and the C runtime's fopen, open the
// files they read) makes the move fail until it closes the file: the move is
// tried again every few milliseconds, for half a second at most. True when
// moved; false with the system's error code in `error` otherwise.
bool MoveOverReaders(const wchar_t *from, const wchar_t *to, unsigned long flags,
                     unsigned long *error);
