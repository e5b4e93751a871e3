#include "node_verbs.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/byte_order.h"
#include "node/verb_records.h"
#include "node_file.h"
#include "node_journal.h"

namespace vantrel {

namespace {

struct ReturnCodes {
  std::uint16_t primary = kPrimaryOk;
  std::uint32_t secondary = 0;
};

void WriteReturnCodes(unsigned char *record, ReturnCodes codes) {
  PutU16(record + kOffsetPrimaryRc, codes.primary);
  PutU32(record + kOffsetSecondaryRc, codes.secondary);
}

void WriteEntry(const Station &station, unsigned char *entry) {
  PutU16(entry, static_cast<std::uint16_t>(kEntryLength));
  std::copy(station.name.begin(), station.name.end(), entry + kEntryOffsetName);
  entry[kEntryOffsetState] = station.state;
  entry[kEntryOffsetPreferred] = station.preferred;
}

ReturnCodes AnswerQuery(const Node &node, const StationIndex &index, std::int64_t now,
                        unsigned char *record) {
  const std::uint8_t options = record[kOffsetListOptions];
  if (options != kListFromFirst && options != kListAfterStartName)
    return {kPrimaryBadRecord, kSecondaryBadVerb};
  const std::uint16_t totalEntries =
      static_cast<std::uint16_t>(std::min<std::size_t>(node.stations.size(), 0xFFFF));
  const std::uint32_t bufferSize = GetU32(record + kOffsetBufferSize);
  if (bufferSize == 0) {
    PutU32(record + kOffsetTotalSize, node.stations.empty() ? 0 : kEntryLength);
    PutU16(record + kOffsetTotalEntries, totalEntries);
    return {};
  }
  if (bufferSize < kEntryLength) return {kPrimaryBadRecord, kSecondaryBufferTooSmall};
  unsigned char *buffer = LoadBufferAddress(record);
  if (buffer == nullptr) return {kPrimaryBadRecord, kSecondaryNoBuffer};

  std::size_t next = 0;
  if (options == kListAfterStartName) {
    StationName startName;
    std::copy_n(record + kOffsetStartName, startName.size(), startName.begin());
    const std::size_t at = LookUpStation(index, startName);
    if (at == kNoStation) return {kPrimaryBadRecord, kSecondaryUnknownStartName};
    next = at + 1;
  }
  PutU16(record + kOffsetTotalEntries, totalEntries);
  // After the last station the answer is a success without an entry. Only
  // the station reported is brought to the present: the others may lag
  // behind in memory, since evolving a station later gives the same answer.
  if (next < node.stations.size()) WriteEntry(EvolveStation(node.stations[next], now), buffer);
  return {};
}

ReturnCodes StartStation(Node *node, const StationIndex &index, std::int64_t now,
                         const unsigned char *record, bool *changed) {
  StationName name;
  std::copy_n(record + kOffsetStationName, name.size(), name.begin());
  const std::size_t at = LookUpStation(index, name);
  if (at == kNoStation) return {kPrimaryBadRecord, kSecondaryUnknownStation};
  Station &station = node->stations[at];
  station = EvolveStation(station, now);
  const bool down = station.state != kStationActive && station.state != kStationPendingActivation;
  if (station.reachable && down) {
    station.state = kStationPendingActivation;
    station.changedAt = now;
    // A delay of 0 makes the station active at once.
    station = EvolveStation(station, now);
    *changed = true;
  }
  return {};
}

// Answers the verb call that has `numbers`, finding stations through
// `index`; sets `changed` when the node itself changed (a station started, a
// fault used up) and must be written.
ReturnCodes AnswerCall(Node *node, const StationIndex &index, std::int64_t now,
                       const CallNumbers &numbers, unsigned char *record, bool *changed) {
  const bool query = GetU16(record + kOffsetOperationCode) == kQueryLinkStations;
  ReturnCodes codes;
  // A fault set for this call replaces the answer whatever state the node is
  // in; faults for calls already past can never fire, so they go as well.
  const auto fault = std::find_if(node->faults.begin(), node->faults.end(), [&](const Fault &f) {
    return IsForCall(f.verb, f.call, numbers, false);
  });
  if (fault != node->faults.end()) {
    codes = {fault->primary, fault->secondary};
  } else if (!node->running) {
    codes = {kPrimaryNotRunning, 0};
  } else if (query) {
    codes = AnswerQuery(*node, index, now, record);
  } else {
    codes = StartStation(node, index, now, record, changed);
  }
  if (std::erase_if(node->faults,
                    [&](const Fault &f) { return IsForCall(f.verb, f.call, numbers, true); }) > 0)
    *changed = true;
  return codes;
}

// Passes on to the next call the hangs set for the number that a call which
// has hung is answered as: it began before they were set, and a hang is
// for a call that begins after it.
void PassHangsOn(Node *node, const CallNumbers &numbers, bool *changed) {
  for (Hang &hang : node->hangs) {
    if (!IsForCall(hang.verb, hang.call, numbers, false)) continue;
    ++hang.call;
    *changed = true;
  }
}

// Takes the hang set for the call that has `numbers`, if any, with those for
// calls already past; the seconds that the call is to wait, 0 when none.
std::uint32_t TakeHang(Node *node, const CallNumbers &numbers, bool *changed) {
  std::uint32_t seconds = 0;
  for (const Hang &hang : node->hangs)
    if (IsForCall(hang.verb, hang.call, numbers, false)) seconds = hang.seconds;
  if (std::erase_if(node->hangs,
                    [&](const Hang &h) { return IsForCall(h.verb, h.call, numbers, true); }) > 0)
    *changed = true;
  return seconds;
}

bool IsQuery(const unsigned char *record) {
  return GetU16(record + kOffsetOperationCode) == kQueryLinkStations;
}

std::string FormatCallLine(std::int64_t now, const unsigned char *record, ReturnCodes codes) {
  const bool query = GetU16(record + kOffsetOperationCode) == kQueryLinkStations;
  return FormatLogLine(now, query ? "QueryLinkStations" : "StartLinkStation",
                       record + (query ? kOffsetStartName : kOffsetStationName), codes.primary);
}

// What this process keeps between verb calls.
struct NodeCache {
  std::filesystem::path path;      // the node path as configured
  std::filesystem::path realPath;  // the node file it names, which the rest belongs to
  NodeLock lock;                   // its lock file, open
  JournalMap journal;              // its journal, mapped
  bool loaded = false;             // node and index are the node file as stamp and changes say
  NodeFileStamp stamp;
  std::uint64_t changes = 0;
  Node node;
  StationIndex index;
};

NodeCache g_cache;
std::mutex g_cacheMutex;
// Set in the child of a fork: the lock file description is shared with the
// parent, so the child must open its own before it locks.
volatile bool g_cacheInherited = false;

void MarkCacheInherited() {
  g_cacheInherited = true;
}

void DropCache() {
  UnmapJournalFile(&g_cache.journal);
  CloseLockFile(&g_cache.lock);
  g_cache = NodeCache{};
}

enum class LockedOutcome {
  kKeep,       // answered; keep what is held
  kForget,     // answered; drop what is held once the lock is given up
  kStartOver,  // not answered: the files were replaced behind this process's back
  kHang,       // not answered: a hang was taken, the call waits and comes again
};

// One verb call with the lock held; the record has passed CheckVerbRecord.
// For a hang, `hangSeconds` is set and nothing is counted. A call that has
// `hung` already takes no hang again.
LockedOutcome RunLockedVerb(const std::filesystem::path &path, unsigned char *record, bool hung,
                            std::uint32_t *hangSeconds) {
  std::string error;
  NodeFileStamp stamp;
  if (!ReadNodeFileStamp(path, &stamp)) {
    WriteReturnCodes(record, {kPrimaryNodeFileFault, kSecondaryNodeFileUnreadable});
    return LockedOutcome::kForget;
  }
  if (!stamp.exists) {
    WriteReturnCodes(record, {kPrimaryNotRunning, 0});
    return LockedOutcome::kForget;
  }
  if (g_cache.journal.bytes == nullptr) {
    const JournalStatus status = OpenJournal(path, true, &g_cache.journal, &error);
    if (status != JournalStatus::kMapped) {
      WriteReturnCodes(record, {kPrimaryNodeFileFault, status == JournalStatus::kDamaged
                                                           ? kSecondaryNodeFileUnreadable
                                                           : kSecondaryNodeFileUnwritable});
      return LockedOutcome::kForget;
    }
  } else if (!IsJournalWhole(g_cache.journal)) {
    // Cut short behind the lock (emptied by hand): a journal that is not
    // whole is damaged, and its mapping must not be touched.
    WriteReturnCodes(record, {kPrimaryNodeFileFault, kSecondaryNodeFileUnreadable});
    return LockedOutcome::kForget;
  }
  const std::uint64_t changes = GetJournalChanges(g_cache.journal.bytes);
  if (!g_cache.loaded || changes != g_cache.changes || !(stamp == g_cache.stamp)) {
    // Another node file without a write counted in this journal: it was
    // edited by hand, or the folder was made anew, and the lock file and
    // journal held here may be stale as well.
    if (g_cache.loaded && changes == g_cache.changes) return LockedOutcome::kStartOver;
    g_cache.loaded = false;
    switch (ReadNodeText(path, &g_cache.node, &error)) {
      case NodeFileStatus::kMissing:
        WriteReturnCodes(record, {kPrimaryNotRunning, 0});
        return LockedOutcome::kForget;
      case NodeFileStatus::kUnreadable:
        WriteReturnCodes(record, {kPrimaryNodeFileFault, kSecondaryNodeFileUnreadable});
        return LockedOutcome::kForget;
      case NodeFileStatus::kRead:
        break;
    }
    g_cache.index = IndexStations(g_cache.node);
    g_cache.stamp = stamp;
    g_cache.changes = changes;
    g_cache.loaded = true;
  }

  const std::int64_t now = g_readClock();
  const bool query = IsQuery(record);
  const CallNumbers numbers = NextCallNumbers(GetJournalCalls(g_cache.journal.bytes),
                                              GetJournalStartCalls(g_cache.journal.bytes), query);
  bool changed = false;
  // A hung call is neither answered nor counted yet: it comes again once it
  // has waited, and is counted then, among whatever calls came meanwhile.
  if (hung)
    PassHangsOn(&g_cache.node, numbers, &changed);
  else
    *hangSeconds = TakeHang(&g_cache.node, numbers, &changed);
  if (*hangSeconds > 0) {
    if (!WriteNodeFile(path, g_cache.node, g_cache.journal.bytes, &error)) {
      WriteReturnCodes(record, {kPrimaryNodeFileFault, kSecondaryNodeFileUnwritable});
      return LockedOutcome::kForget;
    }
    return LockedOutcome::kHang;
  }
  const ReturnCodes codes =
      AnswerCall(&g_cache.node, g_cache.index, now, numbers, record, &changed);
  if (changed) {
    // A failed write counts no call: the node stays as it was on disk.
    if (!WriteNodeFile(path, g_cache.node, g_cache.journal.bytes, &error)) {
      WriteReturnCodes(record, {kPrimaryNodeFileFault, kSecondaryNodeFileUnwritable});
      return LockedOutcome::kForget;
    }
    // What this process wrote is what it holds.
    g_cache.changes = GetJournalChanges(g_cache.journal.bytes);
    if (!ReadNodeFileStamp(path, &g_cache.stamp)) g_cache.loaded = false;
  }
  WriteReturnCodes(record, codes);
  AppendJournalCall(g_cache.journal.bytes, FormatCallLine(now, record, codes), !query);
  return LockedOutcome::kKeep;
}

}  // namespace

bool CheckVerbRecord(unsigned char *record, std::uint32_t length) {
  const std::uint16_t operation = GetU16(record + kOffsetOperationCode);
  const bool known = (operation == kQueryLinkStations && length == kQueryRecordLength) ||
                     (operation == kStartLinkStation && length == kStartRecordLength);
  if (!known) WriteReturnCodes(record, {kPrimaryBadRecord, kSecondaryBadVerb});
  return known;
}

bool RunNodeVerb(Node *node, std::int64_t now, unsigned char *record, std::uint32_t length) {
  if (record == nullptr || length < kVerbHeaderLength || !CheckVerbRecord(record, length))
    return false;
  const bool query = IsQuery(record);
  const CallNumbers numbers = NextCallNumbers(node->calls, node->startCalls, query);
  ++node->calls;
  if (!query) ++node->startCalls;
  EvolveNode(node, now);
  bool changed = false;
  // In memory there is no lock to give up and no other process to go on: a
  // hang is used up, and the call is answered at once.
  TakeHang(node, numbers, &changed);
  const ReturnCodes codes = AnswerCall(node, IndexStations(*node), now, numbers, record, &changed);
  WriteReturnCodes(record, codes);
  AppendLogLine(node, FormatCallLine(now, record, codes));
  return true;
}

std::string FormatLogLine(std::int64_t now, const char *verb, const unsigned char *name,
                          std::uint16_t primary) {
  const bool blank = std::all_of(name, name + 8, [](unsigned char byte) { return byte == 0; });
  char code[8];
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(primary));
  return std::to_string(now) + " " + verb + " \"" + (blank ? std::string() : EscapeBytes(name, 8)) +
         "\" " + code;
}

namespace {

// One turn of RunVerbOnNodeFile with the process's node held; the seconds the
// call is to wait before it comes again when a hang was taken, else 0. A
// call that has `hung` comes again and takes no hang.
std::uint32_t RunVerbOnce(unsigned char *record, bool hung) {
  const std::lock_guard<std::mutex> guard(g_cacheMutex);
  static const bool forkWatched = (WhenForked(MarkCacheInherited), true);
  static_cast<void>(forkWatched);
  if (g_cacheInherited) {
    // The parent may hold the lock through the shared description: this
    // child neither holds nor may release it.
    g_cache.lock.held = false;
    DropCache();
    g_cacheInherited = false;
  }
  std::filesystem::path path;
  std::string error;
  // Without a node file, or a place for one, the node software is not running.
  if (!FindNodePath(&path, &error)) {
    DropCache();
    WriteReturnCodes(record, {kPrimaryNotRunning, 0});
    return 0;
  }
  if (path != g_cache.path) DropCache();
  // A second turn only after the files were found replaced, with nothing held.
  for (int turn = 0; turn < 2; ++turn) {
    if (g_cache.lock.handle == -1) {
      // A node path that is a link is resolved once, when the files are
      // opened: the lock and journal belong to the file that it names.
      std::filesystem::path realPath;
      if (!ResolveNodePath(path, &realPath, &error)) {
        WriteReturnCodes(record, {kPrimaryNodeFileFault, kSecondaryNodeFileUnreadable});
        return 0;
      }
      // Nothing is made, not even the lock file, while there is no node file.
      if (!NodeFileExists(realPath)) {
        WriteReturnCodes(record, {kPrimaryNotRunning, 0});
        return 0;
      }
      if (!OpenLockFile(realPath, &g_cache.lock, &error)) {
        WriteReturnCodes(record, {kPrimaryNodeFileFault, kSecondaryNodeFileUnwritable});
        return 0;
      }
      g_cache.path = path;
      g_cache.realPath = realPath;
    }
    if (!TakeNodeLock(&g_cache.lock, &error)) {
      DropCache();
      WriteReturnCodes(record, {kPrimaryNodeFileFault, kSecondaryNodeFileUnwritable});
      return 0;
    }
    std::uint32_t hangSeconds = 0;
    const LockedOutcome outcome = RunLockedVerb(g_cache.realPath, record, hung, &hangSeconds);
    ReleaseNodeLock(&g_cache.lock);
    if (outcome == LockedOutcome::kHang) return hangSeconds;
    if (outcome == LockedOutcome::kKeep) return 0;
    DropCache();
    if (outcome == LockedOutcome::kForget) return 0;
  }
  return 0;
}

}  // namespace

void RunVerbOnNodeFile(unsigned char *record, std::uint32_t length) {
  if (record == nullptr || length < kVerbHeaderLength) return;
  // A record the node refuses never touches the node file.
  if (!CheckVerbRecord(record, length)) return;
  // A hung call waits with neither the node lock nor this process's node
  // held, so that the control tool, other processes and other calls go on.
  // It takes one hang at most: a hang set while it waits is for a later call.
  const std::uint32_t wait = RunVerbOnce(record, false);
  if (wait == 0) return;
  PauseSeconds(wait);
  RunVerbOnce(record, true);
}

void ForgetNodeFile() {
  const std::lock_guard<std::mutex> guard(g_cacheMutex);
  DropCache();
}

}  // namespace vantrel

extern "C" void VANTREL_API WinVTL(unsigned char *record, std::uint32_t length) {
  vantrel::RunVerbOnNodeFile(record, length);
}
