// Finding this program's own executable file on POSIX.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/posix_platform.h"

namespace {

// Finds the path of the running executable, trying one source after another: the symbolic link
// that names it, then argv0 if it contains a slash, then the PATH entries in order. Candidates
// built from argv0 must be executable regular files and have their links resolved before they are
// returned. An empty string means not found. The one-argument overload supplies this process's own
// values to the one that does the search.
bool IsExecutableFile(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// `name` in `directory`, which is taken relative to `currentDirectory`.
std::string PathIn(const char *currentDirectory, const std::string &directory, const char *name) {
  std::string path;
  // With current directory "/opt" and name "tethra", an empty directory gives "/opt/tethra" and
  // "bin" gives "/opt/bin/tethra".
  if (directory.empty() || directory[0] != '/') {
    path = currentDirectory != nullptr ? currentDirectory : "";
    if (!path.empty() && path.back() != '/') path += '/';
  }
  path += directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

std::string ReadSymbolicLink(const char *link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = readlink(link, target.data(), target.size());
    if (length < 0) return std::string();
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete: 256 bytes read into 256 means another try with 512.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The path with every symbolic link resolved, so that the folder is the real
// program's and not a link's; the path as it is when it cannot be resolved.
std::string ResolveLinks(const std::string &path) {
  char *resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string real(resolved);
  std::free(resolved);
  return real;
}

std::string CurrentDirectory() {
  std::string directory(256, '\0');
  for (;;) {
    if (getcwd(directory.data(), directory.size()) != nullptr) {
      directory.resize(std::strlen(directory.c_str()));
      return directory;
    }
    // ERANGE alone means that the buffer was too small; a larger one would not help with other
    // errors.
    if (errno != ERANGE) return std::string();
    directory.resize(directory.size() * 2);
  }
}

}  // namespace

std::string FindOwnExecutable(const char *argv0, const char *pathValue,
                              const char *currentDirectory, const char *selfLink) {
  if (selfLink != nullptr) {
    const std::string target = ReadSymbolicLink(selfLink);
    if (!target.empty()) return target;
  }
  if (argv0 == nullptr || *argv0 == '\0') return std::string();
  if (std::strchr(argv0, '/') != nullptr) {
    const std::string path =
        argv0[0] == '/' ? std::string(argv0) : PathIn(currentDirectory, "", argv0);
    // A name with a slash is never looked up in PATH, even when this check fails.
    return IsExecutableFile(path) ? ResolveLinks(path) : std::string();
  }
  if (pathValue == nullptr) return std::string();
  // An empty entry is the current directory, as for the shell.
  const char *entry = pathValue;
  for (;;) {
    const char *end = std::strchr(entry, ':');
    const std::string directory =
        end != nullptr ? std::string(entry, static_cast<std::size_t>(end - entry)) : entry;
    const std::string path = PathIn(currentDirectory, directory, argv0);
    if (IsExecutableFile(path)) return ResolveLinks(path);
    // The last entry has no colon after it. "/bin::lib" is tried as "/bin", the current directory,
    // then "lib".
    if (end == nullptr) return std::string();
    entry = end + 1;
  }
}

std::string FindOwnExecutable(const char *argv0) {
  const std::string directory = CurrentDirectory();
  return FindOwnExecutable(argv0, std::getenv("PATH"),
                           directory.empty() ? nullptr : directory.c_str(), "/proc/self/exe");
}
