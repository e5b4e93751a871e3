#include "windows_shared/place_judgement.h"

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

// Judges `facts` with the account that checks trusted too, when it is the
// system's or an administrator's (it could change any place anyway).
SecurityVerdict Judge(const FolderAccess &access, const SecurityFacts &facts, Reach reach) {
  std::vector<std::wstring> alsoTrusted;
  const std::wstring own = access.OwnTrustedAccount();
  if (!own.empty()) alsoTrusted.push_back(own);
  return JudgeSecurity(facts, alsoTrusted, reach);
}

// The length of `path`'s root, "C:\\" or "\\\\server\\share\\" (one more
// than the path's when a share is named without the backslash).
std::size_t RootLength(const std::wstring &path) {
  if (path.compare(0, 2, L"\\\\") != 0) return 3;
  std::size_t start = path.find_first_of(L"\\/", 2);
  start = start == std::wstring::npos ? path.size() : path.find_first_of(L"\\/", start + 1);
  return start == std::wstring::npos ? path.size() + 1 : start + 1;
}

}  // namespace

PlaceCheck NotSafe(const std::string &problem, const std::string &fix) {
  return PlaceCheck{false, problem, fix};
}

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

PlaceCheck JudgePlace(const FolderAccess &access, const std::wstring &path, bool folder,
                      const SecurityFacts &facts, Reach reach) {
  const SecurityVerdict verdict = Judge(access, facts, reach);
  const std::string account = access.AccountName(verdict.account);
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

PlaceCheck JudgeOnTheWay(const FolderAccess &access, const std::wstring &folder,
                         const SecurityFacts &facts) {
  if (facts.reparsePoint)
    return NotSafe(
        Utf8FromWide(folder) + " on its way is a link (a junction, symbolic link or mount point)",
        "use a folder whose path has none");
  const SecurityVerdict verdict = Judge(access, facts, Reach::kOnTheWay);
  if (verdict.safe()) return PlaceCheck{};
  const std::string account = access.AccountName(verdict.account);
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
