// The Achronix card's DMA manager on the fake ACX card: the environment, the start, the pieces
// and commands of a transfer, and the statuses that fail one.
#include "ip-api-achronix/dma_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/acxsdk/acxsdk.h"
#include "platform/acxsdk/fake_acx_card.h"

namespace nyra::axo {
namespace {

using platform::acxsdk::FakeAcxCard;
using ::testing::ElementsAre;

// One card is shared by the whole process, so its logs, memory and settings last from test to test
// until Reset.
FakeAcxCard& Card() { return FakeAcxCard::Get(); }

constexpr const char* kVariables[] = {"NV_ACHRONIX_PCIE", "NV_ACHRONIX_PN", "NV_ACHRONIX_DEV_ID",
                                      "NV_ACHRONIX_EP"};

// Reads 8 bytes in host byte order; memcpy avoids an unaligned access. The offset may be at most
// 56 - 8 = 48.
std::uint64_t Field(const std::array<unsigned char, 56>& command, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, command.data() + offset, sizeof value);
  return value;
}

class AchronixDmaManagerTest : public ::testing::Test {
 protected:
  // Variables inherited from the shell would change what a manager selects, so they are removed
  // before the test body runs. The destructor repeats this, which keeps a test's own settings from
  // reaching the next one.
  AchronixDmaManagerTest() {
    for (const char* name : kVariables) unsetenv(name);
    Card().Reset();
  }
  ~AchronixDmaManagerTest() override {
    for (const char* name : kVariables) unsetenv(name);
    Card().Reset();
  }
};

TEST_F(AchronixDmaManagerTest, StartsWithTheDefaults) {
  DmaManager manager;
  EXPECT_EQ(manager.core(), 1);
  EXPECT_EQ(manager.part(), 0);
  EXPECT_EQ(manager.device_index(), 0);
  EXPECT_EQ(manager.end_point(), 1);
  EXPECT_THAT(Card().devices_opened(), ElementsAre(0));
  EXPECT_THAT(Card().trainings(), ElementsAre(FakeAcxCard::Training{false, 0, false, false}));
  EXPECT_THAT(Card().dma_inits(), ElementsAre(FakeAcxCard::DmaInit{3, 0, 1}));
  // The free range starts 0x6100 past 0x10000000000. That base is the address a transfer's list
  // command carries at offset 24, so allocations begin above it.
  EXPECT_THAT(manager.pool().FreeLists().at(DdrIndex{0}),
              ElementsAre(MemoryPool::AddrRange{0x10000006100, 0x1FFFFFFFFFF}));
  EXPECT_THAT(manager.pool().FreeLists().at(DdrIndex{1}),
              ElementsAre(MemoryPool::AddrRange{0x0, 0x7FFFFFFFF}));
}

// Each row sets one variable, and the other expected values stay at the defaults of core 1, part
// 0, device 0 and end point 1.
struct Environment {
  const char* name;
  const char* variable;
  const char* text;
  int core;
  int part;
  int device;
  int end_point;
};

class AchronixEnvironmentTest : public AchronixDmaManagerTest,
                                public ::testing::WithParamInterface<Environment> {};

TEST_P(AchronixEnvironmentTest, SelectsByExactText) {
  const Environment& e = GetParam();
  // Must precede the manager, which reads the environment while it is constructed.
  setenv(e.variable, e.text, 1);
  DmaManager manager;
  EXPECT_EQ(manager.core(), e.core);
  EXPECT_EQ(manager.part(), e.part);
  EXPECT_EQ(manager.device_index(), e.device);
  EXPECT_EQ(manager.end_point(), e.end_point);
  EXPECT_THAT(Card().devices_opened(), ElementsAre(e.device));
  EXPECT_EQ(Card().trainings().at(0).ddr4, e.end_point == 0);
}

// Any unknown text gives a fixed fallback, which need not be the value for an unset variable:
// "gddr6" gives end point 0 where unset gives 1. Core "2" gives 0, so that text is not taken as a
// number. The device index keeps its low 16 bits: 65537 = 65536 + 1 gives 1.
INSTANTIATE_TEST_SUITE_P(
    Texts, AchronixEnvironmentTest,
    ::testing::Values(Environment{"Core0", "NV_ACHRONIX_PCIE", "0", 0, 0, 0, 1},
                      Environment{"CoreOther", "NV_ACHRONIX_PCIE", "2", 0, 0, 0, 1},
                      Environment{"Part1550", "NV_ACHRONIX_PN", "AC7t1550", 1, 5, 0, 1},
                      Environment{"Part800", "NV_ACHRONIX_PN", "AC7t800ES0", 1, 6, 0, 1},
                      Environment{"PartLower", "NV_ACHRONIX_PN", "ac7t1550", 1, 0, 0, 1},
                      Environment{"Device65537", "NV_ACHRONIX_DEV_ID", "65537", 1, 0, 1, 1},
                      Environment{"Ddr4", "NV_ACHRONIX_EP", "DDR4", 1, 0, 0, 0},
                      Environment{"Gddr6Lower", "NV_ACHRONIX_EP", "gddr6", 1, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AchronixDmaManagerTest, RejectsADeviceIndexThatIsNotAnInt) {
  setenv("NV_ACHRONIX_DEV_ID", "card", 1);
  try {
    DmaManager manager;
    ADD_FAILURE() << "the start succeeded";
  } catch (const std::invalid_argument& error) {
    // The text is what libstdc++ puts into the exceptions of std::stoi; another standard library
    // may word it differently.
    EXPECT_STREQ(error.what(), "stoi");
  }
  setenv("NV_ACHRONIX_DEV_ID", "99999999999", 1);
  try {
    DmaManager manager;
    ADD_FAILURE() << "the start succeeded";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "stoi");
  }
  // The index is parsed before a device is opened, so neither attempt touched the card.
  EXPECT_TRUE(Card().devices_opened().empty());
}

TEST_F(AchronixDmaManagerTest, StopsWhenTheLinkIsDown) {
  Card().SetLinkUp(false);
  try {
    DmaManager manager;
    ADD_FAILURE() << "the start succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "PCIe link appears to be down. Exiting.");
  }
  // A constructor that throws has no destructor run for its object, so the opened device must be
  // released by other means. The missing training shows that the link is checked first.
  EXPECT_EQ(Card().live_devices(), 0);
  EXPECT_TRUE(Card().trainings().empty());
}

TEST_F(AchronixDmaManagerTest, MovesFourMebibytePiecesWithTwoCommands) {
  DmaManager manager;
  // One byte more than 4 MiB, the smallest size that needs a second piece.
  std::vector<std::uint8_t> data(0x400001);
  // 251 does not divide the piece size, so the pattern does not restart at the boundary: byte
  // 0x400000 is 94 and not 0. A second piece copied from the wrong place would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(manager.SendDataToDevice(data.data(), 0x1000, 0x400001));
  ASSERT_EQ(Card().descriptors_built().size(), 2u);
  EXPECT_EQ(Card().descriptors_built()[0].bytes, 0x400000u);
  EXPECT_EQ(Card().descriptors_built()[0].destination, 0x1000u);
  EXPECT_EQ(Card().descriptors_built()[1].bytes, 1u);
  EXPECT_EQ(Card().descriptors_built()[1].destination, 0x401000u);
  EXPECT_EQ(Card().Read(0x1000, data.size()), data);

  ASSERT_EQ(Card().commands().size(), 2u);
  // The first command brings the descriptor list to the card and the second runs it, however many
  // pieces there are.
  const auto& list = Card().commands()[0];
  const auto& run = Card().commands()[1];
  EXPECT_EQ(Field(list, 0) & 0xFFFFFFFF, 3u);
  EXPECT_EQ(Field(list, 0) >> 32, 1u);  // the core
  EXPECT_EQ(Field(list, 8), 0u);
  EXPECT_NE(Field(list, 16), 0u);
  EXPECT_EQ(Field(list, 24), 0x10000000000u);
  EXPECT_EQ(Field(list, 32), 0u);
  EXPECT_EQ(Field(list, 40), 2 * sizeof(acxsdk::DmaDescriptor));
  EXPECT_EQ(Field(run, 8), 0u);
  EXPECT_EQ(Field(run, 16), 0u);
  EXPECT_EQ(Field(run, 24), 0u);
  // The host address of the list differs from run to run, so it is compared between the two
  // commands instead of with a constant.
  EXPECT_EQ(Field(run, 32), Field(list, 16));
  EXPECT_EQ(Field(run, 40), 0u);

  // Clears the logs but not the card's memory, which the read below needs. Indices into commands
  // and descriptors start from 0 again.
  Card().ClearLogs();
  std::vector<std::uint8_t> back(data.size());
  ASSERT_TRUE(manager.ReceivedDataFromDevice(back.data(), 0x1000, 0x400001));
  EXPECT_EQ(back, data);
  // This field holds the direction: 0 when sending, as checked above, and 1 when receiving. The
  // device address then becomes the descriptor's source.
  EXPECT_EQ(Field(Card().commands()[1], 8), 1u);
  EXPECT_EQ(Card().descriptors_built()[1].source, 0x401000u);
  EXPECT_EQ(Card().live_host_buffers(), 0);
  EXPECT_EQ(Card().live_lists(), 0);
}

TEST_F(AchronixDmaManagerTest, IssuesBothCommandsForNothing) {
  DmaManager manager;
  // No bytes means no descriptors, so the null pointer is not read, yet the transfer counts as
  // done.
  EXPECT_TRUE(manager.SendDataToDevice(nullptr, 0, 0));
  EXPECT_EQ(Card().commands().size(), 2u);
  EXPECT_TRUE(Card().descriptors_built().empty());
}

// The statuses answer the waits for the list command and the data command. A bad first status
// throws, while a bad second one makes the transfer return false.
struct Statuses {
  const char* name;
  int list;
  int data;
  bool throws;  // "Fail to send dma descriptors list"
  int halts;
};

class AchronixStatusTest : public AchronixDmaManagerTest,
                           public ::testing::WithParamInterface<Statuses> {};

TEST_P(AchronixStatusTest, FailsTheTransferAndReleasesItsBuffers) {
  const Statuses& s = GetParam();
  DmaManager manager;
  // Host and card start with different bytes, 0xEE and 1, so a receive that copied despite its
  // status would be visible in host.
  std::vector<std::uint8_t> host(100, 0xEE);
  Card().Write(0x2000, std::vector<std::uint8_t>(100, 1).data(), 100);
  for (const bool to_device : {true, false}) {
    Card().ClearLogs();
    Card().SetStatuses(s.list, s.data);
    try {
      const bool done = to_device ? manager.SendDataToDevice(host.data(), 0x3000, 100)
                                  : manager.ReceivedDataFromDevice(host.data(), 0x2000, 100);
      // Reached when nothing was thrown, so a case that expects the exception fails here.
      EXPECT_FALSE(s.throws);
      EXPECT_FALSE(done);
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(s.throws);
      EXPECT_STREQ(error.what(), "Fail to send dma descriptors list");
    }
    EXPECT_EQ(Card().halts(), s.halts);
    // After a throw the second command is not issued, as the card has no list to run.
    EXPECT_EQ(Card().commands().size(), s.throws ? 1u : 2u);
    EXPECT_EQ(Card().live_host_buffers(), 0);
    EXPECT_EQ(Card().live_lists(), 0);
  }
  // Nothing reached either side.
  EXPECT_EQ(host, std::vector<std::uint8_t>(100, 0xEE));
  // The fake card gives zeros for memory not written, so any byte of 0xEE here would mean that the
  // failed send had arrived.
  EXPECT_EQ(Card().Read(0x3000, 100), std::vector<std::uint8_t>(100, 0));
}

// The status under test stands in one place and 5 in the other. Status 2 leads to one halt of the
// engine and status 4 to none, whichever wait receives it.
INSTANTIATE_TEST_SUITE_P(Waits, AchronixStatusTest,
                         ::testing::Values(Statuses{"ListHalted", 2, 5, true, 1},
                                           Statuses{"ListFailed", 4, 5, true, 0},
                                           Statuses{"DataHalted", 5, 2, false, 1},
                                           Statuses{"DataFailed", 5, 4, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::axo
