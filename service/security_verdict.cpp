#include "security_verdict.h"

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

constexpr wchar_t kSystem[] = L"S-1-5-18";
constexpr wchar_t kAdministrators[] = L"S-1-5-32-544";
constexpr wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr wchar_t kEveryone[] = L"S-1-1-0";
constexpr wchar_t kCreatorOwner[] = L"S-1-3-0";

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

struct Entry {
  bool allow;
  std::uint32_t rights;
  std::wstring sid;
};

// The access list's entries that apply to the folder or file itself or to
// what is made in it, from the SDDL text after "D:"; false when the text
// cannot be read. `present` is false for a missing access list.
bool ParseAccessList(const std::wstring &sddl, std::vector<Entry> *entries, bool *present) {
  const std::size_t at = sddl.find(L"D:");
  *present = at != std::wstring::npos;
  if (!*present) return true;
  std::size_t next = sddl.find(L'(', at);
  // "D:NO_ACCESS_CONTROL", or flags alone (P, AI, AR) with no entry.
  if (sddl.compare(at + 2, 17, L"NO_ACCESS_CONTROL") == 0) {
    *present = false;
    return true;
  }
  while (next != std::wstring::npos) {
    const std::size_t close = sddl.find(L')', next);
    if (close == std::wstring::npos) return false;
    std::vector<std::wstring> fields;
    std::size_t start = next + 1;
    for (;;) {
      const std::size_t semicolon = sddl.find(L';', start);
      if (semicolon == std::wstring::npos || semicolon > close) {
        fields.push_back(sddl.substr(start, close - start));
        break;
      }
      fields.push_back(sddl.substr(start, semicolon - start));
      start = semicolon + 1;
    }
    // A conditional entry carries its condition after the SID.
    if (fields.size() < 6) return false;
    const std::wstring &type = fields[0];
    const std::wstring &flags = fields[1];
    std::uint32_t rights = 0;
    if (!ParseRights(fields[2], &rights)) return false;
    const bool allow = type == L"A" || type == L"XA" || type == L"OA";
    const bool deny = type == L"D" || type == L"XD" || type == L"OD";
    const bool inheritOnly = Contains(flags, L"IO");
    const bool filesInherit = Contains(flags, L"OI");
    // Entries for the folder itself, and those that the files made in it
    // take; audit and other entries give no access.
    if ((allow || deny) && (!inheritOnly || filesInherit))
      entries->push_back(Entry{allow, MapGeneric(rights), SidOfAlias(fields[5])});
    next = sddl.find(L'(', close);
  }
  return true;
}

bool IsTrusted(const std::wstring &sid, const std::vector<std::wstring> &alsoTrusted) {
  for (const wchar_t *trusted : kTrustedAccounts)
    if (sid == trusted) return true;
  for (const std::wstring &trusted : alsoTrusted)
    if (sid == trusted) return true;
  return false;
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
                              const std::vector<std::wstring> &alsoTrusted) {
  if (facts.reparsePoint) return SecurityVerdict{Unsafe::kLink, L""};
  const std::wstring &sddl = facts.sddl;
  if (sddl.compare(0, 2, L"O:") != 0) return SecurityVerdict{Unsafe::kUnreadable, L""};
  std::size_t ownerEnd = sddl.find_first_of(L":", 2);
  // The owner runs up to the next part's letter and colon.
  ownerEnd = ownerEnd == std::wstring::npos ? sddl.size() : ownerEnd - 1;
  const std::wstring owner = SidOfAlias(sddl.substr(2, ownerEnd - 2));
  if (!IsTrusted(owner, alsoTrusted)) return SecurityVerdict{Unsafe::kOwner, owner};
  std::vector<Entry> entries;
  bool present = false;
  if (!ParseAccessList(sddl, &entries, &present)) return SecurityVerdict{Unsafe::kUnreadable, L""};
  if (!present) return SecurityVerdict{Unsafe::kNoAccessList, kEveryone};
  for (const Entry &entry : entries) {
    if (!entry.allow || entry.sid == kCreatorOwner || IsTrusted(entry.sid, alsoTrusted)) continue;
    std::uint32_t granted = entry.rights & kChanges;
    // Rights denied to the same account, or to everyone, are not granted.
    for (const Entry &deny : entries)
      if (!deny.allow && (deny.sid == entry.sid || deny.sid == kEveryone)) granted &= ~deny.rights;
    if (granted != 0) return SecurityVerdict{Unsafe::kWriter, entry.sid};
  }
  return SecurityVerdict{};
}
