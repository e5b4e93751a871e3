// Whether a folder or file that the service (running as LocalSystem) writes
// in, or runs, is one that only the system's own accounts can change: the
// decision over its security descriptor, given in the system's descriptor
// language (SDDL), and its attributes. Plain C++, so that the table of
// cases runs on every platform; reading the real descriptor is the host's
// (safe_places).
#pragma once

#include <string>
#include <vector>

// A folder's or file's security as the system describes it.
struct SecurityFacts {
  std::wstring sddl;          // owner and access list: "O:BAD:P(A;OICI;FA;;;SY)..."
  bool reparsePoint = false;  // a junction, symbolic link or mount point
};

// What is wrong, when something is: nothing, a link, an owner not trusted,
// an account that may change it, an access list missing or unreadable.
enum class Unsafe { kNothing, kLink, kOwner, kWriter, kNoAccessList, kUnreadable };

struct SecurityVerdict {
  Unsafe what = Unsafe::kNothing;
  std::wstring account;  // the owner or the account that may change it (a SID)
  bool safe() const { return what == Unsafe::kNothing; }
};

// The well-known accounts trusted as owners and writers: SYSTEM,
// Administrators and TrustedInstaller, as SIDs.
extern const wchar_t *const kTrustedAccounts[3];

// What a verdict covers. For a place: itself and the files made in it,
// and with kAndNewFolders also a folder that is to be made in it (the
// installer's program folder under the nearest folder that exists), which
// inherits its container entries, and the files made in that. For a folder
// on the way to a place (kOnTheWay), only what would let a folder in it be
// renamed away or replaced: deleting it, deleting in it, changing its
// permissions or owner, on the folder itself; adding to it is no harm
// there.
enum class Reach { kItselfAndFiles, kAndNewFolders, kOnTheWay };

// Judges `facts` as the system's access check would decide: safe when it is
// no reparse point, its owner (aliases resolved to SIDs) is one of
// kTrustedAccounts or `alsoTrusted`, it has an access list (a NULL one lets
// everyone in; an empty one no one), and no other account may add to it,
// write, delete or change its permissions or owner, on the place itself or
// on what `reach` names (a folder on the way: may delete it or in it, or
// change its permissions or owner). Entries count for an object by their inheritance
// flags (inherit-only ones not for the place itself), in order: a right that
// an allow gives is not taken back by a later deny, and a deny protects only
// where it surely applies (to the same account or to everyone, with no
// condition); a conditional allow gives its rights. OWNER RIGHTS' entries
// are the trusted owner's; CREATOR OWNER's give the maker of a file, the
// system here, rights over it. What it cannot read is unsafe.
SecurityVerdict JudgeSecurity(const SecurityFacts &facts,
                              const std::vector<std::wstring> &alsoTrusted = {},
                              Reach reach = Reach::kItselfAndFiles);

// The SID of an SDDL account alias ("BU" gives "S-1-5-32-545"), or the text
// unchanged when it is a SID already or an alias not known.
std::wstring SidOfAlias(const std::wstring &text);

// The name of a well-known account ("BUILTIN\\Users" for S-1-5-32-545), or
// "" when it is not one.
std::wstring WellKnownAccountName(const std::wstring &sid);
