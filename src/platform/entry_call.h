// How the program calls the node library's entry point WinVTL, whatever
// calling convention the library was built with. Both platforms hand out
// CallLoadedEntryPoint as the NodeCall of a loaded library.
#pragma once

#include <cstdint>

// An entry point's address as the system's loader gives it; nothing is
// assumed about its calling convention.
using EntryAddress = void (*)();

// Calls the entry point at `address` with `record` and `length`, and leaves
// the caller's stack as it was whether the entry point removes its two
// arguments (__stdcall, WINAPI) or leaves them (__cdecl). On 32-bit x86 the
// stack pointer is kept in a callee-saved register across the call and put
// back after it; elsewhere there is one convention and this is a plain call.
void CallEntryPoint(EntryAddress address, unsigned char *record, std::uint32_t length);

// The entry point of the node library that LoadNodeLibrary loaded; null
// until then.
extern EntryAddress g_loadedEntryPoint;

// Calls g_loadedEntryPoint through CallEntryPoint: the NodeCall that
// LoadNodeLibrary sets.
void CallLoadedEntryPoint(unsigned char *record, std::uint32_t length);
