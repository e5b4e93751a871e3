// The node file on disk: where it is, the lock that every process takes
// around its read-modify-write, and atomic replacement of its contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "node_store.h"

namespace vantrel {

// Outcome of reading the node file.
enum class NodeFileStatus {
  kRead,        // the node was read
  kMissing,     // there is no node file: the node software is not running
  kUnreadable,  // the file exists but cannot be read or is malformed
};

// A held node lock; the handle is the operating system's, opaque here.
struct NodeLock {
  std::intptr_t handle = -1;
};

// Calendar time in whole seconds; tests point it at a fake clock.
extern std::int64_t (*g_readClock)();

// Reads an environment variable as a path; false when it is unset or empty.
bool ReadEnvironmentPath(const char *name, std::filesystem::path *value);

// Finds the node file: VANTREL_SIM_NODE when set and not empty, else the file
// `vantrel-sim/node` in the user's state folder; false when neither is known.
bool FindNodePath(std::filesystem::path *path, std::string *error);

// Returns the user's state folder ($XDG_STATE_HOME, ~/.local/state, or
// %LOCALAPPDATA%); false when the environment names none.
bool FindStateFolder(std::filesystem::path *folder, std::string *error);

// Tells whether the node file exists; never creates anything.
bool NodeFileExists(const std::filesystem::path &path);

// Creates the folder that holds the node file, with its parents.
bool CreateNodeFolder(const std::filesystem::path &path, std::string *error);

// Waits for and takes the lock file `<node>.lock` beside the node file,
// creating the lock file but never its folder.
bool LockNodeFile(const std::filesystem::path &path, NodeLock *lock, std::string *error);

// Releases a lock taken by LockNodeFile.
void UnlockNodeFile(NodeLock *lock);

// Reads and parses the node file; call it with the lock held.
NodeFileStatus ReadNodeFile(const std::filesystem::path &path, Node *node, std::string *error);

// Writes the node to `<node>.tmp.<process id>` and moves it over the node
// file in one step; call it with the lock held.
bool WriteNodeFile(const std::filesystem::path &path, const Node &node, std::string *error);

// Moves `from` over `to`, replacing it in one step.
bool ReplaceNodeFile(const std::filesystem::path &from, const std::filesystem::path &to,
                     std::string *error);

// Returns this process's id, to name its temporary file.
unsigned long GetProcessNumber();

// Shows a path for a message, with control characters escaped as \xHH.
std::string DescribePath(const std::filesystem::path &path);

}  // namespace vantrel
