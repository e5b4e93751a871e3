#include "service_host.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "service_install.h"
#include "service_names.h"
#include "service_run.h"
#include "windows_shared/system_text.h"

namespace {

const char kHelp[] =
    "usage: tethra-service install [--env NAME=VALUE]... [--depend SERVICE]... [--delayed]\n"
    "                              [--log FILE] [--] ARGUMENT...\n"
    "       tethra-service uninstall\n"
    "\n"
    "install    registers the Windows service TETHRA (started with the system),\n"
    "           which runs tethra.exe from this folder with the ARGUMENTs and\n"
    "           the variables given, logs what it prints to FILE (default\n"
    "           %ProgramData%\\TETHRA\\tethra.log, rotated at 10 MiB, five kept)\n"
    "           and starts it again 30 s after status 1. --depend: start after\n"
    "           that service (the node software's); --delayed: start a little\n"
    "           after the system's other automatic services. Over an installed\n"
    "           service it replaces the settings. --msi ENVIRONMENT DEPENDS\n"
    "           LOGFILE DELAYED: those settings as the MSI package passes its\n"
    "           properties (lists separated by ;, DELAYED 1 or empty).\n"
    "uninstall  stops the service if it runs and removes it.\n"
    "\n"
    "The service runs as LocalSystem: the programs' folder and the log's folder\n"
    "(and the node library's, the event command's and the metrics file's) must\n"
    "be ones that only SYSTEM, Administrators and TrustedInstaller can change\n"
    "(C:\\Program Files\\TETHRA is), with no link on their paths and no folder\n"
    "above them that others could rename. install refuses others, saying how to\n"
    "secure them, and makes a missing log folder so. Both need an administrator.\n"
    "Then: net start TETHRA.\n";

int RunAsService() {
  // The dispatcher reads entries up to the one with a null name, so that last entry has to stay.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t *>(kServiceName), RunTethraService},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    // Read at once: the calls that build the message could overwrite the thread's last error.
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return Fail("the service control manager starts this; use net start TETHRA");
    }
    return Fail("could not reach the service control manager: " + SystemReason(error));
  }
  return 0;
}

}  // namespace

int RunServiceProgram(int argc, wchar_t **argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  std::vector<std::wstring> words;
  for (int k = 2; k < argc; ++k) words.emplace_back(argv[k]);
  // The run word or `uninstall` followed by further words matches nothing here and ends as an
  // unknown command.
  if (command == kRunWord && words.empty()) return RunAsService();
  if (command == L"install") return Install(words);
  if (command == L"uninstall" && words.empty()) return Uninstall();
  if (command.empty() || command == L"?" || command == L"/?" || command == L"help" ||
      command == L"--help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  return Fail("unknown command " + Utf8FromWide(command) + " (tethra-service ? shows the usage)");
}
