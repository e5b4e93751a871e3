#include "windows_shared/held_way.h"

// windows.h first: aclapi.h and sddl.h need its types.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "windows_shared/system_text.h"

PlaceCheck HeldWay::Hold(const FolderAccess &access, const std::wstring &folder, Reach reach) {
  Release();
  folder_ = folder;
  reach_ = reach;
  release_ = access.ReleaseFolder;
  way_ = WayTo(folder);
  // Each folder is held before the next is opened by its name in it.
  for (std::size_t k = 0; k < way_.size(); ++k) {
    SecurityFacts facts;
    DWORD error = 0;
    const HANDLE handle = access.HoldFolder(way_[k], &facts, &error);
    if (handle == INVALID_HANDLE_VALUE) {
      const std::string where = Utf8FromWide(way_[k]);
      Release();
      return NotSafe(where + " cannot be opened: " + Utf8FromWide(SystemMessageWide(error)),
                     "check that it is there and is a folder");
    }
    handles_.push_back(handle);
    const PlaceCheck check = JudgeOne(access, k, facts);
    if (!check.safe) {
      Release();
      return check;
    }
  }
  return PlaceCheck{};
}

PlaceCheck HeldWay::JudgeAgain(const FolderAccess &access) const {
  for (std::size_t k = 0; k < handles_.size(); ++k) {
    SecurityFacts facts;
    DWORD error = 0;
    if (!access.ReadHeldSecurity(handles_[k], &facts, &error))
      return NotSafe(Utf8FromWide(way_[k]) + ": its permissions cannot be read: " +
                         Utf8FromWide(SystemMessageWide(error)),
                     "check it");
    const PlaceCheck check = JudgeOne(access, k, facts);
    if (!check.safe) return check;
  }
  return PlaceCheck{};
}

PlaceCheck HeldWay::Keep(const FolderAccess &access, const std::wstring &folder, Reach reach) {
  if (!held() || folder != folder_ || reach != reach_) return Hold(access, folder, reach);
  const PlaceCheck check = JudgeAgain(access);
  if (!check.safe) Release();
  return check;
}

void HeldWay::Release() {
  for (auto at = handles_.rbegin(); at != handles_.rend(); ++at) release_(*at);
  handles_.clear();
}

PlaceCheck HeldWay::JudgeOne(const FolderAccess &access, std::size_t k, SecurityFacts facts) const {
  // A drive's root, or a share, is where the path begins: no link that
  // leads elsewhere, whatever its attributes say (Wine shows its Z:\\, the
  // Linux root, as one).
  if (k == 0) facts.reparsePoint = false;
  if (k + 1 < way_.size()) return JudgeOnTheWay(access, way_[k], facts);
  return JudgePlace(access, way_[k], true, facts, reach_);
}

HANDLE HoldFolderAt(const std::wstring &path, SecurityFacts *facts, DWORD *error) {
  // Not shared for deleting: a rename or removal of the folder needs that,
  // and is refused while this handle is open. An open for the descriptor
  // and attributes alone would hold nothing: its sharing is not even
  // recorded, since an open counts in the sharing only where it asks to
  // read, write or delete; listing the folder is the read asked for here.
  // Shared for writing, so that files may still be made, renamed and
  // removed in it.
  const HANDLE folder =
      CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return INVALID_HANDLE_VALUE;
  }
  DWORD attributes = 0;
  if (!ReadPlaceAttributes(folder, path, &attributes, error)) {
    CloseHandle(folder);
    return INVALID_HANDLE_VALUE;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = ERROR_DIRECTORY;
    CloseHandle(folder);
    return INVALID_HANDLE_VALUE;
  }
  facts->reparsePoint = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!ReadSecurityOfHandle(folder, facts, error)) {
    CloseHandle(folder);
    return INVALID_HANDLE_VALUE;
  }
  return folder;
}

bool ReadPlaceAttributes(HANDLE place, const std::wstring &path, DWORD *attributes, DWORD *error) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(place, &information)) {
    *error = GetLastError();
    return false;
  }
  *attributes = information.dwFileAttributes;
  // Wine opens what a link leads to even when asked for the link itself,
  // and tells it a link only by its name: what the name says is taken too,
  // which can only refuse more.
  const DWORD named = GetFileAttributesW(path.c_str());
  if (named != INVALID_FILE_ATTRIBUTES) *attributes |= named & FILE_ATTRIBUTE_REPARSE_POINT;
  return true;
}

bool ReadSecurityOfHandle(HANDLE folder, SecurityFacts *facts, DWORD *error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result = GetSecurityInfo(folder, SE_FILE_OBJECT,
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

void ReleaseFolderHandle(HANDLE folder) {
  CloseHandle(folder);
}

namespace {

// This process's account as its token says, in `buffer`; null when it
// cannot be read.
PSID OwnUser(std::vector<BYTE> *buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  buffer->resize(256);
  DWORD size = 0;
  BOOL read = GetTokenInformation(token, TokenUser, buffer->data(),
                                  static_cast<DWORD>(buffer->size()), &size);
  if (!read && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer->resize(size);
    read = GetTokenInformation(token, TokenUser, buffer->data(), size, &size);
  }
  CloseHandle(token);
  return read ? reinterpret_cast<TOKEN_USER *>(buffer->data())->User.Sid : nullptr;
}

}  // namespace

std::wstring OwnTrustedAccount() {
  std::vector<BYTE> buffer;
  const PSID user = OwnUser(&buffer);
  if (user == nullptr) return L"";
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

bool RunsAsLocalSystem() {
  std::vector<BYTE> buffer;
  const PSID user = OwnUser(&buffer);
  return user != nullptr && IsWellKnownSid(user, WinLocalSystemSid);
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

FolderAccess RealFolderAccess() {
  return FolderAccess{HoldFolderAt, ReadSecurityOfHandle, ReleaseFolderHandle, OwnTrustedAccount,
                      NameOfAccount};
}
