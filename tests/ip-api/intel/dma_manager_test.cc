// The Intel card's DMA manager on the fake MCDMA card: the start and its failing steps, request
// sizes, polls, alignment warnings and each failing transfer.
#include "ip-api-intel/dma_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/mcdma/fake_mcdma_card.h"

namespace nyra::axo {
namespace {

using platform::mcdma::FakeMcdmaCard;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Exercises the Intel DMA manager on one process-wide fake MCDMA card and judges it by the card's
// logs and counters. Start tests build a local manager, so that its construction and destruction
// are both visible, while transfer tests use the shared instance. That instance and the card
// outlive a test, so the fixture restores the card, the environment and the deadline around it.
// Parameterised suites run one body over start faults, transfer sizes and transfer faults, with a
// fault injected before the call that should meet it.
FakeMcdmaCard& Card() { return FakeMcdmaCard::Get(); }

class IntelDmaManagerTest : public ::testing::Test {
 protected:
  // The environment test leaves its variable set, so it is cleared here; otherwise later tests
  // would start a card other than the default one whose address they expect.
  IntelDmaManagerTest() {
    unsetenv("NV_INTEL_BDF");
    Card().Reset();
  }
  // A transfer failure test shortens the shared manager's deadline, which would otherwise carry
  // over into the next test.
  ~IntelDmaManagerTest() override {
    Card().Reset();
    DmaManager::Instance().set_deadline(std::chrono::seconds(60));
  }
};

TEST_F(IntelDmaManagerTest, StartsTheDefaultCardAndStopsIt) {
  // Stops are compared as a difference, so managers that ended earlier in the process do not
  // matter.
  const int stops = Card().stops();
  {
    DmaManager manager;
    EXPECT_EQ(Card().started_bdf(), "0000:01:00.0");
    // The request size of 1 MiB is also the unit into which the transfer tests expect data to be
    // split.
    EXPECT_EQ(Card().started_request_size(), 0x100000u);
    EXPECT_EQ(Card().device_get_args(), std::make_pair(128, 0));
    EXPECT_EQ(Card().channel_get_args(), std::make_pair(-1, 2));
    // Ranges name their last byte, not one past it: bank 0 ends at 0x1FFFFFFFF and bank 1 begins
    // at 0x200000000, so each holds 8 GiB with no gap between them.
    EXPECT_THAT(manager.pool().FreeLists().at(DdrIndex{0}),
                ElementsAre(MemoryPool::AddrRange{0x0, 0x1FFFFFFFF}));
    EXPECT_THAT(manager.pool().FreeLists().at(DdrIndex{1}),
                ElementsAre(MemoryPool::AddrRange{0x200000000, 0x3FFFFFFFF}));
  }
  EXPECT_EQ(Card().stops(), stops + 1);
  EXPECT_FALSE(Card().started());
}

TEST_F(IntelDmaManagerTest, StartsTheCardThatTheEnvironmentNames) {
  // The address is read when the manager is constructed, so the variable has to be set first.
  setenv("NV_INTEL_BDF", "0000:3b:00.0", 1);
  DmaManager manager;
  EXPECT_EQ(Card().started_bdf(), "0000:3b:00.0");
}

// In a fresh process (the death test re-runs the test program), the process-wide manager whose
// start failed is started again by the next use.
TEST(IntelDmaManagerInstanceTest, AFailedStartIsTriedAgainByTheNextUse) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  // The shared manager may already be running in the parent, so only a new process can see its
  // first start fail. The child passes if the first use throws and, with the fault lifted, the
  // second leaves the card started. It answers through its exit code.
  EXPECT_EXIT(
      {
        Card().Reset();
        Card().faults().channel_get_fails = true;
        bool threw = false;
        try {
          DmaManager::Instance();
        } catch (const std::runtime_error&) {
          threw = true;
        }
        Card().faults().channel_get_fails = false;
        DmaManager::Instance();
        std::exit(threw && Card().started() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct StartFailure {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture.
  void (*inject)(FakeMcdmaCard::Faults&);
  const char* message;
  int device_puts;  // releases of the device the failing step makes
  // The exact standard output of the failing start; empty means that it must print nothing.
  const char* printed;
};

class IntelStartFailureTest : public IntelDmaManagerTest,
                              public ::testing::WithParamInterface<StartFailure> {};

TEST_P(IntelStartFailureTest, ThrowsItsStepAndReleasesWhatWasTaken) {
  GetParam().inject(Card().faults());
  const int stops = Card().stops();
  const int device_puts = Card().device_puts();
  ::testing::internal::CaptureStdout();
  try {
    DmaManager manager;
    ADD_FAILURE() << "the start succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A start that fails still stops the card exactly once, even at the port step. The device is
  // given back only by steps that come after it was obtained, which is why the expected count
  // differs by row.
  EXPECT_EQ(Card().stops(), stops + 1);
  EXPECT_EQ(Card().device_puts(), device_puts + GetParam().device_puts);
  EXPECT_EQ(out, GetParam().printed);
}

// The rows follow the start's order: port, device, channel count, channel. The messages carry the
// default card address because the fixture cleared the environment variable.
INSTANTIATE_TEST_SUITE_P(
    Steps, IntelStartFailureTest,
    ::testing::Values(
        StartFailure{"Port", [](FakeMcdmaCard::Faults& f) { f.no_port = true; },
                     "No MCDMA port for the card at 0000:01:00.0", 0, ""},
        StartFailure{"Device", [](FakeMcdmaCard::Faults& f) { f.device_get_fails = true; },
                     "Fail to get the MCDMA device of the card at 0000:01:00.0", 0, ""},
        StartFailure{"NoChannels", [](FakeMcdmaCard::Faults& f) { f.channels = 0; },
                     "no channels found in the dma device", 1,
                     "no channels found in the dma device\n"},
        StartFailure{"Channel", [](FakeMcdmaCard::Faults& f) { f.channel_get_fails = true; },
                     "Fail to get a DMA channel of the card at 0000:01:00.0", 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct Split {
  const char* name;
  std::uint32_t size;
  // The expected size of each request in order, with the tail already rounded up to 64 bytes.
  std::vector<std::size_t> requests;
};

class IntelTransferSplitTest : public IntelDmaManagerTest,
                               public ::testing::WithParamInterface<Split> {};

TEST_P(IntelTransferSplitTest, MovesWholeMegabytesAndA64ByteTail) {
  const Split& split = GetParam();
  std::vector<std::uint8_t> data(split.size);
  // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so data shifted by a
  // few bytes would not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  DmaManager& dma = DmaManager::Instance();
  dma.CopyToDevice(data.data(), 0x1000, split.size);
  EXPECT_THAT(Card().request_sizes(), ElementsAreArray(split.requests));
  // One poll collects the whole batch, whether it holds three requests or none.
  EXPECT_EQ(Card().polls(), 1);
  EXPECT_EQ(Card().Read(0x1000, split.size), data);
  // For 100 bytes one request of 128 moves, leaving 28 bytes of padding to check; for 0x100001
  // bytes the padding is 63.
  std::size_t moved = 0;
  for (std::size_t bytes : split.requests) moved += bytes;
  // The tail's padding reaches the card as zeros, not as the request buffer's old bytes.
  EXPECT_EQ(Card().Read(0x1000 + split.size, moved - split.size),
            std::vector<std::uint8_t>(moved - split.size, 0));

  Card().ClearLogs();
  // The 16 extra bytes are a guard. A 100-byte read moves 128 bytes from the card, and the surplus
  // must not be copied past the caller's 100.
  std::vector<std::uint8_t> back(split.size + 16, 0xEE);
  dma.CopyFromDevice(back.data(), 0x1000, split.size);
  EXPECT_THAT(Card().request_sizes(), ElementsAreArray(split.requests));
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + split.size), data);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + split.size, back.end()),
            std::vector<std::uint8_t>(16, 0xEE));
  EXPECT_EQ(Card().live_requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, IntelTransferSplitTest,
    ::testing::Values(Split{"OneMiB", 0x100000, {0x100000}},
                      Split{"OneMiBAndOne", 0x100001, {0x100000, 64}}, Split{"Hundred", 100, {128}},
                      Split{"Empty", 0, {}},
                      Split{"TwoAndAHalf", 0x280000, {0x100000, 0x100000, 0x80000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntelDmaManagerTest, AddsUpPartialPollsAndStartsEveryRequestFirst) {
  // With one completion per poll, three 1 MiB requests take three polls, so the manager has to add
  // up counts and not expect them at once.
  Card().faults().completions_per_poll = 1;
  std::vector<std::uint8_t> data(0x300000, 3);
  DmaManager::Instance().CopyToDevice(data.data(), 0, 0x300000);
  EXPECT_EQ(Card().polls(), 3);
  EXPECT_EQ(Card().transfers().size(), 3u);
  EXPECT_EQ(Card().transfers()[2], (FakeMcdmaCard::Transfer{1, 0x200000, 0x100000}));
}

TEST_F(IntelDmaManagerTest, WarnsOfUnalignedCardAddressesAndGoesOn) {
  std::vector<std::uint8_t> data(64, 9);
  ::testing::internal::CaptureStdout();
  // 0x1001 is one byte past a 64-byte boundary. The warning does not stop or round the transfer:
  // the bytes land at exactly that address.
  DmaManager::Instance().CopyToDevice(data.data(), 0x1001, 64);
  DmaManager::Instance().CopyFromDevice(data.data(), 0x1001, 64);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warn: dest address is not align with 64 byte\n"
            "Src address is not align with 64 byte\n");
  EXPECT_EQ(Card().Read(0x1001, 64), std::vector<std::uint8_t>(64, 9));
}

struct TransferFailure {
  const char* name;
  void (*inject)(FakeMcdmaCard::Faults&);
};

class IntelTransferFailureTest : public IntelDmaManagerTest,
                                 public ::testing::WithParamInterface<TransferFailure> {};

TEST_P(IntelTransferFailureTest, ThrowsTheTransferTextAndReleasesItsRequests) {
  DmaManager& dma = DmaManager::Instance();
  // The row whose completions stall ends only by the deadline, so it is cut to 20 milliseconds.
  dma.set_deadline(std::chrono::milliseconds(20));
  // Three requests are needed so that faults set to strike after one or two of them hit a transfer
  // that is partly under way.
  std::vector<std::uint8_t> data(0x300000, 1);
  for (const bool to_device : {true, false}) {
    // The reset clears the previous direction's state, so it has to come before the injection,
    // which it would otherwise undo.
    Card().Reset();
    GetParam().inject(Card().faults());
    try {
      if (to_device) {
        dma.CopyToDevice(data.data(), 0, 0x300000);
      } else {
        dma.CopyFromDevice(data.data(), 0, 0x300000);
      }
      ADD_FAILURE() << "the transfer succeeded";
    } catch (const std::runtime_error& error) {
      // The text depends on the direction alone, not on which fault caused the failure.
      EXPECT_EQ(std::string(error.what()),
                to_device ? "Fail to transfer data to device" : "Fail to receive data from device");
    }
    // Requests obtained before the fault must be released too, not just the one that failed.
    EXPECT_EQ(Card().live_requests(), 0);
    // The manager serves the next transfer.
    Card().faults() = {};
    dma.CopyToDevice(data.data(), 0, 0x300000);
    EXPECT_EQ(Card().live_requests(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IntelTransferFailureTest,
    ::testing::Values(
        TransferFailure{"Start", [](FakeMcdmaCard::Faults& f) { f.start_fails_after = 1; }},
        TransferFailure{"NullRequest", [](FakeMcdmaCard::Faults& f) { f.null_request_after = 2; }},
        TransferFailure{"PollError", [](FakeMcdmaCard::Faults& f) { f.poll_fails = true; }},
        TransferFailure{"NoCompletion",
                        [](FakeMcdmaCard::Faults& f) { f.completions_stall = true; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::axo
