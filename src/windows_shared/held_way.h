// The folders on the way to a place, held open while the place is used: each
// opened from the drive's root down without following a link, judged by its
// handle as soon as it is held (place_judgement), and shared for reading and
// writing but not for deleting, so that while it is held no one can rename
// or remove it, or put a link or another folder in its place: a name below
// it leads where it led when it was judged. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "windows_shared/place_judgement.h"

class HeldWay {
 public:
  HeldWay() = default;
  HeldWay(const HeldWay &) = delete;
  HeldWay &operator=(const HeldWay &) = delete;
  ~HeldWay() { Release(); }

  // Lets go of what is held, then holds `folder` and every folder above it,
  // through `access`: each above judged on the way (JudgeOnTheWay), `folder`
  // itself as a place for `reach` (JudgePlace). On a refusal, or a folder
  // that cannot be held, nothing stays held.
  PlaceCheck Hold(const FolderAccess &access, const std::wstring &folder,
                  Reach reach = Reach::kItselfAndFiles);

  // Judges the folders held again, each read by its handle, as Hold did.
  PlaceCheck JudgeAgain(const FolderAccess &access) const;

  // Holds `folder` as Hold does, unless it is the folder held already for
  // `reach`: then judges the folders held again (JudgeAgain), and lets them
  // all go on a refusal.
  PlaceCheck Keep(const FolderAccess &access, const std::wstring &folder,
                  Reach reach = Reach::kItselfAndFiles);

  // Lets go of every folder held.
  void Release();

  bool held() const { return !handles_.empty(); }
  // The folder last held, "" when none is.
  const std::wstring &folder() const { return folder_; }

 private:
  PlaceCheck JudgeOne(const FolderAccess &access, std::size_t k, SecurityFacts facts) const;

  std::wstring folder_;
  Reach reach_ = Reach::kItselfAndFiles;
  std::vector<std::wstring> way_;
  std::vector<HANDLE> handles_;
  void (*release_)(HANDLE) = nullptr;
};

// The system's side of FolderAccess.
HANDLE HoldFolderAt(const std::wstring &path, SecurityFacts *facts, DWORD *error);
bool ReadSecurityOfHandle(HANDLE folder, SecurityFacts *facts, DWORD *error);
// The attributes of `place`, opened at `path` without following a link:
// FILE_ATTRIBUTE_REPARSE_POINT when the handle or the name says it is one.
bool ReadPlaceAttributes(HANDLE place, const std::wstring &path, DWORD *attributes, DWORD *error);
void ReleaseFolderHandle(HANDLE folder);
// The account this process runs as, as a SID, when it is the system's or an
// administrator's (either could change any place anyway); "" otherwise.
std::wstring OwnTrustedAccount();
// An account's name: "BUILTIN\\Users" for a well-known one, "DOMAIN\\name
// (SID)" for one the system knows, else the SID.
std::string NameOfAccount(const std::wstring &sid);

// Whether this process runs as LocalSystem, the service's account.
bool RunsAsLocalSystem();
