// A folder that ordinary users can read but not change: for the service's
// log, which a program running as LocalSystem writes. Windows only.
#pragma once

#include <string>

// The security descriptor that CreateProtectedFolder gives, in the
// system's descriptor language: owned by Administrators, SYSTEM and
// Administrators full control, Users read and list, all inherited by what
// is made inside; nothing inherited from the folder above (which may let
// users create files).
extern const wchar_t kProtectedFolderSecurity[];

// That descriptor as the system holds it (free it with LocalFree), or null
// with the system's error code in `error`.
void *MakeProtectedFolderSecurity(unsigned long *error);

// Makes the folder `path` with that descriptor; the folder above must
// exist. True when it was made; false with the system's error code in
// `error` otherwise (ERROR_ALREADY_EXISTS for a folder that is there, which
// is left as its owner set it).
bool CreateProtectedFolder(const std::wstring &path, unsigned long *error);
