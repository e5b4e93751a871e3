// The simulated node's real library, loaded the way the program loads a node
// library and called through the same entry call: query records as this
// build fills them, read by the node's own code.
#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "node/link_query.h"
#include "node/node_entry.h"
#include "node/verb_records.h"
#include "platform/platform.h"
#include "test_support/tethra_fixture.h"

namespace {

#ifndef _WIN32
// Two stations: LINKA active, LINKB inactive and a preferred server.
const char kNode[] =
    "vantrel-sim node 2\n"
    "running 1\n"
    "station 4C494E4B41202020 1 0 0 never 1 1797379000\n"
    "station 4C494E4B42202020 0 1 0 never 1 1797379000\n"
    "end\n";

// The fake platform and node of TethraTest, then the real node library
// loaded over a node file of its own in a folder of its own.
class SimulatedNodeLibrary : public TethraTest {
 protected:
  void SetUp() override {
    TethraTest::SetUp();
    folder_ = std::filesystem::temp_directory_path() /
              ("tethra-node-library-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "node") << kNode;
    setenv("VANTREL_SIM_NODE", (folder_ / "node").c_str(), 1);
    setenv("TETHRA_NODE_LIBRARY", TETHRA_TEST_NODE_LIBRARY, 1);
    NodeLibraryFailure failure;
    ASSERT_TRUE(RealPlatform().LoadNodeLibrary("tethra", &g_nodeEntry, &failure))
        << failure.library << ": " << failure.reason;
  }

  void TearDown() override {
    unsetenv("TETHRA_NODE_LIBRARY");
    unsetenv("VANTREL_SIM_NODE");
    TethraTest::TearDown();
    std::filesystem::remove_all(folder_);
  }

  std::filesystem::path folder_;
};

TEST_F(SimulatedNodeLibrary, ReadsTheQueryRecordAsThisBuildFillsIt) {
  std::vector<unsigned char> buffer(kEntryLength, 0xEE);
  unsigned char record[kQueryRecordLength] = {};
  PutU16(record + kOffsetOperationCode, kQueryLinkStations);
  PutU32(record + kOffsetBufferSize, kEntryLength);
  PutU16(record + kOffsetEntriesWanted, 1);
  record[kOffsetListOptions] = kListFromFirst;
  StoreBufferAddress(record, buffer.data());
  if (sizeof(void *) == 4) {
    // A 32-bit record holds the whole address at offset 12: whatever a
    // caller leaves in the reserved bytes after it, the node reads none.
    ASSERT_EQ(GetU32(record + kOffsetBufferAddress),
              static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer.data())));
    std::memset(record + 40, 0xA5, 4);
  }
  g_nodeEntry(record, sizeof record);
  EXPECT_EQ(GetU16(record + kOffsetPrimaryRc), kPrimaryOk);
  EXPECT_EQ(GetU16(record + kOffsetTotalEntries), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()) + kEntryOffsetName, 8), "LINKA   ");
  EXPECT_EQ(buffer[kEntryOffsetState], kStationActive);
}

TEST_F(SimulatedNodeLibrary, QueryListsEveryStation) {
  LinkRecord *list = nullptr;
  Captured run = Capture([&] { list = QueryLinks(); });
  ASSERT_NE(list, nullptr) << run.out;
  // The list runs from the station reported last.
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(std::string(list->name, 8), "LINKB   ");
  EXPECT_EQ(list->preferred, 1);
  EXPECT_EQ(std::string(list->next->name, 8), "LINKA   ");
  EXPECT_EQ(list->next->state, kLinkActive);
  EXPECT_EQ(list->next->next, nullptr);
  FreeLinkList(list);
}
#else
TEST(SimulatedNodeLibrary, ReadsTheQueryRecordAsThisBuildFillsIt) {
  GTEST_SKIP() << "the Windows build loads vantrel-node.dll in its end-to-end tests";
}
#endif

}  // namespace
