// Folders as a test describes them, behind FolderAccess (place_judgement.h),
// for HeldWay and what holds its folders: each path's security as `facts`
// gives it (the protected folder's when not named there), those in
// `missing` not there; every hold and release recorded in order, each hold
// a handle of its own. Windows only.
#pragma once

#include <windows.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "windows_shared/place_judgement.h"

struct FakeFolders {
  std::map<std::wstring, SecurityFacts> facts;
  std::set<std::wstring> missing;
  // "hold PATH" and "release PATH", in order.
  std::vector<std::wstring> events;
  // The folders held now, by their handles.
  std::map<HANDLE, std::wstring> held;
  // Reads through a handle that is not held.
  int strayReads = 0;
  // The account OwnTrustedAccount names ("" for none).
  std::wstring ownAccount;
};

extern FakeFolders g_fakeFolders;

// A protected folder's security: SYSTEM and Administrators full control,
// Users read, owned by Administrators.
extern const wchar_t kFakeProtectedSecurity[];

// Empties g_fakeFolders and gives the calls that read it.
FolderAccess FreshFakeFolderAccess();
