// The Achronix card runtime on the fake ACX card: where a function goes in the end-point
// memory, the registers of a run, the data a run moves, and every failure giving its blocks
// back.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ip_api_impl.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ip-api-achronix/dma_manager.h"
#include "ip-api/card_test_support.h"
#include "platform/acxsdk/fake_acx_card.h"
#include "support/wrong_arch_text.h"

namespace nyra::axo {
namespace {

using card_test::Area;
using card_test::CardArch;
using card_test::Code;
using platform::acxsdk::FakeAcxCard;
using ::testing::ElementsAre;
using ::testing::Pair;

// Drives the Achronix runtime against one process-wide fake card and checks what reached it:
// register writes, card memory, descriptors and the bytes handed back. The fixture resets the
// fake, remembers the memory pool's free lists, and compares them again once the test's runtime
// object is gone. A test builds a function, creates the runtime through the factory, clears the
// card's logs where construction traffic would blur the check, and then runs it. Where output
// values matter, an installed IP model plays a tiny program found through the card's registers;
// elsewhere the logs or hand-written card memory are enough.
FakeAcxCard& Card() { return FakeAcxCard::Get(); }

// A card address spans two 32-bit registers, the high half four bytes above the low one. The high
// half is widened before the shift, because shifting a 32-bit value by 32 is undefined. With
// 0x6100 in the low register and 0x100 in the high one, the result is 0x10000006100.
std::uint64_t Address(const FakeAcxCard& card, std::uint32_t low) {
  return card.Register(low) | std::uint64_t{card.Register(low + 4)} << 32;
}

// The addresses come from the registers at the moment the IP runs, so a wrong register value shows
// up as wrong output bytes. `weight_count` has to match the length of the function's params.
// Returning true reports the IP as finished; a model that returns false makes the run hit its
// deadline.
bool PlayOnCard(FakeAcxCard& card, std::size_t weight_count) {
  card_test::PlayTestProgram(
      Address(card, achronix::kCodeAddress), Address(card, achronix::kInputAddress),
      Address(card, achronix::kWeightAddress), weight_count,
      [&](std::uint64_t a, void* b, std::size_t n) { card.Read(a, b, n); },
      [&](std::uint64_t a, const void* b, std::size_t n) { card.Write(a, b, n); });
  return true;
}

class AchronixRuntimeTest : public ::testing::Test {
 protected:
  // The snapshot is taken after the card reset and before the test body creates a runtime, so it
  // describes a pool with none of the test's blocks in it.
  AchronixRuntimeTest() {
    Card().Reset();
    initial_ = DmaManager::Instance().pool().FreeLists();
  }
  // The test body's locals are destroyed before the fixture, so a block still missing here was
  // never given back. The counters are read before the reset. The deadline goes back to 60 seconds
  // because the manager outlives the test and the next one would inherit a shortened value.
  ~AchronixRuntimeTest() override {
    EXPECT_EQ(DmaManager::Instance().pool().FreeLists(), initial_);
    EXPECT_EQ(Card().live_host_buffers(), 0);
    Card().Reset();
    DmaManager::Instance().set_deadline(std::chrono::seconds(60));
  }

  // The runtime sees later changes to `profiler_.enabled`, which the phase-time test depends on,
  // so the profiler has to outlive the returned object.
  std::unique_ptr<IpApi> Create(const Function& function, int weight_units = 2) {
    return CreateIpApi(CardArch(weight_units), function, profiler_);
  }

  // Drops the writes to the control register and keeps the rest in the order they were made, so
  // tests can compare whole register sequences.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> AddressWrites() const {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> writes;
    for (const auto& write : Card().register_writes()) {
      if (write.first != achronix::kControl) writes.push_back(write);
    }
    return writes;
  }

  Profiler profiler_;
  std::map<DdrIndex, std::vector<MemoryPool::AddrRange>> initial_;
};

// The output area ends at byte 356, and with 64 bytes of spill the I/O block needs 420 bytes,
// which fit one 4096-byte block. The 5000 code bytes need two such pages, 8192 bytes. The
// program's offset of 256 matches the start of the output area.
Function OneSubFunction() {
  Function function;
  function.subfunctions.push_back(
      Function::SubFunction{.code = Code({.output_offset = 256, .count = 100}, 5000),
                            .inputs = {Area(0, 0, 100)},
                            .outputs = {Area(0, 256, 100)},
                            .spill_size = 64});
  function.params = {1, 2, 3};
  return function;
}

TEST_F(AchronixRuntimeTest, RunsTheFunctionThroughTheCard) {
  Card().SetIpModel([](FakeAcxCard& card) { return PlayOnCard(card, 3); });
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  std::uint8_t* in = api->InputPtr(0);
  ASSERT_NE(in, nullptr);
  for (int i = 0; i < 100; ++i) in[i] = static_cast<std::uint8_t>(2 * i);
  const std::vector<std::uint8_t*>& outputs = api->Run();
  ASSERT_THAT(outputs, ElementsAre(api->OutputPtr(0)));
  // Input byte 5 is 10 and meets weight 5 % 3 = 2, whose value is 3, giving 13 = 10 + 1 + 2. The
  // largest sum is 199, so no byte wraps.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(outputs[0][i], 2 * i + 1 + i % 3) << i;
  EXPECT_EQ(Card().ip_runs(), 1);
}

TEST_F(AchronixRuntimeTest, PlacesEveryBlockInTheGddr6EndPoint) {
  Function function = OneSubFunction();
  // A second sub-function with the same content still gets its own code block, while the I/O block
  // and the weight copies are shared.
  function.subfunctions.push_back(function.subfunctions[0]);
  std::unique_ptr<IpApi> api = Create(function, 3);
  // I/O block 4096, two code blocks of 8192, three weight blocks of 4096, from 0 on.
  EXPECT_EQ(DmaManager::Instance().pool().FreeLists().at(DdrIndex{1}).front().first,
            0x1000u + 2 * 0x2000 + 3 * 0x1000);
  // Construction already used the card, so its log entries are dropped to leave only those of the
  // run.
  Card().ClearLogs();
  api->Run();
  // A sub-function writes code, input and three weight addresses, low half first. Between the two
  // groups only the code address moves, from 0x1000 to 0x1000 + 0x2000 = 0x3000.
  EXPECT_THAT(AddressWrites(),
              ElementsAre(Pair(0x40, 0x1000), Pair(0x44, 0), Pair(0x48, 0), Pair(0x4C, 0),
                          Pair(0x50, 0x5000), Pair(0x54, 0), Pair(0x58, 0x6000), Pair(0x5C, 0),
                          Pair(0x60, 0x7000), Pair(0x64, 0), Pair(0x40, 0x3000), Pair(0x44, 0),
                          Pair(0x48, 0), Pair(0x4C, 0), Pair(0x50, 0x5000), Pair(0x54, 0),
                          Pair(0x58, 0x6000), Pair(0x5C, 0), Pair(0x60, 0x7000), Pair(0x64, 0)));
  EXPECT_EQ(Card().Read(0x6000, 3), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(AchronixRuntimeTest, WritesZeroWithoutAFirstInput) {
  Function function = OneSubFunction();
  // Index 1 starts at 4096, so taking the first listed area in place of input 0 would put 0x1000
  // in register 0x48 and fail the check.
  function.subfunctions[0].inputs = {Area(1, 4096, 16)};
  std::unique_ptr<IpApi> api = Create(function, 1);
  Card().ClearLogs();
  api->Run();
  EXPECT_THAT(AddressWrites(), ::testing::IsSupersetOf({Pair(0x48, 0), Pair(0x4C, 0)}));
}

TEST_F(AchronixRuntimeTest, RejectsMoreThanThreeWeightUnits) {
  // A negative count is refused with the same text as one that is too large.
  for (const int units : {4, -1}) {
    try {
      Create(OneSubFunction(), units);
      ADD_FAILURE() << units << " weight units were accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Current runtime only supports 3 weight module");
    }
  }
}

TEST_F(AchronixRuntimeTest, TakesEmptyWeightBlocksAndSendsNothingToThem) {
  Function function = OneSubFunction();
  function.params.clear();
  std::unique_ptr<IpApi> api = Create(function, 3);
  // Only the code went to the card.
  EXPECT_EQ(Card().descriptors_built().size(), 1u);
  // The free list begins right after the I/O block and the code, at 0x3000, so the three empty
  // weight blocks took no room.
  EXPECT_EQ(DmaManager::Instance().pool().FreeLists().at(DdrIndex{1}).front().first,
            0x1000u + 0x2000);
}

TEST_F(AchronixRuntimeTest, TakesTheLaterSubFunctionsAreaOfAnIndex) {
  Function function = OneSubFunction();
  Function::SubFunction later = function.subfunctions[0];
  later.inputs = {Area(0, 512, 200)};
  later.outputs = {Area(0, 1024, 100)};
  function.subfunctions.push_back(later);
  std::unique_ptr<IpApi> api = Create(function);
  // No IP model is installed, so nothing computes an output. The bytes planted at 1024, the later
  // output area, have to come back; reading the earlier area at 256 would miss them.
  Card().Write(1024, std::vector<std::uint8_t>(100, 0x77).data(), 100);
  Card().ClearLogs();
  const std::vector<std::uint8_t*>& outputs = api->Run();
  EXPECT_THAT(AddressWrites(), ::testing::Contains(Pair(0x48, 512)));
  ASSERT_THAT(outputs, ElementsAre(api->OutputPtr(0)));
  EXPECT_EQ(std::vector<std::uint8_t>(outputs[0], outputs[0] + 100),
            std::vector<std::uint8_t>(100, 0x77));
}

TEST_F(AchronixRuntimeTest, AnswersNullForIndexesWithoutAnAreaAndSendsThemAsNothing) {
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  // Index 7 is in no sub-function. Asking for it is what adds it to the transfers counted below,
  // so these calls come before the run.
  EXPECT_EQ(api->InputPtr(7), nullptr);
  EXPECT_EQ(api->OutputPtr(7), nullptr);
  Card().ClearLogs();
  api->Run();
  // Input 0, input 7 (nothing) and outputs 0 and 7 (nothing): two commands each.
  EXPECT_EQ(Card().commands().size(), 8u);
  EXPECT_TRUE(api->GetPowerData().empty());
}

TEST_F(AchronixRuntimeTest, KeepsThePhaseTimesOfTheLastProfiledRun) {
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  api->Run();
  EXPECT_EQ(api->GetMetricIpTime(), 0);
  // The model spins for two milliseconds to give the IP phase a known lower bound, 2000 in the
  // microseconds that the metric counts.
  Card().SetIpModel([](FakeAcxCard&) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
    return true;
  });
  profiler_.enabled = true;
  api->Run();
  const std::int64_t ip = api->GetMetricIpTime();
  EXPECT_GE(ip, 2000);
  // An unprofiled run must leave the stored time alone, hence the exact comparison with the
  // earlier value.
  profiler_.enabled = false;
  api->Run();
  EXPECT_EQ(api->GetMetricIpTime(), ip);
}

TEST_F(AchronixRuntimeTest, FailsARunWhoseTransferOrIpFails) {
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  // The first argument is the descriptor list's status and the second the data's; 5 is the value
  // with which both succeed.
  Card().SetStatuses(5, 4);
  EXPECT_THROW(
      {
        try {
          api->Run();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Fail to transfer data to device");
          throw;
        }
      },
      std::runtime_error);
  Card().SetStatuses(5, 5);
  // The output transfer fails after the IP ran; the host buffer keeps its bytes.
  Card().SetIpModel([](FakeAcxCard& card) {
    // The model runs once the input has moved, so changing the data status here hits only the
    // output transfer.
    card.SetStatuses(5, 2);
    return true;
  });
  api->OutputPtr(0)[0] = 0x5A;
  try {
    api->Run();
    ADD_FAILURE() << "the run succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Fail to receive data from device");
  }
  EXPECT_EQ(Card().halts(), 1);
  EXPECT_EQ(api->OutputPtr(0)[0], 0x5A);

  // The previous model left the data status at 2, which would fail the input transfer before the
  // IP could miss its deadline.
  Card().SetStatuses(5, 5);
  DmaManager::Instance().set_deadline(std::chrono::milliseconds(20));
  Card().SetIpModel([](FakeAcxCard&) { return false; });
  try {
    api->Run();
    ADD_FAILURE() << "the run succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "The IP did not finish sub-function 0 before the deadline");
  }
}

TEST_F(AchronixRuntimeTest, GivesEveryBlockBackWhenTheConstructionFails) {
  Function function = OneSubFunction();
  function.subfunctions.push_back(function.subfunctions[0]);
  for (const auto& [list, data, message] :
       {std::make_tuple(5, 3, "Fail to transfer data to device"),
        std::make_tuple(2, 5, "Fail to send dma descriptors list")}) {
    // One row breaks the data status and the other the list status, so the message shows which
    // check fired. Blocks already taken are checked by the fixture's destructor.
    Card().SetStatuses(list, data);
    try {
      Create(function);
      ADD_FAILURE() << "the construction succeeded";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
  Card().SetStatuses(5, 5);
  test::ExpectWrongArchText([&] { CreateIpApi("arch: NO_SUCH_PRESET", function, profiler_); },
                            "arch: NO_SUCH_PRESET");
}

// In a fresh process (the death test re-runs the test program), with the DDR4 end point.
TEST(AchronixDdr4Test, PlacesEveryBlockAboveTheDescriptorWindow) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  // The end point is set before the first use of the manager in the child process. The five
  // addresses are folded into one flag because the parent sees only the exit code, and the runtime
  // is reset by hand because `std::exit` does not destroy locals.
  EXPECT_EXIT(
      {
        setenv("NV_ACHRONIX_EP", "DDR4", 1);
        Profiler profiler;
        std::unique_ptr<IpApi> api = CreateIpApi(CardArch(3), OneSubFunction(), profiler);
        api->Run();
        bool above = Card().trainings().size() == 1 && Card().trainings()[0].ddr4;
        for (const std::uint32_t low : {0x40u, 0x48u, 0x50u, 0x58u, 0x60u}) {
          above = above && Address(Card(), low) >= 0x10000006100;
        }
        api.reset();
        std::exit(above ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The plug-in as the main library loads it: opened by file, its factory bound by name.
TEST_F(AchronixRuntimeTest, RunsThroughThePluginBoundary) {
  void* library = dlopen(NYRA_RUNTIME_LIBRARY, RTLD_LAZY);
  ASSERT_NE(library, nullptr) << dlerror();
  using Factory = std::unique_ptr<IpApi> (*)(const std::string&, const Function&, const Profiler&);
  // The lookup by name carries no type, so this signature has to match the exported factory
  // exactly; the compiler cannot check it.
  const auto create = reinterpret_cast<Factory>(dlsym(library, "CreateIpApi"));
  ASSERT_NE(create, nullptr) << dlerror();
  Card().SetIpModel([](FakeAcxCard& card) { return PlayOnCard(card, 3); });
  {
    // The inner scope destroys the runtime before `dlclose`, since its destructor and virtual
    // functions live in the library.
    std::unique_ptr<IpApi> api = create(CardArch(2), OneSubFunction(), profiler_);
    for (int i = 0; i < 100; ++i) api->InputPtr(0)[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint8_t*>& outputs = api->Run();
    ASSERT_EQ(outputs.size(), 1u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(outputs[0][i], i + 1 + i % 3) << i;
  }
  dlclose(library);
}

}  // namespace
}  // namespace nyra::axo
