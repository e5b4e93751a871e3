#include "windows_shared/security_verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr wchar_t kUsers[] = L"S-1-5-32-545";
constexpr wchar_t kAuthenticatedUsers[] = L"S-1-5-11";
constexpr wchar_t kEveryone[] = L"S-1-1-0";
constexpr wchar_t kSomeUser[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr wchar_t kInstallingAdministrator[] = L"S-1-5-21-1004336348-1177238915-682003330-500";

// As Windows ships them: a drive's root (Authenticated Users may add
// folders to it, and have Modify on what is made in it), %ProgramData%
// (Users may add files and folders) and Program Files.
const wchar_t kDriveRoot[] =
    L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
    L"D:PAI(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
    L"(A;OICI;0x1200a9;;;BU)";
const wchar_t kProgramData[] =
    L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
    L"(A;CI;DCLCRPCR;;;BU)";
const wchar_t kProgramFiles[] =
    L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
    L"D:PAI(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    L"(A;CIIO;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    L"(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
    L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)";

std::string Narrow(const std::wstring &text) {
  return std::string(text.begin(), text.end());
}

TEST(SecurityVerdict, OnlyTheSystemsOwnAccountsMayChangeWhatTheServiceWritesOrRuns) {
  struct Case {
    const char *what;
    std::wstring sddl;
    bool reparsePoint;
    Unsafe verdict;
    std::wstring account;
    Reach reach = Reach::kItselfAndFiles;
  };
  const std::vector<Case> cases = {
      // Made by the host or install: SYSTEM and Administrators full control,
      // Users read, nothing inherited.
      {"a protected folder", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
       false, Unsafe::kNothing, L""},
      // Program Files as Windows sets it up.
      {"Program Files",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
       L"D:PAI(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
       L"(A;CIIO;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
       L"(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
       L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)",
       false, Unsafe::kNothing, L""},
      // A folder made in %ProgramData% without its own permissions: Users may
      // create files and folders there (inherited).
      {"a %ProgramData% child",
       L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)"
       L"(A;OICIID;0x1200a9;;;BU)(A;CIID;DCLCRPCR;;;BU)",
       false, Unsafe::kWriter, kUsers},
      {"a C:\\ child",
       L"O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)"
       L"(A;OICIID;0x1301bf;;;AU)",
       false, Unsafe::kWriter, kAuthenticatedUsers},
      {"Users may add a file", L"O:SYD:P(A;;FA;;;SY)(A;;0x100002;;;BU)", false, Unsafe::kWriter,
       kUsers},
      {"Users may append (add a folder)", L"O:SYD:P(A;;FA;;;SY)(A;;0x100004;;;BU)", false,
       Unsafe::kWriter, kUsers},
      {"Users may change its permissions", L"O:SYD:P(A;;FA;;;SY)(A;;WD;;;BU)", false,
       Unsafe::kWriter, kUsers},
      {"Everyone may write", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FW;;;WD)", false, Unsafe::kWriter,
       kEveryone},
      // Users write the files made in the folder, not the folder itself.
      {"files inherit a write", L"O:BAD:P(A;OICI;FA;;;BA)(A;OIIO;FW;;;BU)", false, Unsafe::kWriter,
       kUsers},
      // Only folders made inside inherit it; TETHRA makes none there.
      {"folders inherit a write", L"O:BAD:P(A;OICI;FA;;;BA)(A;CIIO;FW;;;BU)", false,
       Unsafe::kNothing, L""},
      {"CREATOR OWNER inherit-only", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)", false,
       Unsafe::kNothing, L""},
      {"a deny entry takes every change back", L"O:BAD:P(D;;FA;;;BU)(A;OICI;FA;;;BA)(A;;FA;;;BU)",
       false, Unsafe::kNothing, L""},
      {"a deny entry for everyone", L"O:BAD:P(D;;0xd0156;;;WD)(A;OICI;FA;;;BA)(A;;FA;;;BU)", false,
       Unsafe::kNothing, L""},
      {"a deny entry that leaves a change", L"O:BAD:P(D;;0x2;;;BU)(A;OICI;FA;;;BA)(A;;FA;;;BU)",
       false, Unsafe::kWriter, kUsers},
      {"a user as owner", std::wstring(L"O:") + kSomeUser + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       false, Unsafe::kOwner, kSomeUser},
      {"Users as owner", L"O:BUD:P(A;OICI;FA;;;SY)", false, Unsafe::kOwner, kUsers},
      {"a link", L"O:BAD:P(A;OICI;FA;;;SY)", true, Unsafe::kLink, L""},
      {"no access list", L"O:BAD:NO_ACCESS_CONTROL", false, Unsafe::kNoAccessList, kEveryone},
      {"no access list at all", L"O:BA", false, Unsafe::kNoAccessList, kEveryone},
      {"not a descriptor", L"garbage", false, Unsafe::kUnreadable, L""},
      {"rights that cannot be read", L"O:BAD:P(A;;ZZ;;;BU)", false, Unsafe::kUnreadable, L""},
      {"audit entries give nothing", L"O:BAD:P(A;OICI;FA;;;BA)(AU;SA;FA;;;WD)", false,
       Unsafe::kNothing, L""},
      // The access check walks the entries in order: a right that an allow
      // gave is not taken back by a later deny (inherited entries come
      // after the place's own).
      {"a deny after the allow", L"O:BAD:P(A;OICI;FA;;;BA)(A;;FA;;;BU)(D;ID;FA;;;BU)", false,
       Unsafe::kWriter, kUsers},
      // Entries count for what their inheritance flags say.
      {"a deny for files only leaves the folder's own allow",
       L"O:BAD:P(A;OICI;FA;;;BA)(D;OIIO;FA;;;BU)(A;CI;FA;;;BU)", false, Unsafe::kWriter, kUsers},
      {"a deny for the folder only leaves the files' allow",
       L"O:BAD:P(A;OICI;FA;;;BA)(D;;FA;;;BU)(A;OIIO;FA;;;BU)", false, Unsafe::kWriter, kUsers},
      {"a deny for the folder and its files before the allow",
       L"O:BAD:P(D;OICI;FA;;;BU)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)", false, Unsafe::kNothing, L""},
      {"a deny for another group protects no one for sure",
       L"O:BAD:P(D;;FA;;;BU)(A;OICI;FA;;;BA)(A;;FA;;;AU)", false, Unsafe::kWriter,
       kAuthenticatedUsers},
      // NULL and empty access lists, whatever the flags before them.
      {"a protected NULL access list", L"O:BAD:PNO_ACCESS_CONTROL", false, Unsafe::kNoAccessList,
       kEveryone},
      {"an inheriting NULL access list", L"O:BAD:AINO_ACCESS_CONTROL", false, Unsafe::kNoAccessList,
       kEveryone},
      {"an empty access list lets no one in", L"O:BAD:PAI", false, Unsafe::kNothing, L""},
      {"an empty access list, a system list after it", L"O:BAG:SYD:PS:(AU;SA;FA;;;WD)", false,
       Unsafe::kNothing, L""},
      // Conditions: a conditional allow gives its rights, a conditional
      // deny protects no one for sure.
      {"a conditional deny",
       L"O:BAD:P(XD;;FA;;;BU;(Member_of {SID(BA)}))(A;OICI;FA;;;BA)(A;;FA;;;BU)", false,
       Unsafe::kWriter, kUsers},
      {"a conditional allow of write to Users",
       L"O:BAD:P(A;OICI;FA;;;BA)(XA;;FW;;;BU;(@User.Department == \"Ops (night)\"))", false,
       Unsafe::kWriter, kUsers},
      {"a condition that does not close", L"O:BAD:P(XA;;FW;;;BU;(Member_of {SID(BA)})", false,
       Unsafe::kUnreadable, L""},
      {"an ordinary account may take ownership",
       std::wstring(L"O:BAD:P(A;OICI;FA;;;BA)(A;;WO;;;") + kSomeUser + L")", false, Unsafe::kWriter,
       kSomeUser},
      {"GENERIC_ALL to an ordinary account on the folder itself",
       std::wstring(L"O:BAD:P(A;OICI;FA;;;BA)(A;;GA;;;") + kSomeUser + L")", false, Unsafe::kWriter,
       kSomeUser},
      // Owner and trustees compared as SIDs, aliases resolved.
      {"the owner as a SID", L"O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)", false, Unsafe::kNothing,
       L""},
      {"Users by SID", L"O:BAD:P(A;OICI;FA;;;BA)(A;;FA;;;S-1-5-32-545)", false, Unsafe::kWriter,
       kUsers},
      // OWNER RIGHTS' entries are the owner's: a trusted owner's here.
      {"OWNER RIGHTS under a trusted owner", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;OW)", false,
       Unsafe::kNothing, L""},
      // A folder to be made in the place inherits its container entries:
      // there they count, and the files made in that folder too.
      {"folders to be made inherit a write", L"O:BAD:P(A;OICI;FA;;;BA)(A;CIIO;FA;;;AU)", false,
       Unsafe::kWriter, kAuthenticatedUsers, Reach::kAndNewFolders},
      {"files in folders to be made inherit a write", L"O:BAD:P(A;OICI;FA;;;BA)(A;OIIO;FW;;;AU)",
       false, Unsafe::kWriter, kAuthenticatedUsers, Reach::kAndNewFolders},
      {"a write that goes no further than the place's own files",
       L"O:BAD:P(A;OICI;FA;;;BA)(A;OIIONP;0x1200a9;;;AU)(A;CIIONP;0x1200a9;;;AU)", false,
       Unsafe::kNothing, L"", Reach::kAndNewFolders},
      {"Program Files for a folder to be made",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
       L"D:PAI(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
       L"(A;CIIO;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
       L"(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
       L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)",
       false, Unsafe::kNothing, L"", Reach::kAndNewFolders},
      // The folders on the way to a place: none may be renamed away, nor
      // one in it. Windows' own pass; what an administrator makes under a
      // drive's root inherits Authenticated Users' Modify, DELETE included.
      {"C:\\ as Windows ships it, on the way", kDriveRoot, false, Unsafe::kNothing, L"",
       Reach::kOnTheWay},
      {"C:\\ as the place itself: users may add folders", kDriveRoot, false, Unsafe::kWriter,
       kAuthenticatedUsers},
      {"%ProgramData% as Windows ships it, on the way", kProgramData, false, Unsafe::kNothing, L"",
       Reach::kOnTheWay},
      {"%ProgramData% as the place itself", kProgramData, false, Unsafe::kWriter, kUsers},
      {"Program Files on the way", kProgramFiles, false, Unsafe::kNothing, L"", Reach::kOnTheWay},
      {"a folder an administrator made under C:\\, on the way",
       L"O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)"
       L"(A;OICIID;0x1301bf;;;AU)",
       false, Unsafe::kWriter, kAuthenticatedUsers, Reach::kOnTheWay},
      {"Users may delete in a folder on the way", L"O:SYD:P(A;;FA;;;SY)(A;;0x1200e9;;;BU)", false,
       Unsafe::kWriter, kUsers, Reach::kOnTheWay},
      {"Users may change the owner of a folder on the way", L"O:SYD:P(A;;FA;;;SY)(A;;WO;;;BU)",
       false, Unsafe::kWriter, kUsers, Reach::kOnTheWay},
      {"Users may add to a folder on the way", L"O:SYD:P(A;;FA;;;SY)(A;;0x1200af;;;BU)", false,
       Unsafe::kNothing, L"", Reach::kOnTheWay},
      {"a folder on the way owned by a user", std::wstring(L"O:") + kSomeUser + L"D:P(A;;FA;;;SY)",
       false, Unsafe::kOwner, kSomeUser, Reach::kOnTheWay},
      {"a link on the way", kProgramFiles, true, Unsafe::kLink, L"", Reach::kOnTheWay},
  };
  for (const Case &c : cases) {
    const SecurityVerdict verdict =
        JudgeSecurity(SecurityFacts{c.sddl, c.reparsePoint}, {}, c.reach);
    EXPECT_EQ(verdict.what, c.verdict) << c.what;
    EXPECT_EQ(Narrow(verdict.account), Narrow(c.account)) << c.what;
  }
}

TEST(SecurityVerdict, TheAccountThatChecksMayBeTrustedToo) {
  // An administrator's own account owns what it made (and under Wine, where
  // every file shows the same descriptor, it owns everything).
  const SecurityFacts facts{std::wstring(L"O:") + kInstallingAdministrator +
                                L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + kInstallingAdministrator +
                                L")(A;OICI;0x1200a9;;;WD)",
                            false};
  EXPECT_EQ(JudgeSecurity(facts).what, Unsafe::kOwner);
  EXPECT_TRUE(JudgeSecurity(facts, {kInstallingAdministrator}).safe());
}

TEST(SecurityVerdict, AliasesAndNames) {
  EXPECT_EQ(Narrow(SidOfAlias(L"BU")), "S-1-5-32-545");
  EXPECT_EQ(Narrow(SidOfAlias(L"S-1-5-21-1-2-3-1001")), "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(Narrow(WellKnownAccountName(L"S-1-5-11")), "NT AUTHORITY\\Authenticated Users");
  EXPECT_EQ(Narrow(WellKnownAccountName(L"S-1-5-21-1-2-3-1001")), "");
}

}  // namespace
