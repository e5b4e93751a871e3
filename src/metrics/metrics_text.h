// The metrics file's text: the Prometheus text exposition format (0.0.4)
// that monitoring systems' textfile collectors read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A watched link's state as the node reported it at the check: a LinkState
// (0 to 3), or this for a name the node no longer lists.
constexpr std::uint8_t kLinkNotListed = 4;

// One watched link as the file shows it.
struct LinkMetrics {
  const char *name;      // 8 bytes, padded on the right with blanks
  std::uint8_t state;    // a LinkState, or kLinkNotListed
  std::uint64_t losses;  // outages reported: once each, however often the line was printed
  std::uint64_t restartRequests;
  std::int64_t lastChangeSeconds;     // last reported lost or reconnected; start time before
  std::uint64_t refusedRestarts = 0;  // starts the node refused the restarter
  // Ordered mode: its place in the order, from 1; 0 for a name that is not
  // in the order (the node did not define it at the start).
  std::int32_t position = 0;
  std::int64_t lastLossSeconds = 0;  // when its last outage began; 0 before the first
};

// Whether the node answered TETHRA's last query.
enum class NodeAnswer { kNotAskedYet, kAnswered, kNotAnswered };

// What one write of the file shows.
struct MetricsSnapshot {
  const char *version = "";
  bool orderedMode = false;
  std::int64_t startSeconds = 0;
  std::int64_t checkMilliseconds = 0;  // when the check that writes the file was made
  std::uint64_t checks = 0;
  std::int32_t checkInterval = 0;
  NodeAnswer node = NodeAnswer::kNotAskedYet;
  std::int64_t queryMilliseconds = 0;  // how long the last query took
  const LinkMetrics *links = nullptr;  // each name once; none before selection
  std::size_t linkCount = 0;
  std::int32_t currentLink = -1;  // ordered mode: the index in `links` of the link kept now
};

// Replaces `text` with the file's contents for `snapshot`: every family with
// its # HELP and # TYPE lines, "\n" line ends. Keeps the string's room, so
// that writes after the first allocate nothing.
void FormatMetrics(const MetricsSnapshot &snapshot, std::string *text);

// Appends the label value of an 8-byte link name: its padding blanks
// dropped, backslash, double quote and line feed escaped as the format
// says, and every other byte made a character of its own so that the value
// is valid UTF-8 and two names never share a value: the other control bytes
// as the Unicode control pictures (U+2400 on), bytes from 0x80 as the
// Latin-1 characters of the same number. A name of blanks alone, which
// would be an empty value (no label at all to Prometheus), is the control
// picture of a blank, U+2420.
void AppendLinkLabelValue(const char *name, std::string *text);
