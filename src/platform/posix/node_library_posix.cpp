// Loading the node management library on POSIX.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/entry_call.h"
#include "platform/posix/posix_platform.h"

namespace {

// There is no node software on POSIX: the default node library is the
// simulated node's, beside the program in a build folder, or in the
// program's own library folder of an installed tree (bin/../lib/tethra).
constexpr char kSimulatedNodeLibrary[] = "libvantrel-node.so";
constexpr char kInstalledLibraryFolder[] = "/../lib/tethra/";

bool IsRegularFile(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The default node library's path; "" when the running executable, and so
// the library's folder, cannot be found.
std::string DefaultNodeLibrary(const char *argv0) {
  const std::string own = FindOwnExecutable(argv0);
  const std::size_t slash = own.rfind('/');
  if (slash == std::string::npos) return std::string();
  const std::string folder = own.substr(0, slash);
  const std::string beside = folder + "/" + kSimulatedNodeLibrary;
  if (IsRegularFile(beside)) return beside;
  return folder + kInstalledLibraryFolder + kSimulatedNodeLibrary;
}

}  // namespace

bool LoadNodeLibraryPosix(const char *argv0, NodeCall *entry, NodeLibraryFailure *failure) {
  const char *named = getenv("TETHRA_NODE_LIBRARY");
  failure->library = named != nullptr && *named != '\0' ? named : DefaultNodeLibrary(argv0);
  if (failure->library.empty()) {
    // Never a library of that name from wherever TETHRA was started.
    failure->library = kSimulatedNodeLibrary;
    failure->reason = "the folder of the running program cannot be found";
    return false;
  }
  // Everything resolved now, so that a library with a missing symbol is
  // refused here and not at its first verb.
  void *library = dlopen(failure->library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char *reason = dlerror();
    failure->reason = reason != nullptr ? reason : "unknown error";
    return false;
  }
  dlerror();
  void *symbol = dlsym(library, "WinVTL");
  if (symbol == nullptr) {
    const char *reason = dlerror();
    failure->reason = reason != nullptr ? reason : "WinVTL is null";
    failure->entryMissing = true;
    dlclose(library);
    return false;
  }
  // The library stays loaded for the life of the process. A 32-bit library
  // may have been built with either calling convention: the shared thunk
  // calls it with the stack kept right.
  g_loadedEntryPoint = reinterpret_cast<EntryAddress>(symbol);
  *entry = CallLoadedEntryPoint;
  return true;
}
