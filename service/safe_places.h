// The places where the service writes and what it runs, as LocalSystem:
// its log folder, and the folder and files of its programs. Each is checked
// before it is written in or registered, so that no ordinary user can steer
// what the service writes, renames, deletes or runs: no folder on the path
// may be a link, and the place itself must be one that only the system's
// own accounts can change (security_verdict). Folders that the host or
// install makes get the protected descriptor of protected_folder.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "windows_shared/place_judgement.h"

// Checks `folder`, which exists, and every folder above it up to the
// drive's root: those above must be no link, and such that no ordinary
// account may rename them or a folder in them away (Reach::kOnTheWay); the
// folder itself as security_verdict says, for `reach`. A refusal names the
// folder that is not safe and what to fix. With Reach::kAndNewFolders
// `folder` is judged also for a folder to be made in it, which inherits
// from it.
PlaceCheck CheckFolder(const std::wstring &folder, Reach reach = Reach::kItselfAndFiles);

// Makes `folder`, and every missing folder above it, with the protected
// descriptor, one at a time from the root down, each that is there judged
// before anything is made in it; then checks it as CheckFolder. A folder
// that cannot be made fails with the system's message.
PlaceCheck MakeSafeFolder(const std::wstring &folder);

// Checks a program file, the folder it is in and every folder above.
PlaceCheck CheckProgram(const std::wstring &file);

// Checks the service's programs, as CheckProgram: the host `host` and
// tethra.exe beside it. The first that is not safe is named in `*unsafe`.
PlaceCheck CheckPrograms(const std::wstring &host, std::wstring *unsafe);

// The node library that tethra.exe, started from `programFolder` with the
// variables `environment`, loads: TETHRA_NODE_LIBRARY's file (a bare name
// looked for as below), or else WINVTL32.dll where the system's search
// finds it first: the program folder, the system's folders, the folders of
// the machine's PATH, `machinePath` (LibrarySearch). `*library` gets its
// whole path: the file found, TETHRA_NODE_LIBRARY's file when it names a
// path, or "" when no WINVTL32.dll is there. A file found is judged as a
// program (CheckProgram); one that is not there, by the folders on its
// way that are.
PlaceCheck FindNodeLibrary(const std::vector<std::wstring> &environment,
                           const std::wstring &programFolder, const std::wstring &machinePath,
                           std::wstring *library);

// Judges the node library `library` (a whole path) as FindNodeLibrary
// judges the one it finds.
PlaceCheck CheckNodeLibrary(const std::wstring &library);

// The program that the event command `command` runs first, as cmd.exe in
// tethra.exe's working folder `programFolder` finds it (ProgramSearch,
// through the machine's PATH `machinePath` with its PATHEXT `extensions`),
// judged as a program; `*program` gets its whole path, or its name when
// none is found, which is refused too (a program of that name put later in
// a folder of the PATH would run). `*told` is false, and nothing judged,
// when what the command runs cannot be told (EventCommandProgram).
PlaceCheck FindEventProgram(const std::wstring &command, const std::wstring &programFolder,
                            const std::wstring &machinePath, const std::wstring &extensions,
                            std::wstring *program, bool *told);

// Checks, as MakeSafeFolder would before making anything, the folders on
// `folder`'s way that are there, and `folder` itself when it is; makes
// nothing. Nothing below a missing folder is there to judge.
PlaceCheck CheckFolderAsFarAsThere(const std::wstring &folder);

// One line for a place that is not safe: "the WHAT PATH is not safe for the
// service: PROBLEM; FIX".
std::string DescribeUnsafePlace(const std::string &what, const std::wstring &path,
                                const PlaceCheck &check);

// The seam's calls (service_manager) as place_judgement takes them.
FolderAccess ServiceFolderAccess();

// The system's side of the checks, for the seam (service_manager).
bool ReadSecurityOfPath(const std::wstring &path, SecurityFacts *facts, DWORD *error);
bool MakeProtectedFolderAt(const std::wstring &path, DWORD *error);
