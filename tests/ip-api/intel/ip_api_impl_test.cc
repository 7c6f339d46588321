// The Intel card runtime on the fake MCDMA card: where a function goes in card memory, the
// registers of a run, the data a run moves, and every failure giving its blocks back.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ip_api_impl.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip-api-intel/dma_manager.h"
#include "ip-api/card_test_support.h"
#include "platform/mcdma/fake_mcdma_card.h"

namespace nyra::axo {
namespace {

using card_test::Area;
using card_test::CardArch;
using card_test::Code;
using card_test::TestProgram;
using platform::mcdma::FakeMcdmaCard;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Checks the Intel runtime from function to card and back on one process-wide fake MCDMA card. The
// fixture records the pool's free lists before a runtime exists and compares them after it is
// gone, so tests that expect failure also prove that their blocks returned. Tests build a small
// function, create the runtime, and inspect registers, card memory or the returned buffers after a
// run. An IP model is installed where computed output matters; otherwise bytes are planted in card
// memory. This constant is the first address of bank 1, where code and the second weight copy go.
constexpr std::uint64_t kBank1 = 0x200000000;

FakeMcdmaCard& Card() { return FakeMcdmaCard::Get(); }

// The test IP program on the fake card, with the weight copy that register 0xA20 names.
bool PlayOnCard(FakeMcdmaCard& card, std::size_t weight_count) {
  // One register holds a whole address here, so no halves need joining. Reading the registers when
  // the IP runs means that a wrong address shows as wrong output. `weight_count` has to equal the
  // length of the function's params.
  card_test::PlayTestProgram(
      card.Register(intel::kCodeAddress), card.Register(intel::kInputAddress),
      card.Register(intel::kWeightAddress), weight_count,
      [&](std::uint64_t a, void* b, std::size_t n) { card.Read(a, b, n); },
      [&](std::uint64_t a, const void* b, std::size_t n) { card.Write(a, b, n); });
  return true;
}

class IntelRuntimeTest : public ::testing::Test {
 protected:
  // The order matters: the card is reset before the manager is used, and the lists are recorded
  // before the test takes a block.
  IntelRuntimeTest() {
    Card().Reset();
    initial_ = DmaManager::Instance().pool().FreeLists();
  }
  ~IntelRuntimeTest() override {
    // Every block of every runtime object went back.
    EXPECT_EQ(DmaManager::Instance().pool().FreeLists(), initial_);
    // Requests are counted before the reset below, so that a leaked one is still visible.
    EXPECT_EQ(Card().live_requests(), 0);
    Card().Reset();
    // Tests of a missed deadline shorten it on the shared manager, which the next test uses as
    // well.
    DmaManager::Instance().set_deadline(std::chrono::seconds(60));
  }

  // The profiler is the fixture's own member, and a test can switch it on after creation and see
  // the next run timed.
  std::unique_ptr<IpApi> Create(const Function& function, int weight_units = 2) {
    return CreateIpApi(CardArch(weight_units), function, profiler_);
  }

  // The register writes of the last run, without the 0xA00 pulses.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> AddressWrites() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;
    for (const auto& write : Card().register_writes()) {
      if (write.first != intel::kControl) writes.push_back(write);
    }
    return writes;
  }

  Profiler profiler_;
  std::map<DdrIndex, std::vector<MemoryPool::AddrRange>> initial_;
};

// Input takes bytes 0 to 99 and output bytes 256 to 355, matching the program's offset of 256 and
// count of 100. The code is padded to 5000 bytes so that it needs more than one 4096-byte page.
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

TEST_F(IntelRuntimeTest, RunsTheFunctionThroughTheCard) {
  Card().SetIpModel([](FakeMcdmaCard& card) { return PlayOnCard(card, 3); });
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  std::uint8_t* in = api->InputPtr(0);
  ASSERT_NE(in, nullptr);
  // Asking again gives the same buffer, and so does asking after the run, so a caller may keep the
  // pointer.
  EXPECT_EQ(api->InputPtr(0), in);
  for (int i = 0; i < 100; ++i) in[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t*>& outputs = api->Run();
  ASSERT_THAT(outputs, ElementsAre(api->OutputPtr(0)));
  // Byte 4 meets weight 4 % 3 = 1, whose value is 2: 4 + 2 = 6 = 4 + 1 + 1.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(outputs[0][i], i + 1 + i % 3) << i;
  EXPECT_EQ(Card().ip_runs(), 1);
  EXPECT_EQ(api->InputPtr(0), in);
}

TEST_F(IntelRuntimeTest, PlacesTheFunctionInBothBanks) {
  Function function = OneSubFunction();
  function.subfunctions.push_back(function.subfunctions[0]);
  std::unique_ptr<IpApi> api = Create(function);
  // I/O block 356 + 64 -> 4096 bytes at the start of bank 0, code 5000 -> 8192 bytes per
  // sub-function in bank 1, weight copies after them.
  EXPECT_EQ(DmaManager::Instance().pool().FreeLists().at(DdrIndex{0}).front().first, 0x2000u);
  // Two code blocks take 0x4000 bytes and the second weight copy 0x1000, so bank 1 is free from
  // 0x5000 past its start. In bank 0 the I/O block and the first copy take 0x1000 each.
  EXPECT_EQ(DmaManager::Instance().pool().FreeLists().at(DdrIndex{1}).front().first,
            kBank1 + 2 * 0x2000 + 0x1000);
  // Only the first 8 bytes are compared, which hold the program; the rest of the code is zero
  // filler.
  EXPECT_EQ(Card().Read(kBank1, 8), Code({.output_offset = 256, .count = 100}));
  EXPECT_EQ(Card().Read(0x1000, 3), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(Card().Read(kBank1 + 0x4000, 3), (std::vector<std::uint8_t>{1, 2, 3}));
  Card().ClearLogs();
  api->Run();
  // The two groups differ only in register 0xA10, which moves on by one 0x2000 code block; input
  // and weight addresses are repeated for the second sub-function.
  EXPECT_THAT(AddressWrites(),
              ElementsAre(Pair(0xA10, kBank1), Pair(0xA18, 0), Pair(0xA20, 0x1000),
                          Pair(0xA28, kBank1 + 0x4000), Pair(0xA10, kBank1 + 0x2000),
                          Pair(0xA18, 0), Pair(0xA20, 0x1000), Pair(0xA28, kBank1 + 0x4000)));
  EXPECT_EQ(Card().ip_runs(), 2);
}

struct WeightUnits {
  const char* name;
  int units;
  std::vector<std::uint64_t> registers;
  std::vector<int> copies;  // the copy each register names
};

class IntelWeightUnitsTest : public IntelRuntimeTest,
                             public ::testing::WithParamInterface<WeightUnits> {};

TEST_P(IntelWeightUnitsTest, WritesOneRegisterPerUnitUpToFour) {
  std::unique_ptr<IpApi> api = Create(OneSubFunction(), GetParam().units);
  Card().ClearLogs();
  api->Run();
  std::vector<std::uint64_t> registers;
  std::vector<int> copies;
  for (const auto& [offset, value] : AddressWrites()) {
    // Code and input registers lie below the weight registers, so this leaves just the weight
    // addresses.
    if (offset < intel::kWeightAddress) continue;
    registers.push_back(offset);
    // The copies sit in different banks, so the address alone tells which one a register names.
    copies.push_back(value >= kBank1 ? 1 : 0);
  }
  EXPECT_EQ(registers, GetParam().registers);
  EXPECT_EQ(copies, GetParam().copies);
}

// Unit n uses register 0xA20 + 8n and copy n % 2, which spreads the units over both banks. Six
// units stop at 0xA38, the fourth register, and no units write none.
INSTANTIATE_TEST_SUITE_P(
    Counts, IntelWeightUnitsTest,
    ::testing::Values(WeightUnits{"None", 0, {}, {}}, WeightUnits{"One", 1, {0xA20}, {0}},
                      WeightUnits{"Three", 3, {0xA20, 0xA28, 0xA30}, {0, 1, 0}},
                      WeightUnits{"Six", 6, {0xA20, 0xA28, 0xA30, 0xA38}, {0, 1, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntelRuntimeTest, WritesTheFirstInputAreaAddressOrZero) {
  Function function = OneSubFunction();
  // The only area has index 1 and starts at 128, so a zero shows that the runtime looks for index
  // 0 and does not take the first area listed.
  function.subfunctions[0].inputs = {Area(1, 128, 64)};
  std::unique_ptr<IpApi> api = Create(function);
  Card().ClearLogs();
  api->Run();
  EXPECT_THAT(AddressWrites(), ::testing::Contains(Pair(0xA18, 0)));

  function.subfunctions[0].inputs = {Area(0, 128, 64)};
  // The old runtime has to go before the new one is built. With both alive, the second I/O block
  // could not start at address 0, and the expected 128 would be off.
  api.reset();
  api = Create(function);
  Card().ClearLogs();
  api->Run();
  EXPECT_THAT(AddressWrites(), ::testing::Contains(Pair(0xA18, 128)));
}

TEST_F(IntelRuntimeTest, TakesTheLaterSubFunctionsAreaOfAnIndex) {
  Function function = OneSubFunction();
  Function::SubFunction later = function.subfunctions[0];
  later.inputs = {Area(0, 512, 200)};
  later.outputs = {Area(0, 1024, 100)};
  function.subfunctions.push_back(later);
  std::unique_ptr<IpApi> api = Create(function);
  std::uint8_t* in = api->InputPtr(0);
  // The later area is 200 bytes long, so the buffer must have room for 200, not for the 100 of the
  // first sub-function.
  for (int i = 0; i < 200; ++i) in[i] = 0x40;
  // Nothing computes an output without an IP model, so the bytes are planted where the later
  // output area lies.
  Card().Write(1024, std::vector<std::uint8_t>(100, 0x77).data(), 100);
  Card().ClearLogs();
  const std::vector<std::uint8_t*>& outputs = api->Run();
  EXPECT_EQ(Card().Read(512, 200), std::vector<std::uint8_t>(200, 0x40));
  EXPECT_THAT(AddressWrites(), ::testing::Contains(Pair(0xA18, 512)));
  // One entry for output 0: the buffer of the later area.
  ASSERT_THAT(outputs, ElementsAre(api->OutputPtr(0)));
  EXPECT_EQ(std::vector<std::uint8_t>(outputs[0], outputs[0] + 100),
            std::vector<std::uint8_t>(100, 0x77));
}

TEST_F(IntelRuntimeTest, ZeroesThePaddingOfAShortInput) {
  Function function = OneSubFunction();
  std::unique_ptr<IpApi> api = Create(function);
  // The input's place is filled with old bytes first. A 100-byte input moves as 128 bytes, and the
  // last 28 must arrive as zeros, not stay 0x33.
  Card().Write(0, std::vector<std::uint8_t>(128, 0x33).data(), 128);
  std::uint8_t* in = api->InputPtr(0);
  for (int i = 0; i < 100; ++i) in[i] = 0x11;
  api->Run();
  std::vector<std::uint8_t> expected(128, 0);
  std::fill(expected.begin(), expected.begin() + 100, 0x11);
  EXPECT_EQ(Card().Read(0, 128), expected);
}

TEST_F(IntelRuntimeTest, RejectsAreasThatTheMovedTailReaches) {
  for (const bool inputs : {true, false}) {
    Function function = OneSubFunction();
    std::vector<IoArea>& areas =
        inputs ? function.subfunctions[0].inputs : function.subfunctions[0].outputs;
    // By their own sizes the areas only touch: the first covers 1000 to 1099 and the second starts
    // at 1100. Moved as 128 bytes, the first reaches 1127 and would overwrite the second.
    areas = {Area(3, 1000, 100), Area(5, 1100, 10)};
    try {
      Create(function);
      ADD_FAILURE() << "the overlapping areas were accepted";
    } catch (const std::invalid_argument& error) {
      // The message has to name both indexes, so that the user can find the clashing pair.
      EXPECT_THAT(error.what(), HasSubstr("idx 3"));
      EXPECT_THAT(error.what(), HasSubstr("idx 5"));
    }
  }
  // Areas that meet at a 64-byte boundary are fine.
  Function function = OneSubFunction();
  // A 64-byte area moves with no padding, so the next may start right at byte 64.
  function.subfunctions[0].inputs = {Area(0, 0, 64), Area(1, 64, 10)};
  EXPECT_NE(Create(function), nullptr);
}

TEST_F(IntelRuntimeTest, AnswersNullForIndexesWithoutAnArea) {
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  EXPECT_EQ(api->InputPtr(7), nullptr);
  // Asked twice, so that whatever the first lookup leaves behind cannot turn the second answer
  // into something other than null.
  EXPECT_EQ(api->InputPtr(7), nullptr);
  EXPECT_EQ(api->OutputPtr(7), nullptr);
  // The run must cope with indexes that were asked for but have no area.
  api->Run();
  EXPECT_TRUE(api->GetPowerData().empty());
}

TEST_F(IntelRuntimeTest, KeepsThePhaseTimesOfTheLastProfiledRun) {
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  api->Run();
  EXPECT_EQ(api->GetMetricInTime(), 0);
  EXPECT_EQ(api->GetMetricIpTime(), 0);
  EXPECT_EQ(api->GetMetricOutTime(), 0);
  // Spinning for two milliseconds gives the IP phase a floor of 2000 microseconds to test against.
  Card().SetIpModel([](FakeMcdmaCard&) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
    return true;
  });
  profiler_.enabled = true;
  api->Run();
  const std::int64_t ip = api->GetMetricIpTime();
  EXPECT_GE(ip, 2000);
  profiler_.enabled = false;
  api->Run();
  // With profiling off again, the run must not overwrite or clear the stored time.
  EXPECT_EQ(api->GetMetricIpTime(), ip);
}

TEST_F(IntelRuntimeTest, FailsWhenTheIpDoesNotFinishInTime) {
  std::unique_ptr<IpApi> api = Create(OneSubFunction());
  // The model never reports completion, so the run ends only by the deadline; 20 milliseconds
  // keeps the test short.
  DmaManager::Instance().set_deadline(std::chrono::milliseconds(20));
  Card().SetIpModel([](FakeMcdmaCard&) { return false; });
  // The inner handler checks the text and rethrows, so the outer check still proves that an
  // exception left the run.
  EXPECT_THROW(
      {
        try {
          api->Run();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "The IP did not finish sub-function 0 before the deadline");
          throw;
        }
      },
      std::runtime_error);
}

struct ConstructionFailure {
  const char* name;
  std::string arch;
  // Null for the row that fails on its architecture text and needs no card fault.
  void (*inject)(FakeMcdmaCard::Faults&);
  const char* message;
};

class IntelConstructionFailureTest : public IntelRuntimeTest,
                                     public ::testing::WithParamInterface<ConstructionFailure> {};

TEST_P(IntelConstructionFailureTest, GivesEveryBlockBack) {
  const ConstructionFailure& failure = GetParam();
  if (failure.inject != nullptr) failure.inject(Card().faults());
  Function function = OneSubFunction();
  // Two sub-functions let a fault strike when some blocks are already taken and filled.
  function.subfunctions.push_back(function.subfunctions[0]);
  ::testing::internal::CaptureStdout();
  try {
    // Calls the factory directly because the row supplies the architecture text. That the blocks
    // went back is checked in the fixture's destructor.
    CreateIpApi(failure.arch, function, profiler_);
    ADD_FAILURE() << "the construction succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), failure.message);
  }
  ::testing::internal::GetCapturedStdout();
}

// Each upload here is under 1 MiB and so takes one request. Failing after one start lets the first
// code block through and stops the second; a null request after three lets both code blocks and
// one weight copy through and stops the other copy.
INSTANTIATE_TEST_SUITE_P(
    Steps, IntelConstructionFailureTest,
    ::testing::Values(ConstructionFailure{"Arch", "arch: NO_SUCH_PRESET", nullptr,
                                          "Wrong arch config 'arch: NO_SUCH_PRESET'"},
                      // The second sub-function's code, then a weight copy.
                      ConstructionFailure{"Code", CardArch(2),
                                          [](FakeMcdmaCard::Faults& f) { f.start_fails_after = 1; },
                                          "Fail to transfer data to device"},
                      ConstructionFailure{
                          "Weights", CardArch(2),
                          [](FakeMcdmaCard::Faults& f) { f.null_request_after = 3; },
                          "Fail to transfer data to device"}),
    [](const auto& info) { return std::string(info.param.name); });

// The plug-in as the main library loads it: opened by file, its factory bound by name.
TEST_F(IntelRuntimeTest, RunsThroughThePluginBoundary) {
  void* library = dlopen(NYRA_RUNTIME_LIBRARY, RTLD_LAZY);
  ASSERT_NE(library, nullptr) << dlerror();
  using Factory = std::unique_ptr<IpApi> (*)(const std::string&, const Function&, const Profiler&);
  // The symbol lookup yields an untyped pointer, so nothing but agreement between this alias and
  // the exported factory keeps the call valid.
  const auto create = reinterpret_cast<Factory>(dlsym(library, "CreateIpApi"));
  ASSERT_NE(create, nullptr) << dlerror();
  Card().SetIpModel([](FakeMcdmaCard& card) { return PlayOnCard(card, 3); });
  {
    // The scope ends the runtime's life while the library is still loaded; after `dlclose` its
    // destructor code might be gone.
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
