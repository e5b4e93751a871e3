#include "test_support/fake_folders.h"

#include <cstdint>

#include "windows_shared/system_text.h"

FakeFolders g_fakeFolders;

const wchar_t kFakeProtectedSecurity[] =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

namespace {

std::uintptr_t g_lastHandle = 0x4000;

SecurityFacts FactsOf(const std::wstring &path) {
  const auto found = g_fakeFolders.facts.find(path);
  return found != g_fakeFolders.facts.end() ? found->second
                                            : SecurityFacts{kFakeProtectedSecurity, false};
}

HANDLE Hold(const std::wstring &path, SecurityFacts *facts, DWORD *error) {
  if (g_fakeFolders.missing.count(path) != 0) {
    *error = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  *facts = FactsOf(path);
  const HANDLE handle = reinterpret_cast<HANDLE>(g_lastHandle += 4);
  g_fakeFolders.held[handle] = path;
  g_fakeFolders.events.push_back(L"hold " + path);
  return handle;
}

bool ReadHeld(HANDLE folder, SecurityFacts *facts, DWORD *error) {
  const auto found = g_fakeFolders.held.find(folder);
  if (found == g_fakeFolders.held.end()) {
    ++g_fakeFolders.strayReads;
    *error = ERROR_INVALID_HANDLE;
    return false;
  }
  *facts = FactsOf(found->second);
  return true;
}

void Release(HANDLE folder) {
  const auto found = g_fakeFolders.held.find(folder);
  if (found == g_fakeFolders.held.end()) {
    g_fakeFolders.events.push_back(L"release of a folder not held");
    return;
  }
  g_fakeFolders.events.push_back(L"release " + found->second);
  g_fakeFolders.held.erase(found);
}

std::wstring OwnAccount() {
  return g_fakeFolders.ownAccount;
}

std::string AccountName(const std::wstring &sid) {
  const std::wstring known = WellKnownAccountName(sid);
  return Utf8FromWide(known.empty() ? sid : known);
}

}  // namespace

FolderAccess FreshFakeFolderAccess() {
  g_fakeFolders = FakeFolders{};
  return FolderAccess{Hold, ReadHeld, Release, OwnAccount, AccountName};
}
