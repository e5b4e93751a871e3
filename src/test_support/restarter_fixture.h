// The fixture of the restarter's unit tests: restart requests queued as
// channel input, and every StartLinkStation recorded with the fake clock's
// time when it went out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "node/verb_records.h"
#include "restarter/restarter.h"
#include "test_support/tethra_fixture.h"

// Queues one restart request (8 name bytes, 4-byte stamp) as channel input.
inline void QueueRequest(const char *name, std::int64_t stamp) {
  for (int i = 0; i < 8; ++i) g_fake.input.push_back(static_cast<unsigned char>(name[i]));
  unsigned char bytes[4];
  PutU32(bytes, static_cast<std::uint32_t>(stamp));
  g_fake.input.insert(g_fake.input.end(), bytes, bytes + 4);
}

// One StartLinkStation the node received.
struct Issued {
  std::string name;
  std::int64_t at;  // the fake clock when the start went out
};

class RestarterTest : public TethraTest {
 protected:
  std::vector<Issued> issued;
  unsigned char record[kStartRecordLength];

  void SetUp() override {
    TethraTest::SetUp();
    g_fakeNode.afterCall = [this](std::size_t, unsigned char *r) {
      issued.push_back(
          {std::string(reinterpret_cast<char *>(r + kOffsetStationName), 8), g_fake.now});
    };
  }

  // Serves requests until the channel runs dry.
  void ServeAll(double wait) {
    while (ServeRestartRequest(3, wait, record)) {
    }
  }
};
