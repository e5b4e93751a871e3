#include "windows_shared/protected_folder.h"

// windows.h first: sddl.h needs its types.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

const wchar_t kProtectedFolderSecurity[] =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

void *MakeProtectedFolderSecurity(unsigned long *error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kProtectedFolderSecurity, SDDL_REVISION_1, &descriptor, nullptr)) {
    *error = GetLastError();
    return nullptr;
  }
  return descriptor;
}

bool CreateProtectedFolder(const std::wstring &path, unsigned long *error) {
  PSECURITY_DESCRIPTOR descriptor = MakeProtectedFolderSecurity(error);
  if (descriptor == nullptr) return false;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  bool made = CreateDirectoryW(path.c_str(), &attributes) != 0;
  *error = made ? ERROR_SUCCESS : GetLastError();
  LocalFree(descriptor);
  if (made || *error != ERROR_INVALID_OWNER) return made;
  // A maker that may not name Administrators as the owner: the folder is
  // its own, with the same access list.
  descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kProtectedFolderSecurity + 4, SDDL_REVISION_1, &descriptor, nullptr)) {
    *error = GetLastError();
    return false;
  }
  attributes.lpSecurityDescriptor = descriptor;
  made = CreateDirectoryW(path.c_str(), &attributes) != 0;
  *error = made ? ERROR_SUCCESS : GetLastError();
  LocalFree(descriptor);
  return made;
}
