// The verbs that the simulated node answers, QueryLinkStations and
// StartLinkStation, carried out on a node held in memory; WinVTL, the entry
// point that the simulated node's library exports, runs them on the node file
// and its journal.
#pragma once

#include <cstdint>
#include <string>

#include "node_store.h"

namespace vantrel {

// Primary return code for a verb record the node refuses.
constexpr std::uint16_t kPrimaryBadRecord = 0x0001;
// Secondary codes with kPrimaryBadRecord.
constexpr std::uint32_t kSecondaryBadVerb = 0x00000001;  // operation code, length or list options
constexpr std::uint32_t kSecondaryBufferTooSmall = 0x00000002;    // below one entry, 412 bytes
constexpr std::uint32_t kSecondaryUnknownStartName = 0x00000003;  // query start name not defined
constexpr std::uint32_t kSecondaryUnknownStation = 0x00000004;    // start of an undefined station
constexpr std::uint32_t kSecondaryNoBuffer = 0x00000005;  // a buffer size but a null buffer address

// Primary return code when the node file cannot be used.
constexpr std::uint16_t kPrimaryNodeFileFault = 0x0FFF;
// Secondary codes with kPrimaryNodeFileFault.
constexpr std::uint32_t kSecondaryNodeFileUnreadable = 0x00000001;  // damaged or unreadable
constexpr std::uint32_t kSecondaryNodeFileUnwritable = 0x00000002;  // lock or write failed

// Checks that the record is a verb the node knows, of that verb's length; if
// not, writes primary 0x0001 and secondary 1 and returns false. Needs at least
// the 12 bytes of the verb header.
bool CheckVerbRecord(unsigned char *record, std::uint32_t length);

// Carries out one verb record on the node at calendar second `now`, as
// WinVTL does once the node file is read; returns false, with the node
// untouched, when the record is null, shorter than 12 bytes or refused by
// CheckVerbRecord.
bool RunNodeVerb(Node *node, std::int64_t now, unsigned char *record, std::uint32_t length);

// Carries out one verb record on the node file under the node lock: what
// WinVTL does. A missing node file answers 0x04F0 and writes nothing. The
// process keeps the lock file open, the journal mapped and the node with its
// station index in memory between calls, and reads the node file again only
// when it has changed, so that a call costs the same whatever the number of
// stations; the journal takes the call and its log line, and the node file is
// replaced only when the call changes a station or uses up a fault.
void RunVerbOnNodeFile(unsigned char *record, std::uint32_t length);

// Closes the lock file and the journal that this process keeps open between
// verb calls and forgets the node it holds; the next call opens and reads
// them again.
void ForgetNodeFile();

// Formats one log line: `SECONDS VERB "NAME" RC`, the name empty when all
// its 8 bytes are zero.
std::string FormatLogLine(std::int64_t now, const char *verb, const unsigned char *name,
                          std::uint16_t primary);

}  // namespace vantrel

// The entry point has the calling convention of the node's own library, the
// platform's API convention (__stdcall on 32-bit Windows), and is what the
// library exports.
#ifdef _WIN32
#define VANTREL_EXPORT __declspec(dllexport)
#define VANTREL_API __stdcall
#else
#define VANTREL_EXPORT __attribute__((visibility("default")))
#define VANTREL_API
#endif

// Carries out one verb record on the node file: RunVerbOnNodeFile.
extern "C" VANTREL_EXPORT void VANTREL_API WinVTL(unsigned char *record, std::uint32_t length);
