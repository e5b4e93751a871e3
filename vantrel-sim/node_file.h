// The node file on disk: where it is, the lock that every process takes
// around its read-modify-write, atomic replacement of its contents, and the
// journal beside it that holds the calls and the log.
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

// The node lock file, open, and whether this process holds the lock; the
// handle is the operating system's, opaque here.
struct NodeLock {
  std::intptr_t handle = -1;
  bool held = false;
};

// Outcome of opening the journal.
enum class JournalStatus {
  kMapped,   // the journal is mapped
  kMissing,  // there is no journal yet (only when it is not to be created)
  kDamaged,  // the file is not a journal, or not one that this user may trust
  kFailed,   // it cannot be opened, made or mapped
};

// The journal mapped into memory, and the file it is mapped from, kept open
// so that its size can be checked before the mapping is touched; the handle
// is the operating system's, opaque here.
struct JournalMap {
  unsigned char *bytes = nullptr;
  std::intptr_t handle = -1;
};

// What the file system says about the node file without reading it: enough
// to tell one version of the file from another that replaced it.
struct NodeFileStamp {
  bool exists = false;
  std::uint64_t device = 0;   // POSIX only
  std::uint64_t inode = 0;    // POSIX only
  std::uint64_t size = 0;     // bytes
  std::int64_t modified = 0;  // last write, in the system's finest unit

  bool operator==(const NodeFileStamp &) const = default;
};

// How long a process waits for the node lock before it gives up: long enough
// for any access of a process that runs, short enough that a stopped process
// (Ctrl+Z, a debugger) holding the lock does not freeze every other one.
constexpr std::uint32_t kLockWaitSeconds = 5;

// Calendar time in whole seconds; tests point it at a fake clock.
extern std::int64_t (*g_readClock)();

#ifndef _WIN32
// Reserves the first `size` bytes of the open file `descriptor` on the disk;
// returns 0 or an error number, as posix_fallocate does. Tests make it fail
// as a signal that arrives during the call would.
extern int (*g_reserveFileSpace)(int descriptor, std::uint64_t size);
#endif

// The wait for the node lock in milliseconds, kLockWaitSeconds unless a test
// shortens it.
extern std::uint32_t g_lockWaitMilliseconds;

// Reads an environment variable as a path; false when it is unset or empty.
bool ReadEnvironmentPath(const char *name, std::filesystem::path *value);

// Finds the node file: VANTREL_SIM_NODE when set and not empty, else the file
// `vantrel-sim/node` in the user's state folder; false when neither is known.
bool FindNodePath(std::filesystem::path *path, std::string *error);

// Resolves a node path that is a symbolic link (or a chain of them) to the
// file it names, even one that does not exist yet, so that the node file, its
// lock, journal and temporary file all lie beside the real file; any other
// path is kept as it is. A link that neither this user nor the administrator
// owns is refused: in a shared folder it may have been planted by another
// user.
bool ResolveNodePath(const std::filesystem::path &path, std::filesystem::path *real,
                     std::string *error);

// Returns the user's state folder ($XDG_STATE_HOME, ~/.local/state, or
// %LOCALAPPDATA%); false when the environment names none.
bool FindStateFolder(std::filesystem::path *folder, std::string *error);

// Tells whether the node file exists; never creates anything.
bool NodeFileExists(const std::filesystem::path &path);

// Creates the folder that holds the node file, with its parents.
bool CreateNodeFolder(const std::filesystem::path &path, std::string *error);

// Opens the lock file `<node>.lock` beside the node file, creating the lock
// file but never its folder; takes no lock. A lock file that is a link, not a
// regular file or not this user's own is refused. The handle is not inherited
// by programs that this process starts.
bool OpenLockFile(const std::filesystem::path &path, NodeLock *lock, std::string *error);

// Waits for and takes the lock on an open lock file; false once it has waited
// g_lockWaitMilliseconds in vain.
bool TakeNodeLock(NodeLock *lock, std::string *error);

// Gives up the lock, keeping the lock file open.
void ReleaseNodeLock(NodeLock *lock);

// Gives up the lock if held and closes the lock file.
void CloseLockFile(NodeLock *lock);

// The one line that says the lock was waited for in vain.
std::string DescribeLockWait();

// Opens the lock file and waits for and takes the lock.
bool LockNodeFile(const std::filesystem::path &path, NodeLock *lock, std::string *error);

// Releases a lock taken by LockNodeFile and closes the lock file.
void UnlockNodeFile(NodeLock *lock);

// Reads the node file's stamp; false when the file system cannot say.
bool ReadNodeFileStamp(const std::filesystem::path &path, NodeFileStamp *stamp);

// The journal's path: `<node>.journal`.
std::filesystem::path JournalPathOf(const std::filesystem::path &path);

// Maps the journal file of kJournalSize bytes for reading and writing; with
// `create`, makes it (zero bytes, its space reserved on the disk) when it is
// missing or empty. A journal that is a link, not a regular file or not this
// user's own is refused as damaged. Neither the mapping nor the handle is
// inherited by programs that this process starts.
JournalStatus MapJournalFile(const std::filesystem::path &journalPath, bool create,
                             JournalMap *journal, std::string *error);

// Tells whether the mapped journal file still has all its kJournalSize bytes:
// a mapping of a file cut short faults when the missing part is touched.
bool IsJournalWhole(const JournalMap &journal);

// Unmaps a journal mapped by MapJournalFile and closes its file; does nothing
// for one not mapped.
void UnmapJournalFile(JournalMap *journal);

// Maps the node's journal and checks it; with `create`, makes and formats it
// when it is missing or blank. Call it with the lock held.
JournalStatus OpenJournal(const std::filesystem::path &path, bool create, JournalMap *journal,
                          std::string *error);

// Reads and parses the node file alone, without the journal; call it with the
// lock held.
NodeFileStatus ReadNodeText(const std::filesystem::path &path, Node *node, std::string *error);

// Reads the whole node: the node file, and the calls and log from the journal
// (none without a journal); call it with the lock held.
NodeFileStatus ReadNodeFile(const std::filesystem::path &path, Node *node, std::string *error);

// Writes the node file alone to a new file `<node>.tmp.<process id>.<random>`
// and moves it over the node file in one step; call it with the lock held.
bool WriteNodeText(const std::filesystem::path &path, const Node &node, std::string *error);

// Writes the node file as WriteNodeText does, after counting the change in
// `journal`; the calls and log of `node` are not written. Call it with the
// lock held.
bool WriteNodeFile(const std::filesystem::path &path, const Node &node, unsigned char *journal,
                   std::string *error);

// Writes `text` to `path` as a new file, never through a link nor over a file
// that exists; false with `exists` set when something is at that name.
bool WriteNewFile(const std::filesystem::path &path, const std::string &text, bool *exists,
                  std::string *error);

// Moves `from` over `to`, replacing it in one step.
bool ReplaceNodeFile(const std::filesystem::path &from, const std::filesystem::path &to,
                     std::string *error);

// Has `handler` run in the child after every fork of this process (POSIX;
// nothing on Windows, which has no fork).
void WhenForked(void (*handler)());

// Waits `seconds` whole seconds, the whole time even when a signal comes in.
void PauseSeconds(std::uint32_t seconds);

// Returns this process's id, to name its temporary file.
unsigned long GetProcessNumber();

// Shows a path for a message, with control characters escaped as \xHH.
std::string DescribePath(const std::filesystem::path &path);

}  // namespace vantrel
