#include "node/verb_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "node/link_query.h"
#include "restarter/restarter.h"
#include "test_support/tethra_fixture.h"

namespace {

// The record with its buffer address fields zeroed, since the address is
// wherever the heap put the buffer.
std::vector<unsigned char> WithoutAddress(std::vector<unsigned char> record) {
  std::memset(record.data() + kOffsetBufferAddress, 0, 4);
  std::memset(record.data() + kOffsetBufferAddressHigh, 0, 4);
  return record;
}

class VerbRecords : public TethraTest {};

TEST_F(VerbRecords, QueryCallsSendTheirFieldsByteForByte) {
  g_fakeNode.stations = {{"LINKA", 1}, {"LINKB", 0}};
  LinkRecord *list = nullptr;
  Captured run = Capture([&] { list = QueryLinks(); });
  ASSERT_NE(list, nullptr);
  FreeLinkList(list);
  ASSERT_EQ(g_fakeNode.calls.size(), 3u);

  const std::vector<unsigned char> sizeAsking = {
      0x0B, 0x21,                                // operation code == 0x210B
      0x00, 0x00,                                // reserved
      0x00, 0x00,                                // primary return code
      0x00, 0x00,                                // reserved
      0x00, 0x00, 0x00, 0x00,                    // secondary return code
      0x00, 0x00, 0x00, 0x00,                    // buffer address (blanked here)
      0x00, 0x00, 0x00, 0x00,                    // buffer size == 0: asks for the size
      0x00, 0x00, 0x00, 0x00,                    // total size needed
      0x01, 0x00,                                // entries wanted == 1
      0x00, 0x00,                                // total entries
      0x11,                                      // list options: from the first station
      0x00,                                      // reserved
      0,    0,    0,    0,    0, 0, 0, 0,        // start name: zero
      0,    0,    0,    0,    0, 0, 0, 0, 0, 0,  // reserved, high address half blanked
  };
  EXPECT_EQ(WithoutAddress(g_fakeNode.calls[0].record), sizeAsking);

  std::vector<unsigned char> firstEntry = sizeAsking;
  PutU32(firstEntry.data() + kOffsetBufferSize, 412);  // buffer size == 412
  EXPECT_EQ(WithoutAddress(g_fakeNode.calls[1].record), firstEntry);

  // The follow-up call keeps what the node left: return codes 0, total size
  // 0 (not written by an entry call), total entries == 2, and names LINKA.
  const std::vector<unsigned char> followUp = {
      0x0B, 0x21,              // operation code == 0x210B
      0x00, 0x00,              // reserved
      0x00, 0x00,              // primary return code, as left by the node
      0x00, 0x00,              // reserved
      0x00, 0x00, 0x00, 0x00,  // secondary return code, as left
      0x00, 0x00, 0x00, 0x00,  // buffer address (blanked here)
      0x9C, 0x01, 0x00, 0x00,  // buffer size == 412
      0x00, 0x00, 0x00, 0x00,  // total size needed, as left
      0x01, 0x00,              // entries wanted == 1, kept from the first-entry call
      0x02, 0x00,              // total entries == 2, as left by the node
      0x09,                    // list options: after the start name
      0x00,                    // reserved
      'L',  'I',  'N',  'K',  'A', ' ', ' ', ' ',        // start name == the station read last
      0,    0,    0,    0,    0,   0,   0,   0,   0, 0,  // reserved, high address half blanked
  };
  EXPECT_EQ(WithoutAddress(g_fakeNode.calls[2].record), followUp);
}

TEST_F(VerbRecords, BufferAddressPointsAtTheDataBuffer) {
  g_fakeNode.stations = {{"LINKA", 1}};
  std::vector<unsigned char *> addresses;
  g_fakeNode.afterCall = [&](std::size_t, unsigned char *record) {
    addresses.push_back(LoadBufferAddress(record));
  };
  LinkRecord *list = nullptr;
  Capture([&] { list = QueryLinks(); });
  ASSERT_NE(list, nullptr);
  FreeLinkList(list);
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_NE(addresses[0], nullptr);
  EXPECT_NE(addresses[1], nullptr);
}

TEST(VerbRecordsAddress, StoresAndLoadsEveryAddressBit) {
  unsigned char record[kQueryRecordLength] = {};
  unsigned char buffer[4] = {};
  StoreBufferAddress(record, buffer);
  EXPECT_EQ(LoadBufferAddress(record), buffer);
  // Every other byte of the record stays zero.
  for (std::size_t i = 0; i < kQueryRecordLength; ++i) {
    const bool addressByte = (i >= kOffsetBufferAddress && i < kOffsetBufferAddress + 4) ||
                             (i >= kOffsetBufferAddressHigh && i < kOffsetBufferAddressHigh + 4);
    if (!addressByte) {
      EXPECT_EQ(record[i], 0) << "offset " << i;
    }
  }
}

// The query record as this build hands it to the node: 48 bytes, the data
// buffer's address at offset 12; a 32-bit build, the one for the node
// software, puts the whole address there and nothing at 40 to 43, a 64-bit
// one the address's high half at 40.
TEST_F(VerbRecords, QueryRecordCarriesTheAddressAsThisBuildCan) {
  g_fakeNode.stations = {{"LINKA", 1}, {"LINKB", 0}};
  std::vector<unsigned char *> buffers;
  g_fakeNode.afterCall = [&](std::size_t, unsigned char *record) {
    buffers.push_back(LoadBufferAddress(record));
  };
  LinkRecord *list = nullptr;
  Capture([&] { list = QueryLinks(); });
  ASSERT_NE(list, nullptr);
  FreeLinkList(list);
  ASSERT_EQ(g_fakeNode.calls.size(), 3u);
  for (std::size_t k = 0; k < g_fakeNode.calls.size(); ++k) {
    SCOPED_TRACE(k);
    const FakeCall &call = g_fakeNode.calls[k];
    EXPECT_EQ(call.length, 48u);
    ASSERT_EQ(call.record.size(), 48u);
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffers[k]));
    EXPECT_EQ(GetU32(call.record.data() + 12), static_cast<std::uint32_t>(address));
    if (sizeof(void *) == 4) {
      for (std::size_t i = 40; i < 44; ++i) EXPECT_EQ(call.record[i], 0) << "offset " << i;
    } else {
      EXPECT_EQ(GetU32(call.record.data() + 40), static_cast<std::uint32_t>(address >> 32));
    }
  }
}

TEST(VerbRecordsAddress, ThirtyTwoBitBuildReadsOffset12Alone) {
  if (sizeof(void *) != 4) {
    GTEST_SKIP() << "a 64-bit build reads the address's high half at offset 40; the 32-bit "
                    "Linux build runs this";
  }
  // A 32-bit record from a caller that leaves the reserved bytes as they
  // were: the address is the 4 bytes at offset 12 and nothing else.
  unsigned char record[kQueryRecordLength];
  std::memset(record, 0xA5, sizeof record);
  unsigned char buffer[4] = {};
  const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
  PutU32(record + 12, address);
  EXPECT_EQ(LoadBufferAddress(record), buffer);
  // And a record filled here leaves the reserved bytes zero.
  StoreBufferAddress(record, buffer);
  EXPECT_EQ(GetU32(record + 12), address);
  EXPECT_EQ(GetU32(record + 40), 0u);
}

TEST(VerbRecordsStart, StartRecordHoldsOperationCodeAndName) {
  unsigned char record[kStartRecordLength];
  std::memset(record, 0xEE, sizeof record);
  FillStartRecord(record, "LINKA   ");
  const unsigned char expected[kStartRecordLength] = {
      0x33, 0x20,                                   // operation code == 0x2033
      0x00, 0x00, 0x00, 0x00, 0x00,                 // rest of the verb header: zero
      0x00, 0x00, 0x00, 0x00, 0x00,                 //
      'L',  'I',  'N',  'K',  'A',  ' ', ' ', ' ',  // link station name
      0x00, 0x00, 0x00, 0x00,                       // reserved
  };
  EXPECT_EQ(std::memcmp(record, expected, sizeof expected), 0);
}

}  // namespace
