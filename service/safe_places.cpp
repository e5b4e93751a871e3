#include "safe_places.h"

// windows.h first: aclapi.h and sddl.h need its types.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <vector>

#include "service_manager.h"
#include "service_names.h"
#include "service_settings.h"
#include "windows_shared/protected_folder.h"
#include "windows_shared/system_text.h"

namespace {

// The icacls commands that give `path` the protected descriptor's owner
// and permissions (a folder's inherited by what is made inside).
std::string SecureCommand(const std::wstring &path, bool folder) {
  const std::string quoted = "\"" + Utf8FromWide(path) + "\"";
  const char *inherit = folder ? "(OI)(CI)" : "";
  return std::string("secure it with: icacls ") + quoted + " /setowner *S-1-5-32-544 and icacls " +
         quoted + " /inheritance:r /grant:r *S-1-5-18:" + inherit + "F *S-1-5-32-544:" + inherit +
         "F *S-1-5-32-545:" + inherit + "RX";
}

PlaceCheck NotSafe(const std::string &problem, const std::string &fix) {
  return PlaceCheck{false, problem, fix};
}

// What cmd.exe tries a program's name with when PATHEXT says nothing.
constexpr wchar_t kProgramExtensions[] = L".COM;.EXE;.BAT;.CMD";

// Judges `facts` with the account that checks trusted too, when it is the
// system's or an administrator's (it could change any place anyway).
SecurityVerdict Judge(const SecurityFacts &facts, Reach reach) {
  std::vector<std::wstring> alsoTrusted;
  const std::wstring own = g_serviceManager.OwnTrustedAccount();
  if (!own.empty()) alsoTrusted.push_back(own);
  return JudgeSecurity(facts, alsoTrusted, reach);
}

// Judges one folder or file by its descriptor, for what `reach` says.
PlaceCheck JudgePlace(const std::wstring &path, bool folder, Reach reach = Reach::kItselfAndFiles) {
  SecurityFacts facts;
  DWORD error = 0;
  if (!g_serviceManager.ReadSecurity(path, &facts, &error))
    return NotSafe("its permissions cannot be read: " + SystemReason(error),
                   "check it and run install again");
  const SecurityVerdict verdict = Judge(facts, reach);
  const std::string account = g_serviceManager.AccountName(verdict.account);
  const std::string remove = "remove it and run install again";
  switch (verdict.what) {
    case Unsafe::kNothing:
      return PlaceCheck{};
    case Unsafe::kLink:
      return NotSafe("it is a link (a junction, symbolic link or mount point)", remove);
    case Unsafe::kOwner:
      return NotSafe("its owner is " + account, SecureCommand(path, folder));
    case Unsafe::kWriter:
      // A drive's root is no place to strip of what Windows gave it.
      if (folder && path.size() == 3 && path[1] == L':')
        return NotSafe(account + " may add to it",
                       "use a folder of its own under it, one that only administrators can "
                       "change (install makes a missing log folder so)");
      return NotSafe(account + " may change it", SecureCommand(path, folder));
    case Unsafe::kNoAccessList:
      return NotSafe("it has no access list: everyone may change it", SecureCommand(path, folder));
    case Unsafe::kUnreadable:
      break;
  }
  return NotSafe("its permissions cannot be read", SecureCommand(path, folder));
}

// The length of `path`'s root, "C:\\" or "\\\\server\\share\\" (one more
// than the path's when a share is named without the backslash).
std::size_t RootLength(const std::wstring &path) {
  if (path.compare(0, 2, L"\\\\") != 0) return 3;
  std::size_t start = path.find_first_of(L"\\/", 2);
  start = start == std::wstring::npos ? path.size() : path.find_first_of(L"\\/", start + 1);
  return start == std::wstring::npos ? path.size() + 1 : start + 1;
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The drive's root, then the folders on `path`'s way ("C:\\",
// "C:\\ProgramData", "C:\\ProgramData\\TETHRA"), `path` the last.
std::vector<std::wstring> WayTo(const std::wstring &path) {
  const std::size_t root = RootLength(path);
  std::vector<std::wstring> way = {path.substr(0, root)};
  for (std::size_t at = path.find_first_of(L"\\/", root); at != std::wstring::npos;
       at = path.find_first_of(L"\\/", at + 1))
    way.push_back(path.substr(0, at));
  std::wstring whole = path;
  while (!whole.empty() && (whole.back() == L'\\' || whole.back() == L'/')) whole.pop_back();
  if (whole.size() >= root) way.push_back(whole);
  return way;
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

// Judges `folder`, one on the way to a place, by `facts`: it must be no
// link, and no ordinary account may rename it or a folder in it away.
PlaceCheck JudgeOnTheWay(const std::wstring &folder, const SecurityFacts &facts) {
  if (facts.reparsePoint)
    return NotSafe(
        Utf8FromWide(folder) + " on its way is a link (a junction, symbolic link or mount point)",
        "use a folder whose path has none");
  const SecurityVerdict verdict = Judge(facts, Reach::kOnTheWay);
  if (verdict.safe()) return PlaceCheck{};
  const std::string account = g_serviceManager.AccountName(verdict.account);
  const std::string where = Utf8FromWide(folder) + " on its way";
  switch (verdict.what) {
    case Unsafe::kOwner:
      return NotSafe(where + " is owned by " + account, SecureCommand(folder, true));
    case Unsafe::kWriter:
      return NotSafe(where + " lets " + account + " rename it or what is in it",
                     SecureCommand(folder, true));
    case Unsafe::kNoAccessList:
      return NotSafe(where + " has no access list: everyone may change it",
                     SecureCommand(folder, true));
    default:
      return NotSafe(where + ": its permissions cannot be read", SecureCommand(folder, true));
  }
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
    const PlaceCheck step = JudgeOnTheWay(way[k], facts);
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
      const PlaceCheck step = JudgeOnTheWay(way[k], facts);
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
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = GetLastError();
    return false;
  }
  facts->reparsePoint = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) {
    *error = result;
    return false;
  }
  wchar_t *text = nullptr;
  const BOOL converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
      nullptr);
  if (!converted) *error = GetLastError();
  if (converted) facts->sddl = text;
  LocalFree(text);
  LocalFree(descriptor);
  return converted != 0;
}

bool MakeProtectedFolderAt(const std::wstring &path, DWORD *error) {
  unsigned long code = 0;
  const bool made = CreateProtectedFolder(path, &code);
  *error = code;
  return made;
}

std::wstring OwnTrustedAccount() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  std::vector<BYTE> buffer(256);
  DWORD size = 0;
  BOOL read = GetTokenInformation(token, TokenUser, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &size);
  if (!read && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size);
    read = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  }
  CloseHandle(token);
  if (!read) return L"";
  PSID user = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
  // The system's account, or an administrator's: either can change any
  // place anyway.
  PSID administrators = nullptr;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  BOOL member = FALSE;
  if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                               0, 0, 0, 0, &administrators)) {
    CheckTokenMembership(nullptr, administrators, &member);
    FreeSid(administrators);
  }
  if (!member && !IsWellKnownSid(user, WinLocalSystemSid)) return L"";
  wchar_t *text = nullptr;
  if (!ConvertSidToStringSidW(user, &text)) return L"";
  const std::wstring sid = text;
  LocalFree(text);
  return sid;
}

std::string NameOfAccount(const std::wstring &sid) {
  const std::wstring known = WellKnownAccountName(sid);
  if (!known.empty()) return Utf8FromWide(known);
  PSID binary = nullptr;
  if (!ConvertStringSidToSidW(sid.c_str(), &binary)) return Utf8FromWide(sid);
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use;
  std::wstring shown = sid;
  if (LookupAccountSidW(nullptr, binary, name, &nameSize, domain, &domainSize, &use))
    shown = std::wstring(domain) + L"\\" + name + L" (" + sid + L")";
  LocalFree(binary);
  return Utf8FromWide(shown);
}
