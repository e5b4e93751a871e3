/*
 * Checks the access list of a protected folder at two levels: as parsed from its text form, and as
 * the file system gives it back for a folder really made. DaclOf boils either descriptor down to a
 * protected flag and an ordered list of entries, which both tests compare with the same expected
 * list. A further test checks that a folder already there is refused with ERROR_ALREADY_EXISTS.
 * The folders lie in the user's temporary directory, under names that carry the process id.
 */
#include "windows_shared/protected_folder.h"

#include <gtest/gtest.h>
// aclapi.h brings windows.h, which sddl.h needs before it.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// GetTempPathW ends its path with a backslash, so the name is appended directly. The process id
// keeps two runs at the same time out of each other's folders.
std::wstring TemporaryFolder(const wchar_t *suffix) {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, base);
  return std::wstring(base) + L"tethra-protected-" + std::to_wstring(GetCurrentProcessId()) +
         suffix;
}

// One allowing entry of a DACL: its SID as text, its mask and flags.
struct Allowed {
  std::wstring sid;
  ACCESS_MASK mask;
  BYTE flags;
  bool operator==(const Allowed &other) const {
    return sid == other.sid && mask == other.mask && flags == other.flags;
  }
};

// What a descriptor's DACL allows, and whether it is kept from inheriting.
struct Dacl {
  bool isProtected = false;
  std::vector<Allowed> entries;
};

// Copies what it needs out of the descriptor, so the caller may free the descriptor once this
// returns.
Dacl DaclOf(PSECURITY_DESCRIPTOR descriptor) {
  Dacl result;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  // Set by the P in "D:P": the list takes nothing from the folder above.
  result.isProtected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  // An absent or null DACL yields no entries, which cannot equal the expected list.
  for (DWORD k = 0; present && dacl != nullptr && k < dacl->AceCount; ++k) {
    void *ace = nullptr;
    if (!GetAce(dacl, k, &ace)) break;
    const ACE_HEADER *header = static_cast<ACE_HEADER *>(ace);
    // Another kind of entry, such as a denying one, is kept under a marker text instead of being
    // skipped, so that it makes the comparison fail.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      result.entries.push_back({L"(not an allowing entry)", 0, header->AceFlags});
      continue;
    }
    const ACCESS_ALLOWED_ACE *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
    wchar_t *sid = nullptr;
    // The SID lies inside the entry itself and begins at SidStart, so that field's address serves
    // as the SID pointer. The text is allocated by the system and freed with LocalFree.
    ConvertSidToStringSidW(const_cast<DWORD *>(&allowed->SidStart), &sid);
    result.entries.push_back({sid != nullptr ? sid : L"?", allowed->Mask, header->AceFlags});
    LocalFree(sid);
  }
  return result;
}

// The DACL of a file or folder as the system keeps it.
Dacl DaclOfFile(const std::wstring &path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return Dacl();
  Dacl result = DaclOf(descriptor);
  LocalFree(descriptor);
  return result;
}

// The OICI of the descriptor text: files and folders made inside both inherit the entry.
const BYTE kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// In the order of the descriptor text, since vectors compare element by element: FA is
// FILE_ALL_ACCESS, FRFX is read with execute.
const std::vector<Allowed> kExpected = {
    {L"S-1-5-18", FILE_ALL_ACCESS, kInherited},                               // SYSTEM
    {L"S-1-5-32-544", FILE_ALL_ACCESS, kInherited},                           // Administrators
    {L"S-1-5-32-545", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, kInherited},  // Users
};

TEST(ProtectedFolder, TheDescriptorLetsUsersReadButNotChange) {
  unsigned long error = 0;
  void *descriptor = MakeProtectedFolderSecurity(&error);
  ASSERT_NE(descriptor, nullptr) << error;
  const Dacl dacl = DaclOf(descriptor);
  LocalFree(descriptor);
  EXPECT_TRUE(dacl.isProtected) << "the folder would inherit from the one above";
  EXPECT_EQ(dacl.entries, kExpected);
}

TEST(ProtectedFolder, TheFolderIsMadeWithIt) {
  // Whether this system keeps a folder's descriptor at all: Wine does only
  // where the file system holds extended attributes.
  const std::wstring probe = TemporaryFolder(L"-probe");
  PSECURITY_DESCRIPTOR probeSecurity = nullptr;
  // The probe asks for a protected list. Where it reads back as unprotected, the comparison below
  // would say nothing about CreateProtectedFolder, and the test is skipped.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &probeSecurity, nullptr));
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, probeSecurity, FALSE};
  ASSERT_TRUE(CreateDirectoryW(probe.c_str(), &attributes));
  LocalFree(probeSecurity);
  const bool kept = DaclOfFile(probe).isProtected;
  RemoveDirectoryW(probe.c_str());
  if (!kept) GTEST_SKIP() << "this system keeps no security descriptor for a folder";

  const std::wstring folder = TemporaryFolder(L"");
  // A folder left by an earlier run with the same process id would make the creation fail with
  // ERROR_ALREADY_EXISTS.
  RemoveDirectoryW(folder.c_str());
  unsigned long error = 0;
  ASSERT_TRUE(CreateProtectedFolder(folder, &error)) << error;
  const Dacl dacl = DaclOfFile(folder);
  RemoveDirectoryW(folder.c_str());
  EXPECT_TRUE(dacl.isProtected);
  EXPECT_EQ(dacl.entries, kExpected);
}

TEST(ProtectedFolder, AFolderThatIsThereIsLeftAsItIs) {
  const std::wstring folder = TemporaryFolder(L"-there");
  CreateDirectoryW(folder.c_str(), nullptr);
  unsigned long error = 0;
  EXPECT_FALSE(CreateProtectedFolder(folder, &error));
  EXPECT_EQ(error, static_cast<unsigned long>(ERROR_ALREADY_EXISTS));
  RemoveDirectoryW(folder.c_str());
}

}  // namespace
