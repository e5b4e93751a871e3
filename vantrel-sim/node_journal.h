// The journal beside the node file: the count of verb calls, the log of the
// last ones and the count of node file writes, in a file of fixed size that
// every process maps and changes in place under the node lock, so that a verb
// call costs the same whatever the number of stations.
//
// Layout, integers little-endian:
//
//   0    32 bytes  "vantrel-sim journal 1\n", then zero bytes
//   32   u64       calls: verb calls counted so far
//   40   u64       cleared: the log shows only the calls after this one
//   48   u64       changes: node file writes so far
//   56   u64       starts: StartLinkStation calls among the calls (zero in
//                  journals of earlier versions, which counted none)
//   64   kJournalSlots slots of 128 bytes; call c is in slot c % kJournalSlots:
//        +0 u64 the call's number, +8 u16 length of its log line, +10 the line
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

// Slots of the log: one more than the lines the log shows, so that the slot
// of the call being recorded is never one that is shown.
constexpr std::size_t kJournalSlots = 1001;

// Bytes of one slot.
constexpr std::size_t kJournalSlotLength = 128;

// Bytes of the header before the first slot.
constexpr std::size_t kJournalHeaderLength = 64;

// Bytes of the whole journal file.
constexpr std::size_t kJournalSize = kJournalHeaderLength + kJournalSlots * kJournalSlotLength;

// Writes an empty journal into `bytes` (kJournalSize of them): no calls, no
// log, and `changes` node file writes.
void FormatJournal(unsigned char *bytes, std::uint64_t changes);

// Tells whether the header is all zero bytes: a journal file just made and
// not yet formatted.
bool IsBlankJournal(const unsigned char *bytes);

// Checks the header of a journal; false with the reason in `error` when it is
// not a journal of this version or its counts contradict each other.
bool CheckJournal(const unsigned char *bytes, std::string *error);

// The number of verb calls counted so far.
std::uint64_t GetJournalCalls(const unsigned char *bytes);

// The number of StartLinkStation calls among the calls counted so far.
std::uint64_t GetJournalStartCalls(const unsigned char *bytes);

// The number of node file writes so far; a process that holds the node in
// memory reads the node file again when this has moved.
std::uint64_t GetJournalChanges(const unsigned char *bytes);

// Counts one node file write; called before the node file is replaced.
void CountNodeChange(unsigned char *bytes);

// Counts the next verb call, a StartLinkStation when `start` is set, and logs
// its line, which IsLogText accepts. The line goes into its slot first and the
// count of calls is raised last, in one store, so that a process that dies in
// between leaves the journal as it was (but for the count of starts).
void AppendJournalCall(unsigned char *bytes, const std::string &line, bool start = false);

// Reads the log lines shown: those of the last kLogLineLimit calls after the
// last clearing, oldest first; false with the reason in `error` when a slot
// does not hold the call that it should.
bool ReadJournalLog(const unsigned char *bytes, std::vector<std::string> *log, std::string *error);

// Empties the log shown; the calls stay counted.
void ClearJournalLog(unsigned char *bytes);

// Empties the log shown up to and including call `call`, which a reader has
// shown; later calls stay. Does nothing for a call not yet counted (the
// journal was set back since) or already cleared.
void ClearJournalLogThrough(unsigned char *bytes, std::uint64_t call);

// Sets the calls (and starts) back to none and empties the log, keeping the count of node
// file writes, for a node made afresh.
void ResetJournalCalls(unsigned char *bytes);

}  // namespace vantrel
