// The first-generation board runtime on the fake board: placement in card memory, the I/O
// block checks, the prepared transfers, the register order of every power mode, the power
// series, the waits, and that every pool gets back what it gave.
#include <ip_api_impl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ip-api-orvik/dma_manager.h"
#include "ip-api/ip_api.h"
#include "orvik1_board_fixture.h"

namespace nyra::axo::orvik1_test {
namespace {

using Range = MemoryPool::AddrRange;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Rows = std::vector<std::vector<std::int64_t>>;

// The free lists of all four pools. Two equal values mean that every block taken in between went
// back and that the ranges joined up again as they were.
struct Pools {
  std::map<DdrIndex, std::vector<Range>> main, descriptors, one_shot, host;
  friend bool operator==(const Pools&, const Pools&) = default;
};

Pools Snapshot() {
  // The manager is shared by all tests in the process, so the tests compare a state before with
  // one after and do not assume fixed addresses.
  DmaManager& manager = DmaManager::Instance();
  return Pools{manager.MainPool().FreeLists(), manager.DescriptorPool().FreeLists(),
               manager.OneShotPool().FreeLists(), manager.HostPool().Pool().FreeLists()};
}

// Tells where the next block of a DDR will be placed, which lets a test work out card addresses in
// advance. Call it before CreateIpApi; afterwards it gives the first address behind the new
// blocks.
std::uint64_t FirstFree(DdrIndex ddr) {
  return DmaManager::Instance().MainPool().FreeLists().at(ddr).front().first;
}

// The writes of the IP control registers and the mailbox.
Writes IpWrites() {
  Writes writes;
  for (const auto& write : RegisterWrites()) {
    // The window ends at 0x19047, the last byte of the 64-bit code register at 0x19040. DMA
    // registers such as 0xB0000 fall outside, so transfers do not disturb the comparison.
    if ((write.first >= 0x19000 && write.first < 0x19048) || write.first == 0x10020) {
      writes.push_back(write);
    }
  }
  return writes;
}

// Low word first, then the high word 4 bytes on: 0x2002804000 for 0x19040 becomes 0x02804000 at
// 0x19040 and 0x20 at 0x19044. The lists are compared in order, so a swapped pair would fail.
void Put64(Writes& writes, std::uint32_t address, std::uint64_t value) {
  writes.push_back({address, static_cast<std::uint32_t>(value)});
  writes.push_back({address + 4, static_cast<std::uint32_t>(value >> 32)});
}

// code, block and its IP view of sub-function `code`.
void ProgramSub(Writes& writes, std::uint64_t code, std::uint64_t block) {
  // Each card address is written twice, once as it is and once moved by kIpView. The code address
  // has only the plain form.
  Put64(writes, 0x19040, code);
  Put64(writes, 0x19010, block);
  Put64(writes, 0x19018, block + kIpView);
}

// p0 and p1 are the parameter copies in DDR 0 and DDR 1, each followed by its view for the IP.
void ProgramParams(Writes& writes, std::uint64_t p0, std::uint64_t p1) {
  Put64(writes, 0x19020, p0);
  Put64(writes, 0x19028, p0 + kIpView);
  Put64(writes, 0x19030, p1);
  Put64(writes, 0x19038, p1 + kIpView);
}

// Returns the text of the exception, or an empty string if the call throws nothing, so a
// comparison with a real message also fails when no error occurs. What the call prints is captured
// to keep it out of the test output.
template <typename F>
std::string ErrorOf(F&& call) {
  std::string text;
  CapturedStdout([&] {
    try {
      call();
    } catch (const std::exception& error) {
      text = error.what();
    }
  });
  return text;
}

// Runs each test with the adder model as the IP and a short wait limit. Both the limit and the
// pools belong to the shared manager, so whatever a test changes there outlives the test object.
class BoardRuntime : public OrvikBoardTest {
 protected:
  void SetUp() override {
    OrvikBoardTest::SetUp();
    // A wait that is meant to fail ends after 100 ms. The error texts in the tests below contain
    // this number, so the two must change together.
    DmaManager::Instance().SetWaitLimit(std::chrono::milliseconds(100));
    TheBoard().SetIpModel(AdderIp);
  }
  void TearDown() override {
    // Errors noted by the IP model are looked at here for every test, so a wrong access fails even
    // a test that checks only timing or messages.
    EXPECT_EQ(TheBoard().IpModelError(), "");
    // Without this the 100 ms would stay in the shared manager and apply to whatever test runs
    // next in the process.
    DmaManager::Instance().SetWaitLimit(DmaManager::kDefaultWaitLimit);
    OrvikBoardTest::TearDown();
  }

  // Passed by reference: PhaseTimesOnlyWhenProfiling switches it after construction and later runs
  // follow. As a fixture member it outlives every API object created in a test body.
  Profiler profiler_;
};

TEST_F(BoardRuntime, RunsTheFunctionOnTheBoard) {
  const Pools before = Snapshot();
  {
    // The inner scope destroys the API before the second snapshot; otherwise its blocks would
    // still be missing from the pools.
    auto api = CreateIpApi("", TwoSteps(), profiler_);
    std::uint8_t* input = api->InputPtr(0);
    ASSERT_NE(input, nullptr);
    for (int i = 0; i < 100; ++i) input[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint8_t*>& outputs = api->Run();
    ASSERT_EQ(outputs, std::vector<std::uint8_t*>{api->OutputPtr(0)});
    for (int i = 0; i < 100; ++i) {
      // Each of the two steps adds 1 + i % 4, so byte 5 goes from 5 to 5 + 2 x 2 = 9. The largest
      // result stays below 256, so no byte wraps.
      ASSERT_EQ(outputs[0][i], i + 2 * (1 + i % 4)) << "byte " << i;
    }
    input[0] = 200;
    api->Run();
    // The second run uses the same buffers and prepared transfers: 200 + 2 x 1 = 202. Two runs of
    // two sub-functions make the 4 IP runs.
    EXPECT_EQ(api->OutputPtr(0)[0], 202);
    EXPECT_EQ(TheBoard().IpRuns(), 4);
  }
  EXPECT_EQ(Snapshot(), before);
}

// Areas ending at 4000 and 9000 and sub-function sizes of 100 and 5000: 14000 bytes, rounded to
// 16384. The block comes first from DDR 0, then each sub-function's code, then the parameter
// copies in DDR 0 and DDR 1; mode 0 programs each sub-function, the parameters and the start.
TEST_F(BoardRuntime, PlacesTheFunctionAndProgramsEachSubFunction) {
  // The code here is just filler for checking placement, so no model may act on it.
  TheBoard().SetIpModel(nullptr);
  Function function;
  function.subfunctions.push_back(Function::SubFunction{
      .code = std::vector<std::uint8_t>(5000, 1), .inputs = {Area(0, 0, 4000)}, .spill_size = 100});
  function.subfunctions.push_back(Function::SubFunction{.code = std::vector<std::uint8_t>(100, 2),
                                                        .outputs = {Area(0, 4000, 5000)},
                                                        .spill_size = 5000});
  function.params = std::vector<std::uint8_t>(10, 3);
  // Both addresses must be read before the API takes its blocks, as everything below is counted
  // from them.
  const std::uint64_t first = FirstFree(DdrIndex{0});
  const std::uint64_t first_ddr1 = FirstFree(DdrIndex{1});
  auto api = CreateIpApi("", function, profiler_);

  // The spill area is shared, so only the larger size counts: 9000 + 5000 = 14000, which takes
  // four pages of 4096.
  const std::uint64_t code0 = first + 16384;
  // Blocks are handed out in whole pages: 5000 bytes of code occupy 8192, and the 100 bytes of the
  // second sub-function occupy 4096.
  const std::uint64_t code1 = code0 + 8192;
  const std::uint64_t p0 = code1 + 4096;
  // Ten bytes of parameters take a full page in each DDR, and nothing else was taken from DDR 1.
  EXPECT_EQ(FirstFree(DdrIndex{0}), p0 + 4096);
  EXPECT_EQ(FirstFree(DdrIndex{1}), first_ddr1 + 4096);
  EXPECT_EQ(TheBoard().ReadCard(code0, 5000), function.subfunctions[0].code);
  EXPECT_EQ(TheBoard().ReadCard(code1, 100), function.subfunctions[1].code);
  EXPECT_EQ(TheBoard().ReadCard(p0, 10), function.params);
  EXPECT_EQ(TheBoard().ReadCard(first_ddr1, 10), function.params);

  // Recording starts after construction, so the list holds the writes of Run() alone.
  TheBoard().RecordRegisters(true);
  api->Run();
  Writes expected;
  for (const std::uint64_t code : {code0, code1}) {
    ProgramSub(expected, code, first);
    ProgramParams(expected, p0, first_ddr1);
    // The write to 0x19000 starts the IP, so it must come after the code, block and parameter
    // addresses of the same sub-function.
    expected.push_back({0x19000, 0});
  }
  EXPECT_EQ(IpWrites(), expected);

  // Any mode but 1 to 3 runs as mode 0 and leaves the series alone.
  TheBoard().ClearEvents();
  api->EnablePowerMeasurementMode(5);
  api->Run();
  EXPECT_EQ(IpWrites(), expected);
  const std::vector<PowerMeasurementData> power = api->GetPowerData();
  ASSERT_EQ(power.size(), 3u);
  EXPECT_EQ(power[0].name, "ORVIK1");
  EXPECT_EQ(power[1].name, "SoC");
  EXPECT_EQ(power[2].name, "Board");
  // The three series exist with their names even when nothing was measured; only their rows are
  // empty.
  for (const auto& series : power) EXPECT_TRUE(series.rows.empty()) << series.name;
}

// The chains that wrote into [low, low + size) during construction, as (channel, bytes).
std::vector<std::pair<int, std::uint64_t>> RunsInto(std::uint64_t low, std::uint64_t size) {
  // Finds chains by target: the first descriptor of a chain is read back from card memory, and its
  // card address decides whether the chain counts. The order of the result is the order in which
  // the chains ran.
  std::vector<std::pair<int, std::uint64_t>> runs;
  for (const auto& run : TheBoard().ChainRuns()) {
    const DmaDescInf first =
        DmaDescInf::Decode(TheBoard().ReadCard(run.descriptors.front(), 64).data());
    // The upper bound is exclusive, so a chain that starts at the next block is not counted with
    // this one.
    if (first.card_addr >= low && first.card_addr < low + size) {
      runs.push_back({run.channel, run.bytes});
    }
  }
  return runs;
}

TEST_F(BoardRuntime, MovesCodeAndAreasRoundedUpTo32) {
  Function function = OneStep();
  function.subfunctions[0].code.resize(5000);
  function.subfunctions.push_back(function.subfunctions[0]);
  function.subfunctions[1].code.resize(100);
  // With no areas of its own the second sub-function causes no transfers, so Run() adds exactly
  // one input chain and one output chain.
  function.subfunctions[1].inputs.clear();
  function.subfunctions[1].outputs.clear();
  const std::uint64_t first = FirstFree(DdrIndex{0});
  auto api = CreateIpApi("", function, profiler_);
  const std::uint64_t code0 = first + 4096;
  const std::uint64_t code1 = code0 + 8192;
  using Runs = std::vector<std::pair<int, std::uint64_t>>;
  // 5024 is 157 x 32, the next multiple of 32 after 5000. It splits into a full piece of 4096 on
  // channel 0 and the remaining 928 on channel 1.
  EXPECT_EQ(RunsInto(code0, 8192), (Runs{{0, 4096}, {1, 928}})) << "5000 bytes move as 5024";
  EXPECT_EQ(RunsInto(code1, 4096), (Runs{{0, 128}}));

  // Construction has already run chains for the code and other uploads, so the two of Run() are
  // found by counting from here.
  std::size_t runs_before = TheBoard().ChainRuns().size();
  api->Run();
  const auto& runs = TheBoard().ChainRuns();
  ASSERT_EQ(runs.size(), runs_before + 2);
  // Control value 1 belongs to the transfer towards the card and 3 to the one back to the host, so
  // the input moves first.
  EXPECT_EQ(runs[runs_before].control, 1u);
  EXPECT_EQ(runs[runs_before].bytes, 128u) << "a 100-byte input moves 128 bytes";
  EXPECT_EQ(runs[runs_before + 1].control, 3u);
  EXPECT_EQ(runs[runs_before + 1].bytes, 128u);
  // Each area of 100 bytes gets a whole page of host memory, and the output buffer directly
  // follows the input buffer.
  EXPECT_EQ(api->OutputPtr(0) - api->InputPtr(0), 4096) << "host buffers of 4096 bytes";
}

// start is the offset of a 40-byte output area in the I/O block; fits tells whether the
// construction should succeed.
struct BlockCase {
  const char* name;
  int start;
  bool fits;
};

class IoBlockEnd : public BoardRuntime, public ::testing::WithParamInterface<BlockCase> {};

// An area of 40 bytes moves 64: at 4050 it reaches past the 4096-byte block, at 4000 it fits.
TEST_P(IoBlockEnd, RejectsAreasPastTheBlock) {
  // The single code byte is no program for the adder, and these cases never call Run().
  TheBoard().SetIpModel(nullptr);
  Function function;
  // The area alone would fit: 4050 + 40 = 4090. Only the rounded length counts against it, as 4050
  // + 64 = 4114 is past 4096, while 4000 + 64 = 4064 is inside.
  function.subfunctions.push_back(
      Function::SubFunction{.code = {1}, .outputs = {Area(0, GetParam().start, 40)}});
  function.params = {1};
  const Pools before = Snapshot();
  if (GetParam().fits) {
    // The API is a temporary that is destroyed within this statement, so the snapshot below holds
    // for the successful case as well.
    EXPECT_NE(CreateIpApi("", function, profiler_), nullptr);
  } else {
    try {
      CreateIpApi("", function, profiler_);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
      // The text is compared letter by letter, so its spelling has to match the one in the runtime
      // exactly.
      EXPECT_STREQ(error.what(), "Main buffer is not enought");
    }
  }
  EXPECT_EQ(Snapshot(), before) << "a failed construction returns what it took";
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Starts, IoBlockEnd,
                         ::testing::Values(BlockCase{"PastTheEnd", 4050, false},
                                           BlockCase{"Inside", 4000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardRuntime, RejectsAnInputWhosePaddingReachesAnotherArea) {
  Function function = OneStep();
  // The 100-byte input at offset 0 ends before this area, but its transfer covers 128 bytes and
  // would overwrite the first 28 bytes of the output.
  function.subfunctions[0].outputs = {Area(1, 100, 28)};
  const Pools before = Snapshot();
  EXPECT_EQ(ErrorOf([&] { CreateIpApi("", function, profiler_); }),
            "Input area idx 0 moves bytes 0 to 127 of the I/O block, which overlap output area "
            "idx 1 (bytes 100 to 127)");
  EXPECT_EQ(Snapshot(), before);

  // 128 is the first start that the rounded input does not reach, so the same function is now
  // accepted.
  function.subfunctions[0].outputs = {Area(1, 128, 28)};
  EXPECT_NE(CreateIpApi("", function, profiler_), nullptr);
}

TEST_F(BoardRuntime, EmptyParametersCannotBeLoaded) {
  Function function = OneStep();
  function.params.clear();
  const Pools before = Snapshot();
  // A transfer of length 0 is refused by the DMA manager. Parameters are placed after the I/O
  // block and the code, so the snapshot also shows that those earlier blocks are returned.
  EXPECT_EQ(ErrorOf([&] { CreateIpApi("", function, profiler_); }), "Can not write memory");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(BoardRuntime, UnknownIndexesOwnNothing) {
  const Pools before = Snapshot();
  {
    auto api = CreateIpApi("", OneStep(), profiler_);
    EXPECT_EQ(api->InputPtr(3), nullptr);
    // Asked twice on purpose: the first call may leave an empty record for the index, and the
    // second has to give null for that record too.
    EXPECT_EQ(api->InputPtr(3), nullptr);
    EXPECT_EQ(api->OutputPtr(9), nullptr);
    api->InputPtr(0)[0] = 5;
    api->Run();
    EXPECT_EQ(api->OutputPtr(0)[0], 6) << "the empty records move nothing";
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(BoardRuntime, AnIndexListedTwiceKeepsTheLaterRecord) {
  Function function = TwoSteps();
  // Index 0 now appears as an input of both sub-functions. The snapshot at the end shows that the
  // record which was replaced does not keep its memory.
  function.subfunctions[1].inputs.push_back(Area(0, 0, 100));
  const Pools before = Snapshot();
  {
    auto api = CreateIpApi("", function, profiler_);
    for (int i = 0; i < 100; ++i) api->InputPtr(0)[i] = 10;
    api->Run();
    // Byte 1 gains 1 + 1 % 4 = 2 in each of the two steps, so 10 becomes 14.
    EXPECT_EQ(api->OutputPtr(0)[1], 10 + 2 * 2);
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(BoardRuntime, HostBuffersStartZeroed) {
  std::uint8_t* first = nullptr;
  {
    auto api = CreateIpApi("", OneStep(), profiler_);
    first = api->InputPtr(0);
    // Fills the whole host page, not only the 100 bytes of the area, so that leftovers beyond the
    // area would show up too.
    std::memset(first, 0xEE, 4096);
  }
  auto api = CreateIpApi("", OneStep(), profiler_);
  // The zero check has meaning only on memory that was dirtied before. It must stop here if
  // another block was given, since first would then point to a block that is no longer owned.
  ASSERT_EQ(api->InputPtr(0), first) << "the same block again";
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(first[i], 0) << "byte " << i;
}

TEST_F(BoardRuntime, PhaseTimesOnlyWhenProfiling) {
  TheBoard().SetIpModel([](Board& board) {
    // Gives the IP phase a known minimum length: 3 ms, seen below as at least 3000 microseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    AdderIp(board);
  });
  auto api = CreateIpApi("", OneStep(), profiler_);
  api->Run();
  // Without profiling the times are not taken at all, so they keep their start value of 0 although
  // the run took over 3 ms.
  EXPECT_EQ(api->GetMetricInTime(), 0);
  EXPECT_EQ(api->GetMetricIpTime(), 0);
  EXPECT_EQ(api->GetMetricOutTime(), 0);
  profiler_.enabled = true;
  api->Run();
  const std::int64_t ip_time = api->GetMetricIpTime();
  EXPECT_GE(ip_time, 3000);
  // The fake transfer can take less than a microsecond, so 0 is a valid time here and only a
  // negative one is ruled out.
  EXPECT_GE(api->GetMetricInTime(), 0);
  profiler_.enabled = false;
  api->Run();
  // A run without profiling leaves the last measured time as it was instead of clearing it.
  EXPECT_EQ(api->GetMetricIpTime(), ip_time);
}

TEST_F(BoardRuntime, AnIpThatNeverFinishesIsAnError) {
  auto api = CreateIpApi("", OneStep(), profiler_);
  // Set after construction; the start is accepted, but the status register stays 0 and the wait
  // runs into the 100 ms limit.
  TheBoard().SetIpFinishes(false);
  EXPECT_EQ(ErrorOf([&] { api->Run(); }),
            "IP did not finish within 100 ms: register 0x19008 reads 0x0, expected 0x1ffff");
}

// Ten low-profile records: rail k is a[k] x b[k]: 0P55V 0.5, 0P75V 0.5, 12P0V 3, 0P80V 8,
// 1P10V 2 x 0.5 x 1.5, 3P30V 0.625 (watts).
std::vector<std::uint8_t> LowProfileRecords() {
  // The first six floats are the a values and the next six the b values: the fourth rail is 4 x 2
  // = 8 W. The products are exact in binary, so the milliwatts can be compared exactly. The two
  // 99s belong to no rail and would spoil a sum if they were read.
  const float record[14] = {1, 2, 3, 4, 2, 5, 0.5f, 0.25f, 1, 2, 1.5f, 0.125f, 99, 99};
  std::vector<std::uint8_t> bytes(10 * sizeof record);
  for (int i = 0; i < 10; ++i) std::memcpy(bytes.data() + i * sizeof record, record, sizeof record);
  return bytes;
}

// The management controller answers after three runs of each sub-function; the parameters are
// programmed once per sub-function, before the repetitions.
TEST_F(BoardRuntime, LowProfileModeRepeatsUntilTheControllerAnswers) {
  TheBoard().SetBmc(3, LowProfileRecords());
  const std::uint64_t block = FirstFree(DdrIndex{0});
  const std::uint64_t p1 = FirstFree(DdrIndex{1});
  auto api = CreateIpApi("", TwoSteps(), profiler_);
  api->EnablePowerMeasurementMode(3);
  TheBoard().RecordRegisters(true);
  api->Run();
  // Three repetitions for each of the two sub-functions make 6 IP runs, with a single request to
  // the controller per sub-function.
  EXPECT_EQ(TheBoard().IpRuns(), 6);
  EXPECT_EQ(TheBoard().BmcRequests(), 2);

  const std::uint64_t code0 = block + 4096;
  const std::uint64_t p0 = code0 + 8192;
  Writes expected;
  for (const std::uint64_t code : {code0, code0 + 4096}) {
    ProgramSub(expected, code, block);
    // The request goes out after the code and block addresses but before the parameters, and
    // therefore before the first start, so that the measurement is pending while the IP repeats.
    expected.push_back({0x10020, 0xAB00000A});
    ProgramParams(expected, p0, p1);
    for (int run = 0; run < 3; ++run) expected.push_back({0x19000, 0});
  }
  EXPECT_EQ(IpWrites(), expected);

  // The second run shows which series start afresh and which grow.
  api->Run();
  const std::vector<PowerMeasurementData> power = api->GetPowerData();
  // Core is the sum of the first two rails: 0.5 W + 0.5 W = 1000 mW in each of the ten records.
  const std::vector<std::int64_t> core(10, 1000);
  // The SoC sum includes the two core rails again and comes to 10500 mW. The 12 V and 3.3 V rails
  // are left out and form the board series.
  const std::vector<std::int64_t> soc(10, 500 + 500 + 8000 + 1500);
  const std::vector<std::int64_t> board(10, 3000 + 625);
  EXPECT_EQ(power[0].rows, (Rows{core, core})) << "the last run's rows";
  EXPECT_EQ(power[1].rows, (Rows{soc, soc}));
  // Every run adds one row per sub-function, and the board rows are not cleared between runs: 2 x
  // 2 = 4.
  EXPECT_EQ(power[2].rows, (Rows{board, board, board, board})) << "kept across runs";
}

TEST_F(BoardRuntime, RevisionThreeModeSumsTheBoardRails) {
  // Currents of 1 to 8 A for the eight rails; the ninth value belongs to no rail and must not
  // enter a sum.
  const float record[9] = {1, 2, 3, 4, 5, 6, 7, 8, 99};
  std::vector<std::uint8_t> records(10 * sizeof record);
  for (int i = 0; i < 10; ++i)
    std::memcpy(records.data() + i * sizeof record, record, sizeof record);
  TheBoard().SetBmc(1, records);
  auto api = CreateIpApi("", OneStep(), profiler_);
  api->EnablePowerMeasurementMode(2);
  api->Run();
  // Rail k draws (k + 1) A: its power is that times its nominal voltage, in float.
  const float nominal[8] = {0.55f, 0.75f, 1.1f, 0.6f, 1.2f, 0.8f, 1.8f, 0.8f};
  std::int64_t core = 0;
  std::int64_t soc = 0;
  for (int k = 0; k < 8; ++k) {
    // The conversion cuts off the fraction, so the same float operations in the same order are
    // needed here; another order could end 1 mW lower.
    const auto milliwatts = static_cast<std::int64_t>(1000.0f * (record[k] * nominal[k]));
    if (k < 2) core += milliwatts;
    soc += milliwatts;
  }
  EXPECT_EQ(core, 550 + 1500);
  // Each of the eight rails can lose up to 1 mW when it is cut to an integer, hence the tolerance
  // of 8.
  EXPECT_NEAR(soc, 550 + 1500 + 3300 + 2400 + 6000 + 4800 + 12600 + 6400, 8);
  const std::vector<PowerMeasurementData> power = api->GetPowerData();
  EXPECT_EQ(power[0].rows, (Rows{std::vector<std::int64_t>(10, core)}));
  EXPECT_EQ(power[1].rows, (Rows{std::vector<std::int64_t>(10, soc)}));
  // This mode delivers no board power, so that series stays empty.
  EXPECT_TRUE(power[2].rows.empty());
}

TEST_F(BoardRuntime, ControllerFailuresAreErrors) {
  auto api = CreateIpApi("", OneStep(), profiler_);
  api->EnablePowerMeasurementMode(2);
  TheBoard().SetBmc(2, {}, true);
  EXPECT_EQ(ErrorOf([&] { api->Run(); }), "Can't get power measurement data");
  // So many polls are needed before an answer that the wait limit always comes first. The register
  // still shows the request, which is why the message ends in that value.
  TheBoard().SetBmc(1000000000, {});
  EXPECT_EQ(ErrorOf([&] { api->Run(); }),
            "The board's management controller gave no power measurement within 100 ms: "
            "register 0x10020 reads 0xab00000a");
}

// The ADC sampler collects for about 200 ms per sub-function while the IP repeats it, the
// parameters programmed before every repetition.
TEST_F(BoardRuntime, RevisionTwoModeSamplesTheAdcWhileTheIpRuns) {
  TheBridge().SetAdcCodes({100, 200, 300, 400, 500, 600, 700, 800});
  int runs = 0;
  int unprogrammed = 0;
  // Runs in place of the adder. The model clears the parameter register after each start, so a
  // repetition that was not programmed again reads 0 and is counted.
  TheBoard().SetIpModel([&](Board& board) {
    ++runs;
    if (board.Register(0x19020) == 0) ++unprogrammed;
    board.SetRegister(0x19020, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  auto api = CreateIpApi("", TwoSteps(), profiler_);
  api->EnablePowerMeasurementMode(1);
  api->Run();
  // The number of repetitions depends on timing, so only a lower bound of two per sub-function is
  // checked.
  EXPECT_GE(runs, 4);
  EXPECT_EQ(unprogrammed, 0);
  EXPECT_EQ(TheBridge().Opens(), 1);
  EXPECT_EQ(TheBridge().Closes(), 1) << "the monitor goes at the end of the run";

  // Power of rail c: code x 2.5 / 4095 volts through its gain and shunt, times its voltage.
  const float gain[8] = {100, 200, 200, 200, 200, 100, 200, 200};
  const float shunt[8] = {0.001f, 0.001f, 0.01f, 0.01f, 0.01f, 0.001f, 0.01f, 0.001f};
  const float nominal[8] = {0.55f, 0.75f, 1.1f, 0.6f, 1.2f, 0.8f, 1.8f, 0.8f};
  std::int64_t core = 0;
  std::int64_t soc = 0;
  for (int c = 0; c < 8; ++c) {
    // Written as a sum of ten equal codes, averaged and scaled. For code 100 this gives about
    // 0.061 V; through gain 100 and shunt 0.001 that is 0.61 A, and at 0.55 V it is cut to 335 mW.
    const float volts = static_cast<float>(10 * 100 * (c + 1)) * 2.5f / 10.0f / 4095.0f;
    const auto milliwatts =
        static_cast<std::int64_t>(1000.0f * (volts / gain[c] / shunt[c] * nominal[c]));
    if (c < 2) core += milliwatts;
    soc += milliwatts;
  }
  const std::vector<PowerMeasurementData> power = api->GetPowerData();
  // One row per sub-function with ten equal values, since the bridge returns the same codes on
  // every read.
  EXPECT_EQ(power[0].rows, (Rows(2, std::vector<std::int64_t>(10, core))));
  EXPECT_EQ(power[1].rows, (Rows(2, std::vector<std::int64_t>(10, soc))));
}

TEST_F(BoardRuntime, RevisionTwoModeFailures) {
  TheBoard().SetIpModel(nullptr);
  auto api = CreateIpApi("", OneStep(), profiler_);
  api->EnablePowerMeasurementMode(1);
  TheBridge().SetConnected(false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ErrorOf([&] { api->Run(); }), "FAILED to connect to I2C device.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "FT_Open FAILED!, ftStatus 4\n");

  TheBridge().SetConnected(true);
  // Lets the first hundred reads fail, so the sampler runs but has nothing to deliver for the
  // sub-function.
  for (int read = 1; read <= 100; ++read) TheBridge().FailRead(read);
  // The text is that of the standard library's out_of_range from std::map::at: the samples are
  // looked up by sub-function and there is no entry.
  EXPECT_EQ(ErrorOf([&] { api->Run(); }), "map::at") << "no sample for the sub-function";
}

}  // namespace
}  // namespace nyra::axo::orvik1_test
