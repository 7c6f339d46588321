// The first-generation DMA manager on the fake board: set-up, DDR division, descriptor bytes and
// links of both chain shapes, channel starts, completion masks and the poll limit.
#include "ip-api-orvik/dma_manager.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik1_board_fixture.h"

namespace nyra::axo::orvik1_test {
namespace {

using ChainShape = DmaManager::ChainShape;
using Range = MemoryPool::AddrRange;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The first main-pool address of DDR 0, as DividesTheDdrs checks it. The tests use it directly as
// a target without allocating it.
constexpr std::uint64_t kMainDdr0 = 0x2002804000;

// Each test builds its own manager on the fake board instead of using the shared instance, so the
// set-up itself can be tested and repeated.
class DmaManagerTest : public OrvikBoardTest {
 protected:
  DmaManager& Manager() {
    // Created on first use, so a test can prepare registers beforehand. The first call writes to
    // registers; a test that records them has to make this call earlier.
    if (!manager_) manager_ = std::make_unique<DmaManager>(TheBoard().HostPages());
    return *manager_;
  }
  // A host block filled with a pattern.
  HostBlock Filled(std::uint64_t size) {
    const HostBlock block = Manager().HostPool().Allocate(size);
    auto* bytes = reinterpret_cast<std::uint8_t*>(block.virt);
    // The pattern runs through all 256 byte values and then repeats, so a shift within a piece
    // shows up in the data. That each piece lands on the right page is checked through the
    // addresses in the descriptors.
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return block;
  }
  DmaDescInf DescriptorAt(std::uint64_t card_address) {
    // Reads the descriptor from card memory, so the tests see what was really uploaded and not the
    // copy that the host built.
    return DmaDescInf::Decode(TheBoard().ReadCard(card_address, DmaDescInf::kBytes).data());
  }

  std::unique_ptr<DmaManager> manager_;
};

TEST_F(DmaManagerTest, SetsTheConfigurationField) {
  TheBoard().SetRegister(0x90234, 0xFFFFFFFF);
  Manager();
  // Only bits 13 to 21 change: they are cleared and then set to 64, which is 0x80000 in place. All
  // other bits keep their ones.
  EXPECT_EQ(TheBoard().Register(0x90234), 0xFFC81FFFu);
  // Dropping the manager makes the next Manager() call run the set-up again, this time on a
  // register of zeros.
  manager_.reset();
  TheBoard().SetRegister(0x90234, 0);
  Manager();
  EXPECT_EQ(TheBoard().Register(0x90234), 0x80000u);
}

TEST_F(DmaManagerTest, DividesTheDdrs) {
  const auto lists = [](MemoryPool& pool) {
    // Leaves out the DDR keys and keeps the order of the map, so the first list belongs to the
    // lower index.
    std::vector<std::vector<Range>> result;
    for (const auto& [index, ranges] : pool.FreeLists()) result.push_back(ranges);
    return result;
  };
  // The ends are inclusive. In DDR 0 the main and the descriptor range begin 0x4000 bytes later
  // than in DDR 1, so 16 KiB in front of each belong to no pool there.
  EXPECT_EQ(lists(Manager().MainPool()),
            (std::vector<std::vector<Range>>{{{0x2002804000, 0x21FFFFFFFF}},
                                             {{0x6002800000, 0x61FFFFFFFF}}}));
  EXPECT_EQ(lists(Manager().DescriptorPool()),
            (std::vector<std::vector<Range>>{{{0x2000804000, 0x20027FFFFF}},
                                             {{0x6000800000, 0x60027FFFFF}}}));
  // The one-shot pool has the first 8 MiB of each DDR. It is separate from the descriptor pool,
  // whose tables stay in use between runs.
  EXPECT_EQ(lists(Manager().OneShotPool()),
            (std::vector<std::vector<Range>>{{{0x2000000000, 0x20007FFFFF}},
                                             {{0x6000000000, 0x60007FFFFF}}}));
  EXPECT_EQ(Manager().HostPool().PageSize(), std::uint64_t{1} << 30);
}

TEST_F(DmaManagerTest, AFailedSetUpClosesWhatItOpened) {
  // No destructor runs for an object whose constructor throws, so files that were already open
  // must be closed on the way out. The count before and after shows it.
  const std::size_t open_before = TheBoard().OpenFiles();
  TheBoard().FailOpen(2, EACCES);
  CapturedStdout([&] {
    try {
      DmaManager manager(TheBoard().HostPages());
      FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Can not open mem connection");
    }
  });
  EXPECT_EQ(TheBoard().OpenFiles(), open_before);
}

// pieces lists the expected length of each descriptor, and mask has one bit for each channel that
// is used.
struct WriteDescCase {
  const char* name;
  std::uint64_t length;
  std::vector<std::uint64_t> pieces;
  std::uint32_t mask;
};

class WriteDesc : public DmaManagerTest, public ::testing::WithParamInterface<WriteDescCase> {};

// One descriptor per 4096 bytes, each the last of its channel; one channel per descriptor.
TEST_P(WriteDesc, CopiesThroughAOneShotChain) {
  const WriteDescCase& c = GetParam();
  // 16 KiB is more than the longest case of 10000 bytes. The call also creates the manager, so its
  // set-up writes are over before recording begins.
  const HostBlock source = Filled(8192 * 2);
  const std::vector<Range> one_shot_before = Manager().OneShotPool().FreeLists().at(DdrIndex{0});
  TheBoard().RecordRegisters(true);
  Manager().WriteDesc(DdrIndex{0}, source.phys, kMainDdr0, c.length);

  std::vector<std::uint8_t> expected(c.length);
  std::memcpy(expected.data(), reinterpret_cast<const void*>(source.virt), c.length);
  EXPECT_EQ(TheBoard().ReadCard(kMainDdr0, c.length), expected);

  const auto& runs = TheBoard().ChainRuns();
  ASSERT_EQ(runs.size(), c.pieces.size());
  // Both registers are written before any channel starts. The first is polled for completion
  // later, so bits of an earlier transfer must not be there to be taken for this one.
  Writes starts = {{0xB00A0, 0xFFFF}, {0xB00A4, 0xFFFF}};
  for (std::size_t k = 0; k < runs.size(); ++k) {
    EXPECT_EQ(runs[k].channel, static_cast<int>(k));
    EXPECT_EQ(runs[k].control, 1u);
    ASSERT_EQ(runs[k].descriptors.size(), 1u);
    const std::uint64_t at = runs[k].descriptors[0];
    // Descriptors are 64 bytes long and lie next to each other, one for each channel.
    EXPECT_EQ(at, 0x2000000000 + k * 64) << "in the one-shot pool";
    const DmaDescInf descriptor = DescriptorAt(at);
    EXPECT_EQ(descriptor, (DmaDescInf{.card_addr = kMainDdr0 + k * 4096,
                                      .host_addr = source.phys + k * 4096,
                                      .length = c.pieces[k],
                                      .flags = DmaDescInf::kLast}));
    // The register groups of the channels are 20 bytes apart, so channel 2 has its control at
    // 0xB0028 and its descriptor address at 0xB002C and 0xB0030.
    const auto channel = static_cast<std::uint32_t>(20 * k);
    starts.push_back({0xB0004 + channel, static_cast<std::uint32_t>(at)});
    starts.push_back({0xB0008 + channel, static_cast<std::uint32_t>(at >> 32)});
    // The control write starts the channel, so it has to follow both halves of the descriptor
    // address.
    starts.push_back({0xB0000 + channel, 1});
  }
  EXPECT_EQ(RegisterWrites(), starts);
  const Event& last = TheBoard().Events().back();
  EXPECT_EQ(last.number, 0xF001u);
  EXPECT_EQ(last.address, 0xB00A0u);
  // 10000 bytes use three channels, so the poll ends when the bits 0, 1 and 2 are all set, which
  // is 7.
  EXPECT_EQ(last.value, c.mask) << "polled until the mask shows";
  // The descriptors are needed only until the copy is complete; their block must then be back in
  // the one-shot pool.
  EXPECT_EQ(Manager().OneShotPool().FreeLists().at(DdrIndex{0}), one_shot_before);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WriteDesc,
                         ::testing::Values(WriteDescCase{"OnePage", 4096, {0x1000}, 1},
                                           WriteDescCase{
                                               "TenThousand", 10000, {4096, 4096, 1808}, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaManagerTest, WriteDescOfNothingFailsBeforeAnyRegister) {
  // Creates the manager before recording, so that its configuration write does not count as a
  // write of the failed call.
  Manager();
  TheBoard().RecordRegisters(true);
  std::string text;
  const std::string out = CapturedStdout([&] {
    try {
      Manager().WriteDesc(DdrIndex{1}, 0, 0x6002800000, 0);
    } catch (const std::runtime_error& error) {
      text = error.what();
    }
  });
  EXPECT_EQ(text, "Can not write memory");
  EXPECT_EQ(out, "Invalid buffer\n");
  // A length of 0 has no descriptor to start, so it is turned down before the completion registers
  // are touched.
  EXPECT_TRUE(RegisterWrites().empty());
}

// Nine pieces: channel k walks k, k + 4, k + 8.
TEST_F(DmaManagerTest, FourChannelChainLinksEveryFourth) {
  // The chain is only prepared and never started, so the host address need not exist. At 2 to the
  // power 48 it also checks that the high address bits are kept.
  DmaManager::TransactionInf transfer{.ddr = DdrIndex{0},
                                      .card_addr = kMainDdr0,
                                      .host_phys = 0x1'0000'0000'0000,
                                      .in_block = false};
  const std::uint64_t length = 9 * 4096 - 100;
  Manager().PrepareTransfer(transfer, ChainShape::kFourChannel, length);
  EXPECT_EQ(transfer.table_ddr, DdrIndex{0});
  EXPECT_EQ(transfer.table_addr, 0x2000804000u) << "from the descriptor pool";
  // Nine descriptors need 576 bytes, and the table takes a whole page.
  EXPECT_EQ(transfer.table_size, 4096u);
  EXPECT_EQ(transfer.completion_mask, 15);
  ASSERT_EQ(transfer.desc_addrs.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(transfer.desc_addrs[i], transfer.table_addr + 64 * i);
    const DmaDescInf descriptor = DescriptorAt(transfer.desc_addrs[i]);
    EXPECT_EQ(descriptor.card_addr, kMainDdr0 + 4096 * i);
    EXPECT_EQ(descriptor.host_addr, transfer.host_phys + 4096 * i);
    EXPECT_EQ(descriptor.length, i < 8 ? 4096u : 3996u);
    // With nine pieces only 0 to 4 have a successor four places on. Pieces 5, 6, 7 and 8 end the
    // channels 1, 2, 3 and 0, and each needs its own last flag because the channels finish
    // separately.
    if (i < 5) {
      EXPECT_EQ(descriptor.flags, DmaDescInf::kNextValid) << i;
      EXPECT_EQ(descriptor.next, transfer.desc_addrs[i + 4]) << i;
    } else {
      EXPECT_EQ(descriptor.flags, DmaDescInf::kLast) << i;
      EXPECT_EQ(descriptor.next, 0u) << i;
    }
  }
}

// 40 MiB: two 16 MiB pieces, whose length field wraps to 0, and the 8 MiB rest.
TEST_F(DmaManagerTest, SingleChainLinksInOrder) {
  // No host address is given, since the test only looks at the links and never starts the chain.
  DmaManager::TransactionInf transfer{.ddr = DdrIndex{1}, .card_addr = 0x6002800000};
  Manager().PrepareTransfer(transfer, ChainShape::kSingle, 40 << 20);
  EXPECT_EQ(transfer.table_ddr, DdrIndex{1});
  EXPECT_EQ(transfer.completion_mask, 1);
  ASSERT_EQ(transfer.desc_addrs.size(), 3u);
  // Raw flag bytes: 0x20 on a descriptor whose next address is valid, 0x01 on the last one.
  const std::uint8_t flags[] = {0x20, 0x20, 0x01};
  const std::uint32_t length_fields[] = {0, 0, 8 << 20};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::vector<std::uint8_t> bytes = TheBoard().ReadCard(transfer.desc_addrs[i], 64);
    EXPECT_EQ(bytes[0x1B], flags[i]) << i;
    // The length field has 24 bits, low byte first. 16 MiB is 0x1000000, one more than fits, and
    // is therefore stored as 0.
    EXPECT_EQ(bytes[0x18] | bytes[0x19] << 8 | bytes[0x1A] << 16, length_fields[i]) << i;
    const DmaDescInf descriptor = DmaDescInf::Decode(bytes.data());
    EXPECT_EQ(descriptor.card_addr, 0x6002800000 + (std::uint64_t{16} << 20) * i);
    EXPECT_EQ(descriptor.next, i < 2 ? transfer.desc_addrs[i + 1] : 0) << i;
  }
}

TEST_F(DmaManagerTest, DescriptorBytes) {
  // The bytes within each address all differ, so a swapped byte order or a field at the wrong
  // offset shows up.
  const DmaDescInf descriptor{.card_addr = 0x0123456789ABCDEF,
                              .host_addr = 0xFEDCBA9876543210,
                              .length = 0x1000000,
                              .flags = 0x21,
                              .next = 0x1122334455667788};
  std::array<std::uint8_t, 64> expected{};
  const std::uint8_t card[] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  const std::uint8_t host[] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  const std::uint8_t next[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  std::memcpy(&expected[0x00], card, 8);
  std::memcpy(&expected[0x0C], host, 8);
  expected[0x1B] = 0x21;
  std::memcpy(&expected[0x20], next, 8);
  EXPECT_EQ(descriptor.Encode(), expected) << "16 MiB is stored as length 0";
  // Decoding cannot bring back the 16 MiB and gives 0, so code that reads descriptors must not
  // take 0 for an empty piece.
  EXPECT_EQ(DmaDescInf::Decode(expected.data()).length, 0u);

  // The largest length and flags that survive encoding and decoding unchanged.
  DmaDescInf max{.length = 0xFFFFFF, .flags = 0xFF};
  EXPECT_EQ(DmaDescInf::Decode(max.Encode().data()), max);
  // One byte more than 16 MiB would be stored as length 1, so it has to be refused instead of cut
  // off. The same goes for flags that do not fit in one byte.
  EXPECT_THROW((DmaDescInf{.length = 0x1000001}.Encode()), std::invalid_argument);
  EXPECT_THROW((DmaDescInf{.flags = 0x100}.Encode()), std::invalid_argument);
}

TEST_F(DmaManagerTest, StartsPreparedChainsOnTheirChannels) {
  const HostBlock host = Filled(3 * 4096);
  DmaManager::TransactionInf in{.ddr = DdrIndex{0},
                                .card_addr = kMainDdr0,
                                .host_ptr = reinterpret_cast<std::uint8_t*>(host.virt),
                                .host_phys = host.phys};
  // Preparing already runs a chain of its own, which copies the descriptor table to the card.
  Manager().PrepareTransfer(in, ChainShape::kFourChannel, 3 * 4096);
  // Removes the writes of the table copy, but the chain runs stay counted, which is why four are
  // expected below.
  TheBoard().ClearEvents();
  TheBoard().RecordRegisters(true);
  Manager().StartTransfer(in, ChainShape::kFourChannel);
  ASSERT_EQ(TheBoard().ChainRuns().size(), 4u) << "the table copy and three channels";
  EXPECT_EQ(TheBoard().ReadCard(kMainDdr0, 3 * 4096),
            std::vector<std::uint8_t>(in.host_ptr, in.host_ptr + 3 * 4096));

  // Clears the host buffer so that the comparison at the end can pass only if the second transfer
  // really brings the data back.
  std::memset(in.host_ptr, 0, 3 * 4096);
  DmaManager::TransactionInf out = in;
  // The chain shape also sets the direction: the four-channel start moved data to the card with
  // control 1, and the single chain reads it back with control 3.
  Manager().PrepareTransfer(out, ChainShape::kSingle, 3 * 4096);
  TheBoard().ClearEvents();
  Manager().StartTransfer(out, ChainShape::kSingle);
  const auto& run = TheBoard().ChainRuns().back();
  EXPECT_EQ(run.channel, 0);
  EXPECT_EQ(run.control, 3u);
  // One descriptor covers all 12288 bytes, as a single chain splits only at 16 MiB and not at each
  // page.
  EXPECT_EQ(run.bytes, 3 * 4096u);
  EXPECT_EQ(RegisterWrites(),
            (Writes{{0xB00A0, 0xFFFF},
                    {0xB00A4, 0xFFFF},
                    {0xB0004, static_cast<std::uint32_t>(out.desc_addrs[0])},
                    {0xB0008, static_cast<std::uint32_t>(out.desc_addrs[0] >> 32)},
                    {0xB0000, 3}}));
  const std::vector<std::uint8_t> card = TheBoard().ReadCard(kMainDdr0, 3 * 4096);
  EXPECT_EQ(std::vector<std::uint8_t>(in.host_ptr, in.host_ptr + 3 * 4096), card);
}

TEST_F(DmaManagerTest, ACompletionThatNeverShowsIsAnError) {
  const HostBlock host = Filled(4096);
  DmaManager::TransactionInf transfer{
      .ddr = DdrIndex{0}, .card_addr = kMainDdr0, .host_phys = host.phys};
  // 8160 bytes make two pieces on two channels, hence the expected mask 3 in the message.
  Manager().PrepareTransfer(transfer, ChainShape::kFourChannel, 2 * 4096 - 32);
  // Must come after PrepareTransfer, which itself copies the table by DMA and would otherwise fail
  // before the call under test.
  TheBoard().SetDmaCompletes(false);
  try {
    Manager().StartTransfer(transfer, ChainShape::kFourChannel);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    // The wait here is limited by a number of reads and not by time, so the text is the same on a
    // slow and on a fast machine.
    EXPECT_STREQ(error.what(),
                 "DMA transfer did not complete: register 0xB00A0 reads 0x0 after 4999999 reads, "
                 "expected 0x3");
  }
}

}  // namespace
}  // namespace nyra::axo::orvik1_test
