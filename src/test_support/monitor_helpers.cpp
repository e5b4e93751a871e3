/*
 * Builds what the link monitor's tests feed in and the results they compare against. MakeLinkList
 * and AddWatched prepare link records and watched entries. ExpectedEvents turns a list of events
 * into the text, beeps, requests and command variables they should cause, while DecodeRequests
 * reads the bytes really sent into the same pair form, so that ExpectSameEvents can compare both
 * sides field by field. Printed lines and requests carry the padded name; TETHRA_LINK carries the
 * name as the test gave it.
 */
#include "test_support/monitor_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/byte_order.h"
#include "common/link_name.h"
#include "monitor/watched_links.h"
#include "node/verb_records.h"
#include "test_support/fake_node.h"
#include "test_support/time_zone.h"

namespace {

constexpr std::size_t kRequestLength = 12;  // 8 name bytes, 4 time stamp bytes
constexpr unsigned kBeepMilliseconds = 300;

}  // namespace

LinkList MakeLinkList(const std::vector<TestLink> &links) {
  // No links means a null list, so NewLinkList is not asked for zero records.
  if (links.empty()) return LinkList(nullptr);
  // One allocation, as QueryLinks makes it: the first link given at the head.
  LinkRecord *const head = NewLinkList(static_cast<std::uint32_t>(links.size()));
  LinkRecord *record = head;
  // The walk relies on NewLinkList having chained one record for each link. `head` stays put,
  // because the returned owner must free the list from its start.
  for (const TestLink &link : links) {
    const std::string name = PaddedName(link.name);
    // Copies a fixed count without a terminator, so PaddedName must supply at least
    // kLinkNameLength bytes.
    std::memcpy(record->name, name.data(), kLinkNameLength);
    record->state = static_cast<std::uint8_t>(link.state);
    record->preferred = static_cast<std::uint8_t>(link.preferred);
    record = record->next;
  }
  return LinkList(head);
}

std::uint8_t StationCode(int linkState) {
  switch (linkState) {
    case kLinkActive:
      return kStationActive;
    case kLinkPendingActivation:
      return kStationPendingActivation;
    case kLinkPendingDeactivation:
      return kStationPendingDeactivation;
    default:
      return 0;  // any other code is inactive
  }
}

std::vector<SentRequest> DecodeRequests(const std::vector<unsigned char> &bytes, std::size_t from) {
  std::vector<SentRequest> requests;
  // `from` must not lie past the end, or the unsigned subtraction wraps. A failure here does not
  // stop the function: 30 bytes from offset 0 leave 6 over, which is reported, and the loop still
  // returns the two whole requests.
  EXPECT_EQ((bytes.size() - from) % kRequestLength, 0u) << "a restart request is cut short";
  for (std::size_t at = from; at + kRequestLength <= bytes.size(); at += kRequestLength) {
    const std::string name(reinterpret_cast<const char *>(&bytes[at]), kLinkNameLength);
    requests.emplace_back(name, GetI32(&bytes[at + kLinkNameLength]));
  }
  return requests;
}

std::string ExpectedTimeStamp(std::int64_t seconds) {
  const std::tm parts = UniversalTimeParts(seconds);
  char text[32];
  // In the C locale, 0 seconds gives "Thu Jan 01 00:00:00 1970" and a newline: 25 characters and
  // the terminator, which fit in `text`.
  std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y\n", &parts);
  return text;
}

std::vector<std::string> EventVariables(const std::string &event, const std::string &link,
                                        std::int64_t now, const std::string &text) {
  const std::tm parts = UniversalTimeParts(now);
  char when[40];
  // The offset can be fixed text because `parts` is universal time; 0 seconds gives
  // 1970-01-01T00:00:00+00:00.
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
  // The order matters, since ExpectSameEvents compares these vectors element by element.
  return {"TETHRA_EVENT=" + event, "TETHRA_LINK=" + link, std::string("TETHRA_TIME=") + when,
          "TETHRA_TEXT=" + text, "TETHRA_PID=4242"};
}

int AddWatched(const std::string &name, int lastState) {
  // Read before the append, which raises the count; the new entry is expected at the old count.
  const int index = g_watchedCount;
  EXPECT_TRUE(AppendWatchedName(PaddedName(name).c_str()));
  g_watched[index].lastState = lastState;
  return index;
}

CheckEvents ExpectedEvents(const std::vector<Event> &events, std::int64_t now, bool beepOn) {
  // `status` keeps its default of -1, so the comparison also demands that the work returned
  // instead of exiting.
  CheckEvents expected;
  for (const Event &event : events) {
    const std::string name = PaddedName(event.name);
    const std::string stamp = ExpectedTimeStamp(now);
    // The printed line has the stamp's own newline and one more after it; the command's text has
    // neither, so the stamp's last character is cut off here.
    const std::string stampText = stamp.substr(0, stamp.size() - 1);
    switch (event.kind) {
      case Event::kLost:
        expected.out += "- Lost link " + name + " at " + stamp + "\n";
        if (beepOn) expected.beeps.emplace_back(500, kBeepMilliseconds);
        expected.commands.push_back(
            EventVariables("lost", event.name, now, "- Lost link " + name + " at " + stampText));
        break;
      case Event::kReconnected:
        expected.out += "- Reconnected link " + name + " at " + stamp + "\n";
        if (beepOn) expected.beeps.emplace_back(2500, kBeepMilliseconds);
        expected.commands.push_back(EventVariables(
            "reconnected", event.name, now, "- Reconnected link " + name + " at " + stampText));
        break;
      case Event::kRequest:
        expected.out += "Attempting to restart link " + name + "\n";
        // Padded name and plain seconds, the same form that DecodeRequests produces.
        expected.requests.emplace_back(name, now);
        expected.commands.push_back(
            EventVariables("restart", event.name, now, "Attempting to restart link " + name));
        break;
      case Event::kGivingUp:
        expected.out += "Giving up on link " + name + "\n";
        expected.commands.push_back(
            EventVariables("give-up", event.name, now, "Giving up on link " + name));
        break;
      case Event::kNowUsing:
        expected.out += "Now using link " + name + "\n";
        expected.commands.push_back(
            EventVariables("now-using", event.name, now, "Now using link " + name));
        break;
      // This case and the two after it expect a printed line only, with no beep, request or event
      // command.
      case Event::kIsActive:
        expected.out += "Link " + name + " is active\n";
        break;
      case Event::kIsInactive:
        expected.out += "Link " + name + " is inactive\n";
        break;
      case Event::kBug:
        expected.out += "TETHRA has a bug, please report bug 0001\n";
        break;
    }
  }
  return expected;
}

void ExpectSameEvents(const CheckEvents &actual, const CheckEvents &expected) {
  // EXPECT rather than ASSERT, so one run reports each field that differs.
  EXPECT_EQ(actual.out, expected.out);
  EXPECT_EQ(actual.beeps, expected.beeps);
  EXPECT_EQ(actual.requests, expected.requests);
  EXPECT_EQ(actual.status, expected.status);
  EXPECT_EQ(actual.commands, expected.commands);
}
