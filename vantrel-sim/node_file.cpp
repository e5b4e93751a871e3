#include "node_file.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <system_error>

#include "node_journal.h"

namespace vantrel {

namespace {

// A node of 65,535 stations and a full log takes a few megabytes; anything far
// larger is not a node file (and the variable may name a device by mistake).
constexpr std::uintmax_t kNodeFileSizeLimit = 64u << 20;

std::int64_t ReadSystemClock() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

std::int64_t (*g_readClock)() = ReadSystemClock;

std::uint32_t g_lockWaitMilliseconds = kLockWaitSeconds * 1000;

bool FindNodePath(std::filesystem::path *path, std::string *error) {
  if (ReadEnvironmentPath("VANTREL_SIM_NODE", path)) return true;
  std::filesystem::path folder;
  if (!FindStateFolder(&folder, error)) return false;
  *path = folder / "vantrel-sim" / "node";
  return true;
}

bool NodeFileExists(const std::filesystem::path &path) {
  std::error_code code;
  return std::filesystem::exists(path, code);
}

bool CreateNodeFolder(const std::filesystem::path &path, std::string *error) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return true;
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (code) {
    *error = "cannot create the folder " + DescribePath(folder) + ": " + code.message();
    return false;
  }
  return true;
}

bool LockNodeFile(const std::filesystem::path &path, NodeLock *lock, std::string *error) {
  if (!OpenLockFile(path, lock, error)) return false;
  if (TakeNodeLock(lock, error)) return true;
  CloseLockFile(lock);
  return false;
}

std::string DescribeLockWait() {
  const std::uint32_t wait = g_lockWaitMilliseconds;
  return "the node is locked by another process, which held it for more than " +
         (wait % 1000 == 0 ? std::to_string(wait / 1000) + " seconds"
                           : std::to_string(wait) + " milliseconds") +
         " (is a process stopped?)";
}

void UnlockNodeFile(NodeLock *lock) {
  CloseLockFile(lock);
}

std::filesystem::path JournalPathOf(const std::filesystem::path &path) {
  std::filesystem::path journal = path;
  journal += ".journal";
  return journal;
}

JournalStatus OpenJournal(const std::filesystem::path &path, bool create, JournalMap *journal,
                          std::string *error) {
  const std::filesystem::path journalPath = JournalPathOf(path);
  const JournalStatus status = MapJournalFile(journalPath, create, journal, error);
  if (status != JournalStatus::kMapped) {
    if (status == JournalStatus::kDamaged)
      *error = "the journal " + DescribePath(journalPath) + " is damaged: " + *error;
    return status;
  }
  // A journal that was made but never formatted (its maker ended in between)
  // holds no calls yet.
  if (IsBlankJournal(journal->bytes)) {
    if (create) {
      FormatJournal(journal->bytes, 0);
    } else {
      UnmapJournalFile(journal);
      return JournalStatus::kMissing;
    }
  }
  std::string reason;
  if (!CheckJournal(journal->bytes, &reason)) {
    UnmapJournalFile(journal);
    *error = "the journal " + DescribePath(journalPath) + " is damaged: " + reason;
    return JournalStatus::kDamaged;
  }
  return JournalStatus::kMapped;
}

NodeFileStatus ReadNodeText(const std::filesystem::path &path, Node *node, std::string *error) {
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(path, code);
  if (status.type() == std::filesystem::file_type::not_found) return NodeFileStatus::kMissing;
  const std::string where = "the node file " + DescribePath(path);
  if (code) {
    *error = "cannot read " + where + ": " + code.message();
    return NodeFileStatus::kUnreadable;
  }
  if (status.type() != std::filesystem::file_type::regular) {
    *error = "cannot read " + where + ": not a regular file";
    return NodeFileStatus::kUnreadable;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, code);
  if (code || size > kNodeFileSizeLimit) {
    *error = "cannot read " + where + (code ? ": " + code.message() : ": too large");
    return NodeFileStatus::kUnreadable;
  }
  std::ifstream file(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The lock keeps writers out, so reading fewer bytes than the size said, or
  // finding more, means the file was changed behind the lock.
  if (!file || file.gcount() != static_cast<std::streamsize>(size) || file.peek() != EOF) {
    *error = "cannot read " + where;
    return NodeFileStatus::kUnreadable;
  }
  std::string parseError;
  if (!ParseNodeText(text, node, &parseError)) {
    *error = where + " is damaged: " + parseError;
    return NodeFileStatus::kUnreadable;
  }
  return NodeFileStatus::kRead;
}

NodeFileStatus ReadNodeFile(const std::filesystem::path &path, Node *node, std::string *error) {
  const NodeFileStatus status = ReadNodeText(path, node, error);
  if (status != NodeFileStatus::kRead) return status;
  JournalMap journal;
  switch (OpenJournal(path, false, &journal, error)) {
    case JournalStatus::kMissing:
      return NodeFileStatus::kRead;
    case JournalStatus::kDamaged:
    case JournalStatus::kFailed:
      return NodeFileStatus::kUnreadable;
    case JournalStatus::kMapped:
      break;
  }
  node->calls = GetJournalCalls(journal.bytes);
  node->startCalls = GetJournalStartCalls(journal.bytes);
  std::string reason;
  const bool logRead = ReadJournalLog(journal.bytes, &node->log, &reason);
  UnmapJournalFile(&journal);
  if (!logRead) {
    *error = "the journal " + DescribePath(JournalPathOf(path)) + " is damaged: " + reason;
    return NodeFileStatus::kUnreadable;
  }
  return NodeFileStatus::kRead;
}

bool WriteNodeText(const std::filesystem::path &path, const Node &node, std::string *error) {
  // A new file under a name that no other user can foresee: in a shared
  // folder a planted file or link at a foreseeable name would otherwise be
  // written through. Made for each write, so that nothing it opens stays
  // open in the process.
  std::random_device entropy;
  const std::string text = FormatNodeText(node);
  std::filesystem::path temporary;
  bool exists = true;
  for (int attempt = 0; exists && attempt < 16; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x", entropy(), entropy());
    temporary = path;
    temporary += ".tmp." + std::to_string(GetProcessNumber()) + suffix;
    if (!WriteNewFile(temporary, text, &exists, error) && !exists) return false;
  }
  if (exists) {
    *error = "cannot write " + DescribePath(temporary) + ": the name is taken";
    return false;
  }
  if (!ReplaceNodeFile(temporary, path, error)) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return false;
  }
  return true;
}

bool WriteNodeFile(const std::filesystem::path &path, const Node &node, unsigned char *journal,
                   std::string *error) {
  // Counted first: if the replacement then fails, other processes merely read
  // an unchanged node file again, while the other order could leave them
  // answering from a node that is no longer there.
  CountNodeChange(journal);
  return WriteNodeText(path, node, error);
}

std::string DescribePath(const std::filesystem::path &path) {
  // Only control characters are escaped, so that a Windows path keeps its
  // backslashes and a message stays on one line.
  std::string text;
  for (const char8_t c : path.u8string()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      text += EscapeBytes(&byte, 1);
    } else {
      text += static_cast<char>(byte);
    }
  }
  return text;
}

}  // namespace vantrel
