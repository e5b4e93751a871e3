// Helpers for the link monitor's unit tests: link lists built by hand, the
// restart requests read back from the channel bytes, the lines a check is
// expected to print, and a fixture that reports what one check did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/link_query.h"
#include "test_support/fake_platform.h"
#include "test_support/tethra_fixture.h"
#include "test_support/time_zone.h"

// The write end that the fake channel hands out; any number does for the fake.
constexpr int kTestWriteEnd = 4;

// One link of a hand-built list.
struct TestLink {
  std::string name;  // up to 8 bytes; padded with blanks
  int state;         // a LinkState, 0 to 3
  int preferred = 0;
};

struct LinkListDeleter {
  void operator()(LinkRecord *list) const { FreeLinkList(list); }
};
using LinkList = std::unique_ptr<LinkRecord, LinkListDeleter>;

// Builds a link list whose records come in list order as given (so the first
// of `links` is the station that a node would have reported last).
LinkList MakeLinkList(const std::vector<TestLink> &links);

// The node's station state code that QueryLinks maps to `linkState`.
std::uint8_t StationCode(int linkState);

// One restart request read back from the channel: 8 name bytes and the time
// stamp in seconds.
using SentRequest = std::pair<std::string, std::int64_t>;

// Decodes the 12-byte restart requests in `bytes` from offset `from` on; adds
// a test failure when the bytes do not end on a whole request.
std::vector<SentRequest> DecodeRequests(const std::vector<unsigned char> &bytes,
                                        std::size_t from = 0);

// The time stamp text for `seconds` in universal time, "Ddd Mmm DD hh:mm:ss
// YYYY\n", formatted here with the C library rather than by the program.
std::string ExpectedTimeStamp(std::int64_t seconds);

// Appends a watched entry for `name` with `lastState`; returns its index.
int AddWatched(const std::string &name, int lastState);

// The event command that MonitorTest sets; the fake platform only records it.
constexpr char kTestEventCommand[] = "notify-operator";

// The variables an event command gets for `event` on `link` (unpadded) when
// the clock reads `now`, local time being universal time, after TETHRA printed
// `text` (its newlines left out).
std::vector<std::string> EventVariables(const std::string &event, const std::string &link,
                                        std::int64_t now, const std::string &text);

// What a piece of work printed, beeped and sent, the variables of each event
// command it started, and how it ended.
struct CheckEvents {
  std::string out;
  int status = -1;  // -1: it returned
  std::vector<std::pair<unsigned, unsigned>> beeps;
  std::vector<SentRequest> requests;
  std::vector<std::vector<std::string>> commands;
};

// One expected event of a check; each stands for its line and, where it has
// them, its beep and its restart request.
struct Event {
  enum Kind { kLost, kReconnected, kRequest, kGivingUp, kNowUsing, kIsActive, kIsInactive, kBug };
  Kind kind;
  std::string name;
};

inline Event Lost(const std::string &name) {
  return {Event::kLost, name};
}
inline Event Reconnected(const std::string &name) {
  return {Event::kReconnected, name};
}
inline Event Request(const std::string &name) {
  return {Event::kRequest, name};
}
inline Event GivingUp(const std::string &name) {
  return {Event::kGivingUp, name};
}
inline Event NowUsing(const std::string &name) {
  return {Event::kNowUsing, name};
}
inline Event IsActive(const std::string &name) {
  return {Event::kIsActive, name};
}
inline Event IsInactive(const std::string &name) {
  return {Event::kIsInactive, name};
}
inline Event Bug() {
  return {Event::kBug, ""};
}

// What a check that has `events` should print, beep and send when the clock
// reads `now` and the beep is `beepOn`.
CheckEvents ExpectedEvents(const std::vector<Event> &events, std::int64_t now, bool beepOn = true);

// Compares output, beeps, requests and status.
void ExpectSameEvents(const CheckEvents &actual, const CheckEvents &expected);

// TethraTest with local time in UTC, the event command set, and
// Observe(work), which reports what `work` printed, beeped, sent and started.
class MonitorTest : public TethraTest {
 protected:
  void SetUp() override {
    TethraTest::SetUp();
    savedZone_ = TimeZoneVariable();
    // Local time is universal time here, so time stamps are known.
    SetTimeZoneVariable(std::string("UTC0"));
    SetEventCommand(kTestEventCommand);
  }

  void TearDown() override {
    SetTimeZoneVariable(savedZone_);
    TethraTest::TearDown();
  }

  template <typename Work>
  CheckEvents Observe(Work &&work) {
    const std::size_t beepsBefore = g_fake.beeps.size();
    const std::size_t bytesBefore = g_fake.written.size();
    const std::size_t commandsBefore = g_fake.commands.size();
    const Captured captured = Capture(std::forward<Work>(work));
    CheckEvents events;
    events.out = captured.out;
    events.status = captured.status;
    events.beeps.assign(g_fake.beeps.begin() + static_cast<std::ptrdiff_t>(beepsBefore),
                        g_fake.beeps.end());
    events.requests = DecodeRequests(g_fake.written, bytesBefore);
    for (std::size_t k = commandsBefore; k < g_fake.commands.size(); ++k) {
      EXPECT_EQ(g_fake.commands[k].command, kTestEventCommand);
      events.commands.push_back(g_fake.commands[k].variables);
    }
    return events;
  }

 private:
  std::optional<std::string> savedZone_;
};
