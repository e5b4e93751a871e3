// Loading the node management library on Windows.
#include <windows.h>

#include <string>

#include "platform/entry_call.h"
#include "platform/win32/win32_platform.h"
#include "windows_shared/system_text.h"

namespace {

// The node software's management library; the node software keeps it where
// the system's library search finds it.
constexpr wchar_t kNodeLibrary[] = L"WINVTL32.dll";
// The entry point's names: plain, then as a 32-bit __stdcall export may be
// decorated by the Microsoft tools and by the GNU tools.
constexpr const char *kEntryNames[] = {"WinVTL", "_WinVTL@8", "WinVTL@8"};

}  // namespace

bool LoadNodeLibraryWin32(const char * /*argv0*/, NodeCall *entry, NodeLibraryFailure *failure) {
  std::wstring library = ReadEnvironmentWide(L"TETHRA_NODE_LIBRARY");
  if (library.empty()) library = kNodeLibrary;
  failure->library = AnsiFromWide(library);
  // The standard search, less the current folder: a library of that name
  // left in whatever folder TETHRA was started from is never loaded.
  SetDllDirectoryW(L"");
  const HMODULE module = LoadLibraryW(library.c_str());
  if (module == nullptr) {
    failure->reason = SystemMessage(GetLastError());
    return false;
  }
  FARPROC found = nullptr;
  DWORD error = ERROR_PROC_NOT_FOUND;
  for (const char *name : kEntryNames) {
    found = GetProcAddress(module, name);
    if (found != nullptr) break;
    error = GetLastError();
  }
  if (found == nullptr) {
    failure->reason = SystemMessage(error);
    failure->entryMissing = true;
    FreeLibrary(module);
    return false;
  }
  // The library stays loaded for the life of the process.
  // Whether the library was built __stdcall (the platform's API convention
  // on 32-bit x86, and what the node software's own library has) or
  // __cdecl, the shared thunk calls it with the stack kept right.
  g_loadedEntryPoint = reinterpret_cast<EntryAddress>(found);
  *entry = CallLoadedEntryPoint;
  return true;
}
