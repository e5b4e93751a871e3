// `tethra-service install` and `uninstall`: the service TETHRA registered
// with the service control manager, its settings under its Parameters key
// and its Event Log source, through the calls of g_serviceManager.
#pragma once

#include <string>
#include <vector>

#include "service_settings.h"

// What install refuses in `request`, for the host at `program`, before it
// registers anything: the programs (unless `withPrograms` is false: the
// package checks their folder before it copies them), the log's folder,
// the metrics file's folder, the node library and the event command's
// program, each with every folder above it; "" when nothing. `*library`
// gets the node library's whole path ("" when none is found), `*warnings`
// what install says without refusing.
std::string RefusalBeforeRegistering(const InstallRequest &request, const std::wstring &program,
                                     bool withPrograms, std::wstring *library,
                                     std::vector<std::string> *warnings);

// Installs the service, or replaces the settings of the one installed, as
// the words after `install` say; prints what it did. A failure is one line
// naming the step and the system's message, status 1; a service that this
// install created and could not finish setting up is removed again, with
// whatever of its settings was stored.
int Install(const std::vector<std::wstring> &words);

// Install for the host at `program` (its whole path), which need not be
// this program: the package registers the tethra-service.exe it installed.
int InstallFrom(const std::wstring &program, const std::vector<std::wstring> &words);

// Stops the service (waiting up to 30 s) and removes it with its settings
// and its Event Log source.
int Uninstall();
