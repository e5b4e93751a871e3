// Whether a place that a program running as LocalSystem writes in, or runs,
// is safe, told in words: the folders on its way from the drive's root, the
// verdict over each one's security (security_verdict) as a problem and its
// fix. tethra-service.exe judges its log folder and its programs so, and
// tethra.exe the metrics file's folder when it runs as LocalSystem. The
// accounts come from the caller, so that tests can stand in for the system.
// Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "windows_shared/security_verdict.h"

// What a check found: safe, or the problem and how to fix it (UTF-8).
struct PlaceCheck {
  bool safe = true;
  std::string problem;  // "BUILTIN\\Users may change it"
  std::string fix;      // "secure it with: icacls ..." or "remove it and run install again"
};

// The calls a judgement makes: folders held and read by their handles (see
// held_way.h), the account this process runs as when it is the system's or
// an administrator's ("" otherwise, see OwnTrustedAccount), and an account's
// name.
struct FolderAccess {
  // Opens the folder `path` without following a link, so that it cannot be
  // renamed or removed while it is held, and reads its security by that
  // handle; INVALID_HANDLE_VALUE with `*error` when it cannot
  // (ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when nothing is there).
  HANDLE (*HoldFolder)(const std::wstring &path, SecurityFacts *facts, DWORD *error);
  // Reads again the security of a folder held.
  bool (*ReadHeldSecurity)(HANDLE folder, SecurityFacts *facts, DWORD *error);
  // Lets a folder held go.
  void (*ReleaseFolder)(HANDLE folder);
  std::wstring (*OwnTrustedAccount)();
  std::string (*AccountName)(const std::wstring &sid);
};

// The system's calls (held_way.cpp).
FolderAccess RealFolderAccess();

// The drive's root, then the folders on `path`'s way ("C:\\",
// "C:\\ProgramData", "C:\\ProgramData\\TETHRA"), `path` the last; a share's
// root is "\\\\server\\share\\".
std::vector<std::wstring> WayTo(const std::wstring &path);

// Judges `path`, a folder (`folder`) or a file, by its `facts`, for what
// `reach` says, with the account that checks trusted too: safe, or what is
// wrong and the fix.
PlaceCheck JudgePlace(const FolderAccess &access, const std::wstring &path, bool folder,
                      const SecurityFacts &facts, Reach reach = Reach::kItselfAndFiles);

// Judges `folder`, one on the way to a place, by its `facts`: it must be no
// link, and no ordinary account may rename it or a folder in it away. A
// refusal names the folder.
PlaceCheck JudgeOnTheWay(const FolderAccess &access, const std::wstring &folder,
                         const SecurityFacts &facts);

// A check that failed: `problem`, and `fix`.
PlaceCheck NotSafe(const std::string &problem, const std::string &fix);
