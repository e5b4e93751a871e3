#include "windows_shared/security_verdict.h"

#include <cstdint>
#include <cwchar>
#include <map>

namespace {

// Access rights, as the system numbers them.
constexpr std::uint32_t kAddFile = 0x2;       // FILE_ADD_FILE, FILE_WRITE_DATA
constexpr std::uint32_t kAddFolder = 0x4;     // FILE_ADD_SUBDIRECTORY, FILE_APPEND_DATA
constexpr std::uint32_t kWriteEa = 0x10;      // FILE_WRITE_EA
constexpr std::uint32_t kDeleteChild = 0x40;  // FILE_DELETE_CHILD
constexpr std::uint32_t kWriteAttributes = 0x100;
constexpr std::uint32_t kDelete = 0x10000;
constexpr std::uint32_t kWriteDac = 0x40000;
constexpr std::uint32_t kWriteOwner = 0x80000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
constexpr std::uint32_t kFileGenericWrite = 0x120116;
// What changes a folder or a file: adding, writing, deleting, changing its
// permissions or owner.
constexpr std::uint32_t kChanges = kAddFile | kAddFolder | kWriteEa | kDeleteChild |
                                   kWriteAttributes | kDelete | kWriteDac | kWriteOwner;
// What lets a folder on the way, or one in it, be renamed away: deleting
// it or in it, or taking the right to.
constexpr std::uint32_t kRenames = kDeleteChild | kDelete | kWriteDac | kWriteOwner;

constexpr wchar_t kSystem[] = L"S-1-5-18";
constexpr wchar_t kAdministrators[] = L"S-1-5-32-544";
constexpr wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr wchar_t kEveryone[] = L"S-1-1-0";
constexpr wchar_t kCreatorOwner[] = L"S-1-3-0";
constexpr wchar_t kOwnerRights[] = L"S-1-3-4";

struct Alias {
  const wchar_t *alias;
  const wchar_t *sid;
  const wchar_t *name;
};

const Alias kAliases[] = {
    {L"SY", kSystem, L"NT AUTHORITY\\SYSTEM"},
    {L"BA", kAdministrators, L"BUILTIN\\Administrators"},
    {L"BU", L"S-1-5-32-545", L"BUILTIN\\Users"},
    {L"BG", L"S-1-5-32-546", L"BUILTIN\\Guests"},
    {L"PU", L"S-1-5-32-547", L"BUILTIN\\Power Users"},
    {L"AU", L"S-1-5-11", L"NT AUTHORITY\\Authenticated Users"},
    {L"IU", L"S-1-5-4", L"NT AUTHORITY\\INTERACTIVE"},
    {L"NU", L"S-1-5-2", L"NT AUTHORITY\\NETWORK"},
    {L"AN", L"S-1-5-7", L"NT AUTHORITY\\ANONYMOUS LOGON"},
    {L"LS", L"S-1-5-19", L"NT AUTHORITY\\LOCAL SERVICE"},
    {L"NS", L"S-1-5-20", L"NT AUTHORITY\\NETWORK SERVICE"},
    {L"WD", kEveryone, L"Everyone"},
    {L"CO", kCreatorOwner, L"CREATOR OWNER"},
    {L"OW", L"S-1-3-4", L"OWNER RIGHTS"},
    {L"AC", L"S-1-15-2-1", L"ALL APPLICATION PACKAGES"},
    {nullptr, kTrustedInstaller, L"NT SERVICE\\TrustedInstaller"},
};

const std::map<std::wstring, std::uint32_t> &RightNames() {
  static const std::map<std::wstring, std::uint32_t> names = {
      {L"GA", kGenericAll}, {L"GW", kGenericWrite},
      {L"GR", 0x80000000},  {L"GX", 0x20000000},
      {L"RC", 0x20000},     {L"SD", kDelete},
      {L"WD", kWriteDac},   {L"WO", kWriteOwner},
      {L"RP", 0x10},        {L"WP", 0x20},
      {L"CC", 0x1},         {L"DC", 0x2},
      {L"LC", 0x4},         {L"SW", 0x8},
      {L"LO", 0x80},        {L"DT", 0x40},
      {L"CR", 0x100},       {L"FA", kFileAllAccess},
      {L"FR", 0x120089},    {L"FW", kFileGenericWrite},
      {L"FX", 0x1200A0},
  };
  return names;
}

// The rights of an entry's rights field: hexadecimal, decimal, or two-letter
// names one after another; false for anything else.
bool ParseRights(const std::wstring &text, std::uint32_t *rights) {
  *rights = 0;
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    wchar_t *end = nullptr;
    const unsigned long value = std::wcstoul(text.c_str(), &end, 16);
    *rights = static_cast<std::uint32_t>(value);
    return end != nullptr && *end == L'\0';
  }
  if (!text.empty() && text[0] >= L'0' && text[0] <= L'9') {
    wchar_t *end = nullptr;
    *rights = static_cast<std::uint32_t>(std::wcstoul(text.c_str(), &end, 10));
    return end != nullptr && *end == L'\0';
  }
  if (text.size() % 2 != 0) return false;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const auto found = RightNames().find(text.substr(at, 2));
    if (found == RightNames().end()) return false;
    *rights |= found->second;
  }
  return true;
}

// Generic rights as a file's: what each stands for.
std::uint32_t MapGeneric(std::uint32_t rights) {
  if (rights & kGenericAll) rights |= kFileAllAccess;
  if (rights & kGenericWrite) rights |= kFileGenericWrite;
  return rights;
}

bool Contains(const std::wstring &flags, const wchar_t *flag) {
  for (std::size_t at = 0; at + 1 < flags.size() + 1; at += 2)
    if (flags.compare(at, 2, flag) == 0) return true;
  return false;
}

// One entry of the access list, as the access check walks it.
struct Entry {
  enum Kind { kAllow, kDeny, kOther } kind;
  bool conditional;  // a condition decides whether it applies
  std::uint32_t rights;
  std::wstring sid;
  std::wstring flags;  // inheritance: OI, CI, NP, IO, ID
};

// A SID as the system writes it, whatever the case of its "S-".
std::wstring Normalized(std::wstring sid) {
  if (sid.size() > 1 && sid[0] == L's' && sid[1] == L'-') sid[0] = L'S';
  return SidOfAlias(sid);
}

// Reads one entry "(TYPE;FLAGS;RIGHTS;OBJECT;INHERITED OBJECT;SID[;(CONDITION)])"
// starting at sddl[at] == '('; leaves `at` past its closing parenthesis.
// The condition may hold parentheses and quoted text of its own.
bool ParseEntry(const std::wstring &sddl, std::size_t *at, Entry *entry) {
  std::vector<std::wstring> fields(1);
  int depth = 0;
  bool quoted = false;
  std::size_t k = *at + 1;
  for (; k < sddl.size(); ++k) {
    const wchar_t c = sddl[k];
    if (quoted) {
      quoted = c != L'"';
    } else if (c == L'"') {
      quoted = true;
    } else if (c == L'(') {
      ++depth;
    } else if (c == L')') {
      if (depth == 0) break;
      --depth;
    } else if (c == L';' && depth == 0) {
      fields.emplace_back();
      continue;
    }
    fields.back().push_back(c);
  }
  if (k >= sddl.size() || fields.size() < 6 || fields.size() > 7) return false;
  *at = k + 1;
  const std::wstring &type = fields[0];
  if (!ParseRights(fields[2], &entry->rights)) return false;
  entry->rights = MapGeneric(entry->rights);
  entry->flags = fields[1];
  entry->sid = Normalized(fields[5]);
  entry->conditional = type == L"XA" || type == L"XD" || type == L"ZA" || fields.size() == 7;
  if (type == L"A" || type == L"OA" || type == L"XA" || type == L"ZA")
    entry->kind = Entry::kAllow;
  else if (type == L"D" || type == L"OD" || type == L"XD")
    entry->kind = Entry::kDeny;
  else
    entry->kind = Entry::kOther;
  return true;
}

// The access list, from the SDDL text after "D:": its entries in order.
// `present` is false for a missing or NULL access list ("NO_ACCESS_CONTROL",
// after any flags); false when the text cannot be read.
bool ParseAccessList(const std::wstring &sddl, std::vector<Entry> *entries, bool *present) {
  // The parts follow the owner's: "G:", "D:", "S:". No SID or alias holds a
  // colon; entries (a condition's text among them) are in parentheses.
  std::size_t at = std::wstring::npos;
  int depth = 0;
  for (std::size_t k = 0; k + 1 < sddl.size() && at == std::wstring::npos; ++k) {
    if (sddl[k] == L'(') ++depth;
    if (sddl[k] == L')') --depth;
    if (depth == 0 && sddl[k] == L'D' && sddl[k + 1] == L':') at = k + 2;
  }
  *present = at != std::wstring::npos;
  if (!*present) return true;
  // The flags: P, AI, AR, and NO_ACCESS_CONTROL for a NULL access list.
  const std::size_t flagsEnd = sddl.find_first_of(L"(:", at);
  std::wstring flags =
      sddl.substr(at, flagsEnd == std::wstring::npos ? std::wstring::npos : flagsEnd - at);
  if (flagsEnd != std::wstring::npos && sddl[flagsEnd] == L':') flags.pop_back();  // "S"
  if (flags.find(L"NO_ACCESS_CONTROL") != std::wstring::npos) {
    *present = false;
    return true;
  }
  at += flags.size();
  while (at < sddl.size() && sddl[at] == L'(') {
    Entry entry;
    if (!ParseEntry(sddl, &at, &entry)) return false;
    entries->push_back(entry);
  }
  // Only the system access list may follow.
  return at == sddl.size() || sddl.compare(at, 2, L"S:") == 0;
}

bool IsTrusted(const std::wstring &sid, const std::vector<std::wstring> &alsoTrusted) {
  for (const wchar_t *trusted : kTrustedAccounts)
    if (sid == trusted) return true;
  for (const std::wstring &trusted : alsoTrusted)
    if (sid == trusted) return true;
  return false;
}

// The objects that an entry may apply to: the place itself, a file made
// in it, a folder made in it and the files made in that.
enum class Target { kItself, kNewFile, kNewFolder, kFileInNewFolder };

bool AppliesTo(const Entry &entry, Target target) {
  switch (target) {
    case Target::kItself:
      return !Contains(entry.flags, L"IO");
    case Target::kNewFile:
      return Contains(entry.flags, L"OI");
    case Target::kNewFolder:
      return Contains(entry.flags, L"CI");
    case Target::kFileInNewFolder:
      return Contains(entry.flags, L"OI") && !Contains(entry.flags, L"NP");
  }
  return false;
}

// The first account not trusted that the entries give one of `changes` of
// `target` to, walked in order as the access check does: an allow grants what no
// earlier deny that surely applies to that account took first (one for the
// account itself or for everyone, without a condition); a later deny takes
// nothing back. A conditional allow grants; deny entries for other groups
// protect nobody for sure. "" when there is none.
std::wstring WriterOf(const std::vector<Entry> &entries, Target target, std::uint32_t changes,
                      const std::vector<std::wstring> &alsoTrusted) {
  std::vector<const Entry *> applying;
  for (const Entry &entry : entries)
    if (entry.kind != Entry::kOther && AppliesTo(entry, target)) applying.push_back(&entry);
  for (std::size_t k = 0; k < applying.size(); ++k) {
    const Entry &entry = *applying[k];
    // OWNER RIGHTS' entries are the owner's, trusted by now; CREATOR
    // OWNER's give the maker of a file (the service, or the installer, both
    // the system) rights over it, and match no one on the place itself.
    if (entry.kind != Entry::kAllow || entry.sid == kCreatorOwner || entry.sid == kOwnerRights ||
        IsTrusted(entry.sid, alsoTrusted))
      continue;
    std::uint32_t granted = entry.rights & changes;
    for (std::size_t earlier = 0; earlier < k; ++earlier) {
      const Entry &deny = *applying[earlier];
      if (deny.kind == Entry::kDeny && !deny.conditional &&
          (deny.sid == entry.sid || deny.sid == kEveryone))
        granted &= ~deny.rights;
    }
    if (granted != 0) return entry.sid;
  }
  return L"";
}

}  // namespace

const wchar_t *const kTrustedAccounts[3] = {kSystem, kAdministrators, kTrustedInstaller};

std::wstring SidOfAlias(const std::wstring &text) {
  for (const Alias &alias : kAliases)
    if (alias.alias != nullptr && text == alias.alias) return alias.sid;
  return text;
}

std::wstring WellKnownAccountName(const std::wstring &sid) {
  for (const Alias &alias : kAliases)
    if (sid == alias.sid) return alias.name;
  return L"";
}

SecurityVerdict JudgeSecurity(const SecurityFacts &facts,
                              const std::vector<std::wstring> &alsoTrusted, Reach reach) {
  if (facts.reparsePoint) return SecurityVerdict{Unsafe::kLink, L""};
  const std::wstring &sddl = facts.sddl;
  if (sddl.compare(0, 2, L"O:") != 0) return SecurityVerdict{Unsafe::kUnreadable, L""};
  std::size_t ownerEnd = sddl.find_first_of(L":", 2);
  // The owner runs up to the next part's letter and colon.
  ownerEnd = ownerEnd == std::wstring::npos ? sddl.size() : ownerEnd - 1;
  const std::wstring owner = Normalized(sddl.substr(2, ownerEnd - 2));
  if (!IsTrusted(owner, alsoTrusted)) return SecurityVerdict{Unsafe::kOwner, owner};
  std::vector<Entry> entries;
  bool present = false;
  if (!ParseAccessList(sddl, &entries, &present)) return SecurityVerdict{Unsafe::kUnreadable, L""};
  if (!present) return SecurityVerdict{Unsafe::kNoAccessList, kEveryone};
  std::vector<Target> targets = {Target::kItself};
  if (reach != Reach::kOnTheWay) targets.push_back(Target::kNewFile);
  if (reach == Reach::kAndNewFolders) {
    targets.push_back(Target::kNewFolder);
    targets.push_back(Target::kFileInNewFolder);
  }
  const std::uint32_t changes = reach == Reach::kOnTheWay ? kRenames : kChanges;
  for (const Target target : targets) {
    const std::wstring writer = WriterOf(entries, target, changes, alsoTrusted);
    if (!writer.empty()) return SecurityVerdict{Unsafe::kWriter, writer};
  }
  return SecurityVerdict{};
}
