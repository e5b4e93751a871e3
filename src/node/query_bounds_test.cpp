// The query's bounds against a node that asks for more than it may: the data
// buffer never grows past kMaxBufferSize, whatever total size is reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "node/link_query.h"
#include "test_support/tethra_fixture.h"

namespace {

class QueryBounds : public TethraTest {
 protected:
  // Runs one query; returns what it printed and how many records it yielded.
  std::string Query(std::size_t *records) {
    LinkRecord *list = nullptr;
    Captured run = Capture([&] { list = QueryLinks(); });
    *records = 0;
    for (const LinkRecord *record = list; record != nullptr; record = record->next) ++*records;
    FreeLinkList(list);
    return run.out;
  }
};

TEST_F(QueryBounds, TotalSizeBeyondTheBoundTakesTheBound) {
  struct Case {
    std::uint32_t reported;  // total size needed, as the node reports it
    std::uint32_t taken;     // the data buffer's size, and the size the node is told
  } cases[] = {
      {65535, 65535},      {65536, 65536},      {65537, 65536}, {1u << 20, 65536},
      {0x7FFFFFFF, 65536}, {0xFFFFFFFF, 65536}, {412, 412},  // a sound size after a huge one
  };
  g_fakeNode.stations = {{"A", 1}, {"B", 0}};
  for (const Case &c : cases) {
    g_fakeNode.entrySize = c.reported;
    g_fakeNode.calls.clear();
    std::size_t records = 0;
    EXPECT_EQ(Query(&records), "") << c.reported;
    EXPECT_EQ(records, 2u) << c.reported;
    EXPECT_EQ(CurrentBufferSize(), c.taken) << c.reported;
    ASSERT_EQ(g_fakeNode.calls.size(), 3u) << c.reported;
    EXPECT_EQ(g_fakeNode.calls[1].bufferSize, c.taken) << c.reported;
    EXPECT_EQ(g_fakeNode.calls[2].bufferSize, c.taken) << c.reported;
  }
}

TEST_F(QueryBounds, NodeThatRefusesTheBoundFailsTheQueryWithItsCodes) {
  // A node that insists on its huge buffer refuses the first-entry call; the
  // query reports its codes as for any failed call.
  g_fakeNode.stations = {{"A", 1}};
  g_fakeNode.entrySize = 0xFFFFFFFF;
  g_fakeNode.injections = {{1, 0x0001, 0x00000002}};
  std::size_t records = 0;
  EXPECT_EQ(Query(&records), "Query failed: 0001 00000002\n");
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(CurrentBufferSize(), kMaxBufferSize);
}

}  // namespace
