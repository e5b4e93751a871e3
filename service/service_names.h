// The names under which the service, its settings and its Event Log source
// are known to Windows, and the few helpers that the install and the host
// both use.
#pragma once

#include <windows.h>

#include <string>

constexpr const wchar_t *kServiceName = L"TETHRA";
constexpr const wchar_t *kDisplayName = L"TETHRA link keeper";
constexpr const wchar_t *kDescription =
    L"Keeps chosen APPC links of the SNA node active: runs tethra.exe, logs what it prints and "
    L"starts it again after a failure.";
// The word on the service's command line that tells this program that the
// service control manager started it.
constexpr const wchar_t *kRunWord = L"run-service";
constexpr const wchar_t *kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\TETHRA";
// The node software's management library, as tethra.exe loads it when no
// TETHRA_NODE_LIBRARY names another.
constexpr const wchar_t *kNodeLibraryName = L"WINVTL32.dll";
// Where the system keeps the machine's own environment, PATH among it.
constexpr const wchar_t *kMachineEnvironmentKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const wchar_t *kParametersKey =
    L"SYSTEM\\CurrentControlSet\\Services\\TETHRA\\Parameters";
// The event source of the Windows Event Log that both programs report under,
// and where it is registered; its messages are in tethra.exe.
constexpr const wchar_t *kEventSource = L"TETHRA";
constexpr const wchar_t *kEventSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TETHRA";

// The host's own text is UTF-8 wherever it goes (the log, the Event Log's
// strings, a failure's line; Utf8FromWide of system_text): a path or an
// argument outside the ANSI code page keeps its characters. Text for the
// console is converted as it is written.

// The system's message for `error` as the host's text.
std::string SystemReason(DWORD error);

// Where the host's own lines go: to standard output, or for a failure or a
// warning to standard error, in the console's code page; or to the function
// that SetLineSink names (the package's custom actions pass them to the
// installation's log). `line` is UTF-8, without its newline.
using LineSink = void (*)(bool failure, const std::string &line);
void SetLineSink(LineSink sink);
void SayLine(bool failure, const std::string &line);

// Says "tethra-service: LINE" as a failure (SayLine: on standard error, in
// the ANSI code page as the console takes it, unless a sink is set);
// returns 1, the status of every failure.
int Fail(const std::string &line);

// The failure of `what` with the system's message for `error`; an access
// refused adds that the command needs an administrator.
int FailWithError(const std::string &what, DWORD error);

// `text` with its %NAME% variables expanded; as it is when it cannot be.
std::wstring ExpandVariables(const std::wstring &text);

// The folder part of `path`; "." when it has none. A file in a drive's
// root is in the root ("C:\\"), not in "C:", which Windows reads as the
// current folder on that drive.
std::wstring FolderOf(const std::wstring &path);
