#include "safe_places.h"

#include <windows.h>

#include <vector>

#include "service_manager.h"
#include "service_names.h"
#include "service_settings.h"
#include "windows_shared/held_way.h"
#include "windows_shared/protected_folder.h"
#include "windows_shared/system_text.h"

namespace {

// What cmd.exe tries a program's name with when PATHEXT says nothing.
constexpr wchar_t kProgramExtensions[] = L".COM;.EXE;.BAT;.CMD";

// Judges one folder or file by its descriptor, read by name, for what
// `reach` says.
PlaceCheck JudgePlace(const std::wstring &path, bool folder, Reach reach = Reach::kItselfAndFiles) {
  SecurityFacts facts;
  DWORD error = 0;
  if (!g_serviceManager.ReadSecurity(path, &facts, &error))
    return NotSafe("its permissions cannot be read: " + SystemReason(error),
                   "check it and run install again");
  return JudgePlace(ServiceFolderAccess(), path, folder, facts, reach);
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The first of `places` that is there (or that cannot be told missing);
// "" when none is.
std::wstring FirstThere(const std::vector<std::wstring> &places) {
  for (const std::wstring &place : places) {
    SecurityFacts facts;
    DWORD error = 0;
    if (g_serviceManager.ReadSecurity(place, &facts, &error) || !IsMissing(error)) return place;
  }
  return L"";
}

// Reads the security of way[k], a folder on WayTo's way. A drive's root, or
// a share, is where the path begins: no link that leads elsewhere, whatever
// its attributes say (Wine shows its Z:\\, the Linux root, as one).
bool ReadOnTheWay(const std::vector<std::wstring> &way, std::size_t k, SecurityFacts *facts,
                  DWORD *error) {
  if (!g_serviceManager.ReadSecurity(way[k], facts, error)) return false;
  if (k == 0) facts->reparsePoint = false;
  return true;
}

// Checks every folder above `place`, from the drive's root down: each must
// be there and judged safe on the way.
PlaceCheck CheckFoldersAbove(const std::wstring &place) {
  const std::vector<std::wstring> way = WayTo(place);
  for (std::size_t k = 0; k + 1 < way.size(); ++k) {
    SecurityFacts facts;
    DWORD error = 0;
    if (!ReadOnTheWay(way, k, &facts, &error))
      return NotSafe(Utf8FromWide(way[k]) + " cannot be looked at: " + SystemReason(error),
                     "check it and run install again");
    const PlaceCheck step = JudgeOnTheWay(ServiceFolderAccess(), way[k], facts);
    if (!step.safe) return step;
  }
  return PlaceCheck{};
}

// Walks `folder`'s way from the root down, judging each folder above it
// that is there; at the first missing one, makes it and the rest with the
// protected descriptor when `make` says so, or stops. Then, when it is
// there, judges `folder` itself as CheckFolder does.
PlaceCheck WalkAndMake(const std::wstring &folder, bool make) {
  // A missing folder is made only below one that is there and judged safe,
  // so that nothing is made through a link planted on the way or in a folder
  // that a user could rename away.
  const std::vector<std::wstring> way = WayTo(folder);
  for (std::size_t k = 0; k < way.size(); ++k) {
    SecurityFacts facts;
    DWORD error = 0;
    if (ReadOnTheWay(way, k, &facts, &error)) {
      if (k + 1 == way.size()) break;  // the folder itself, judged below
      const PlaceCheck step = JudgeOnTheWay(ServiceFolderAccess(), way[k], facts);
      if (!step.safe) return step;
      continue;
    }
    if (!IsMissing(error)) break;  // CheckFolder says what is wrong
    if (!make) return PlaceCheck{};
    if (!g_serviceManager.MakeProtectedFolder(way[k], &error) && error != ERROR_ALREADY_EXISTS)
      return NotSafe((k + 1 == way.size() ? std::string("it") : Utf8FromWide(way[k])) +
                         " cannot be made: " + SystemReason(error),
                     "make it by hand");
  }
  return CheckFolder(folder);
}

}  // namespace

PlaceCheck MakeSafeFolder(const std::wstring &folder) {
  return WalkAndMake(folder, true);
}

PlaceCheck CheckFolderAsFarAsThere(const std::wstring &folder) {
  return WalkAndMake(folder, false);
}

PlaceCheck CheckFolder(const std::wstring &folder, Reach reach) {
  const PlaceCheck above = CheckFoldersAbove(folder);
  return above.safe ? JudgePlace(folder, true, reach) : above;
}

PlaceCheck CheckProgram(const std::wstring &file) {
  const std::size_t slash = file.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    const std::wstring folder = file.substr(0, slash);
    const PlaceCheck above = CheckFoldersAbove(folder);
    if (!above.safe) return above;
    const PlaceCheck place = JudgePlace(folder, true);
    if (!place.safe) {
      return NotSafe("its folder " + Utf8FromWide(folder) + ": " + place.problem,
                     place.fix +
                         " (or install into "
                         "C:\\Program Files\\TETHRA)");
    }
  }
  return JudgePlace(file, false);
}

PlaceCheck CheckPrograms(const std::wstring &host, std::wstring *unsafe) {
  for (const std::wstring &file : {host, FolderOf(host) + L"\\tethra.exe"}) {
    const PlaceCheck check = CheckProgram(file);
    if (check.safe) continue;
    *unsafe = file;
    return check;
  }
  return PlaceCheck{};
}

PlaceCheck CheckNodeLibrary(const std::wstring &library) {
  SecurityFacts facts;
  DWORD error = 0;
  if (!g_serviceManager.ReadSecurity(library, &facts, &error) && IsMissing(error))
    return CheckFolderAsFarAsThere(FolderOf(library));
  return CheckProgram(library);
}

PlaceCheck FindNodeLibrary(const std::vector<std::wstring> &environment,
                           const std::wstring &programFolder, const std::wstring &machinePath,
                           std::wstring *library) {
  std::wstring named = LastSetting(environment, L"TETHRA_NODE_LIBRARY");
  if (named.empty()) named = kNodeLibraryName;
  std::vector<std::wstring> systemFolders;
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length > 0 && length < MAX_PATH) systemFolders.emplace_back(folder, length);
  length = GetWindowsDirectoryW(folder, MAX_PATH);
  if (length > 0 && length < MAX_PATH) systemFolders.emplace_back(folder, length);
  const std::vector<std::wstring> places =
      LibrarySearch(named, programFolder, systemFolders, machinePath);
  *library = FirstThere(places);
  if (!library->empty()) return CheckProgram(*library);
  // Not there (yet): a path named is judged by the folders on its way.
  if (named.find_first_of(L"\\/") == std::wstring::npos) return PlaceCheck{};
  *library = places[0];
  return CheckFolderAsFarAsThere(FolderOf(*library));
}

PlaceCheck FindEventProgram(const std::wstring &command, const std::wstring &programFolder,
                            const std::wstring &machinePath, const std::wstring &extensions,
                            std::wstring *program, bool *told) {
  std::wstring word;
  *told = EventCommandProgram(command, &word);
  *program = word;
  if (!*told) return PlaceCheck{};
  const std::wstring found = FirstThere(ProgramSearch(
      word, programFolder, machinePath, extensions.empty() ? kProgramExtensions : extensions));
  if (!found.empty()) {
    *program = found;
    return CheckProgram(found);
  }
  return NotSafe("it is found neither in tethra.exe's folder nor in the machine's PATH",
                 "give its whole path, in a folder that only administrators can change");
}

std::string DescribeUnsafePlace(const std::string &what, const std::wstring &path,
                                const PlaceCheck &check) {
  return "the " + what + " " + Utf8FromWide(path) +
         " is not safe for the service: " + check.problem + "; " + check.fix;
}

bool ReadSecurityOfPath(const std::wstring &path, SecurityFacts *facts, DWORD *error) {
  // Opened for its attributes and descriptor only, sharing everything, and
  // without following a link: the link itself is what is judged.
  const HANDLE place =
      CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (place == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  DWORD attributes = 0;
  bool read = ReadPlaceAttributes(place, path, &attributes, error);
  if (read) {
    facts->reparsePoint = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    read = ReadSecurityOfHandle(place, facts, error);
  }
  CloseHandle(place);
  return read;
}

// `*error` is written on success too, so only the return value tells whether the folder was made.
bool MakeProtectedFolderAt(const std::wstring &path, DWORD *error) {
  unsigned long code = 0;
  const bool made = CreateProtectedFolder(path, &code);
  *error = code;
  return made;
}

FolderAccess ServiceFolderAccess() {
  return FolderAccess{g_serviceManager.HoldFolder, g_serviceManager.ReadHeldSecurity,
                      g_serviceManager.ReleaseFolder, g_serviceManager.OwnTrustedAccount,
                      g_serviceManager.AccountName};
}
