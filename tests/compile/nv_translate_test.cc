// The artifact writers on the fake translator plug-in (LD_LIBRARY_PATH reaches it under all
// three translator file names). Its EncodeIp image is {0xE1, sub-function number, program
// size, buffer count, unit count, version}; its EncodeSim record is {0x5E, module, unit index,
// the unit's instruction count, position, version}; its simulator counts one cycle per record.
#include "compile/nv_translate.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact/artifact.h"
#include "config/ccfg.h"
#include "execute/nv_simulate.h"
#include "support/wrong_arch_text.h"
#include "virtual/code/func_low.h"

namespace nyra::compile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The tests that need one fixed architecture use this text. It selects the plug-in whose version
// byte is 1, so that byte closes each image and record they expect.
constexpr const char* kOrvik2cArch = "arch: AXOM180R0003";
constexpr std::uint8_t kOrvik2cVersion = 1;

// A configuration of `text` and the two tile limits every configuration must set.
CCfg Cfg(const std::string& text) {
  // The two limits go in front, so `text` may be empty, as in the run on the fake simulator, and
  // otherwise holds whole lines of its own.
  std::optional<CCfg> cfg = CCfg::FromString("max_tile_height: 8\nmax_tile_width: 16\n" + text);
  // This throws because gtest's ASSERT macros return void and cannot be used in a function that
  // returns a value.
  if (!cfg.has_value()) throw std::invalid_argument("test configuration does not parse");
  return *cfg;
}

// Nearly every field follows from `idx`, so a test can tell which area it read back. Area(7, 4.0f,
// true) starts at 448, has its layout flag set, since 7 is odd, and has zero point 7. The caller
// picks only the scale and the internal flag.
IoArea Area(std::int32_t idx, float scale, bool is_internal = false) {
  IoArea area;
  area.is_internal = is_internal;
  area.layout_flag = idx % 2 == 1;
  area.idx = idx;
  // Starts lie 64 apart and sizes are 32, so areas with different indices never overlap.
  area.start = 64 * idx;
  area.size = 32;
  area.dtype = static_cast<std::int32_t>(ir::DataType::UInt8);
  // The extents multiply to 1 * 2 * 4 * 4 = 32 elements, which matches the size of 32 for an 8-bit
  // type.
  area.shape = ir::Shape({1, 2, 4, 4}, ir::layout::NCHW);
  // The zero point names the area and the scale names the listing. An area listed twice with
  // different scales therefore shows which of its entries was kept.
  area.qtz_info = {{scale, idx}};
  return area;
}

// A subgraph of `instructions` program entries spread over the units `units` in turn, with
// `buffer_count` placed data buffers.
SubFuncLow Sub(std::int32_t index, int instructions, const std::vector<Unit>& units,
               int buffer_count, std::vector<IoArea> inputs, std::vector<IoArea> outputs,
               std::int32_t spill_size = 0) {
  SubFuncLow sub;
  sub.index = index;
  // The entries stay default-constructed. The tests look at how many there are, not at what they
  // hold.
  sub.program.resize(static_cast<std::size_t>(instructions));
  // Units are dealt out in turn. Five instructions over {load, store} put 0, 2 and 4 on load and 1
  // and 3 on store. `units` must not be empty when there are instructions, because the index is
  // taken modulo its size.
  for (int i = 0; i < instructions; ++i) {
    // The subgraph index fills the upper 32 bits and the position, counted from 1, the lower ones.
    // Instructions of two subgraphs thus never share an id: the first of subgraph 1 is 4294967297.
    sub.units[instructions::InstrId((std::int64_t{index} << 32) + i + 1)] =
        units[static_cast<std::size_t>(i) % units.size()];
  }
  for (int b = 0; b < buffer_count; ++b) {
    // Ids count from 1 while the placement counts from 0, so two buffers get ids 1 and 2 with 0
    // and 16.
    sub.buffers[buffer::DBuf{b + 1}] = PhysicalBuffer{Memory::DATA_MEM, 16 * b, 16};
  }
  sub.io.inputs = std::move(inputs);
  sub.io.outputs = std::move(outputs);
  sub.spill_size = spill_size;
  return sub;
}

// These are also the keys of the per-unit record map, so a test can look up a unit's records with
// the same constant it passed to Sub.
constexpr Unit kLoad{Module::LOAD_TILE, 0};
constexpr Unit kConv{Module::CONVOLUTION, 1};
constexpr Unit kStore{Module::STORE_TILE, 0};

// Two functions. "alpha": two subgraphs sharing external area 2 and internal area 7, where
// area 3 is an input and an output of the second; "beta": one subgraph.
std::map<std::string, FuncLow> TwoFunctions() {
  std::map<std::string, FuncLow> functions;
  FuncLow& alpha = functions["alpha"];
  alpha.params = {1, 2, 3};
  // Three instructions over three units give one each. With two buffers the image is {0xE1, 0, 3,
  // 2, 3, 1}.
  alpha.subfunctions.push_back(Sub(0, 3, {kLoad, kConv, kStore}, 2, {Area(0, 0.5f)},
                                   {Area(2, 0.25f), Area(7, 4.0f, true)}, 128));
  // The scales of areas 2, 7 and 3 differ between their listings on purpose: 0.25 then 9, 4 then
  // 8, 1 then 2. With equal scales the quantisation test could not tell which listing won. The
  // spill size is left at its default of 0.
  alpha.subfunctions.push_back(Sub(1, 5, {kLoad, kStore}, 1,
                                   {Area(2, 9.0f), Area(7, 8.0f, true), Area(3, 1.0f)},
                                   {Area(3, 2.0f), Area(1, 0.125f)}));
  alpha.identities = {{0, 4, 12}, {1, 5, 6}};
  FuncLow& beta = functions["beta"];
  beta.params = {9};
  // The index starts at 0 again, as each function numbers its own subgraphs.
  beta.subfunctions.push_back(Sub(0, 2, {kConv}, 4, {Area(0, 3.0f)}, {Area(1, 6.0f)}));
  return functions;
}

TEST(ToIP, ReadsBackWithOneImagePerSubgraphNumberedAfreshPerFunction) {
  const auto functions = TwoFunctions();
  const std::vector<std::uint8_t> artifact =
      ToIP(kOrvik2cArch, functions, Cfg("target: IP\nbatch_cutting_factor: 3\n"));
  // An IP artifact leads with byte 3. The other targets lead with 2 for the simulators, 4 for
  // Empty and 5 for Verilator.
  EXPECT_EQ(artifact.at(0), 3);
  const execute::IpModule module = ForIP(artifact);
  EXPECT_EQ(module.arch, kOrvik2cArch);
  EXPECT_EQ(module.batch_cutting_factor, 3);
  // ASSERT rather than EXPECT, here and before the subfunction checks, because the lines after it
  // index into the container whose size it checks.
  ASSERT_EQ(module.functions.size(), 2u);

  const axo::Function& alpha = module.functions.at("alpha");
  EXPECT_THAT(alpha.params, ElementsAre(1, 2, 3));
  ASSERT_EQ(alpha.subfunctions.size(), 2u);
  EXPECT_THAT(alpha.subfunctions[0].code, ElementsAre(0xE1, 0, 3, 2, 3, kOrvik2cVersion));
  // The second image has number 1, five program entries, one buffer and two units, although five
  // instructions are spread over those units: units are counted once each.
  EXPECT_THAT(alpha.subfunctions[1].code, ElementsAre(0xE1, 1, 5, 1, 2, kOrvik2cVersion));
  EXPECT_EQ(alpha.subfunctions[0].spill_size, 128);
  EXPECT_EQ(alpha.subfunctions[1].spill_size, 0);
  EXPECT_THAT(alpha.identities, ElementsAre(Identity{0, 4, 12}, Identity{1, 5, 6}));

  // Every area is listed, the internal ones too, with its flags, place and extents.
  const axo::Function::SubFunction& first = alpha.subfunctions[0];
  ASSERT_EQ(first.inputs.size(), 1u);
  ASSERT_EQ(first.outputs.size(), 2u);
  const axo::IoArea& internal = first.outputs[1];
  EXPECT_TRUE(internal.is_internal);
  EXPECT_TRUE(internal.layout_flag);
  EXPECT_EQ(internal.idx, 7);
  EXPECT_EQ(internal.start, 7 * 64);
  EXPECT_EQ(internal.size, 32);
  EXPECT_THAT(internal.shape, ElementsAre(1, 2, 4, 4));
  // Areas 2, 7 and 3 are all inputs here. Area 3 is listed again among the outputs, so the lists
  // are not reduced to distinct areas as the quantisation map is.
  EXPECT_EQ(alpha.subfunctions[1].inputs.size(), 3u);
  EXPECT_EQ(alpha.subfunctions[1].outputs.size(), 2u);

  const axo::Function& beta = module.functions.at("beta");
  ASSERT_EQ(beta.subfunctions.size(), 1u);
  // The second byte is 0 again rather than 2, which shows that numbering does not run on from
  // alpha's two subgraphs.
  EXPECT_THAT(beta.subfunctions[0].code, ElementsAre(0xE1, 0, 2, 4, 1, kOrvik2cVersion));
  EXPECT_TRUE(beta.identities.empty());
}

TEST(ToIP, QuantisationMapKeepsTheFirstListingOfEachExternalArea) {
  const execute::IpModule module = ForIP(ToIP(kOrvik2cArch, TwoFunctions(), Cfg("target: IP\n")));
  // The entries are gathered into a sorted map, so the comparison does not depend on the order in
  // which the module holds them.
  std::map<execute::QtzKey, float> scales;
  for (const auto& [key, parameters] : module.qtz_map) {
    ASSERT_EQ(parameters.size(), 1u);
    // The second half of the key is the area index, and Area uses that index as zero point. A
    // mismatch means that parameters were filed under the wrong area.
    EXPECT_EQ(parameters[0].zero_point, key.second);
    scales[key] = parameters[0].scale;
  }
  // Area 2 keeps the first subgraph's output entry, area 3 the second subgraph's input entry;
  // internal area 7 has none.
  const std::map<execute::QtzKey, float> expected = {{{"alpha", 0}, 0.5f},  {{"alpha", 1}, 0.125f},
                                                     {{"alpha", 2}, 0.25f}, {{"alpha", 3}, 1.0f},
                                                     {{"beta", 0}, 3.0f},   {{"beta", 1}, 6.0f}};
  // Whole maps are compared, so an extra key fails the test as surely as a missing one.
  EXPECT_EQ(scales, expected);
}

struct VersionCase {
  const char* name;
  std::string arch;
  // The last byte expected in the image, by which a plug-in makes itself known.
  std::uint8_t version;
};

class ToIPPlugInTest : public ::testing::TestWithParam<VersionCase> {};

// The function is as small as it can be: one instruction, one unit, no buffers and no areas. The
// first five bytes are then the same in every case and only the version byte depends on the
// architecture.
TEST_P(ToIPPlugInTest, EncodesWithThePlugInOfTheArchitecture) {
  std::map<std::string, FuncLow> functions;
  functions["f"].subfunctions.push_back(Sub(0, 1, {kLoad}, 0, {}, {}));
  const execute::IpModule module = ForIP(ToIP(GetParam().arch, functions, Cfg("target: IP\n")));
  EXPECT_THAT(module.functions.at("f").subfunctions.at(0).code,
              ElementsAre(0xE1, 0, 1, 0, 1, GetParam().version));
}

// Each case gives its name to its test, so names must be unique and made of characters that gtest
// accepts in test names.
INSTANTIATE_TEST_SUITE_P(Versions, ToIPPlugInTest,
                         ::testing::Values(VersionCase{"Orvik1", "arch: AXOM180R0002", 0},
                                           VersionCase{"Orvik2c", kOrvik2cArch, 1},
                                           VersionCase{"Latest", "arch: AXOK185R0001", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToIP, VerilatorArtifactDiffersOnlyInTargetAndTheTwoVerilatorValues) {
  const auto functions = TwoFunctions();
  // Both artifacts take the same batch factor and frequency, so that only the target can make them
  // differ.
  const std::string common = "batch_cutting_factor: 2\nsim_freq_mhz: 100\n";
  const std::vector<std::uint8_t> ip = ToIP(kOrvik2cArch, functions, Cfg("target: IP\n" + common));
  const std::vector<std::uint8_t> verilator =
      ToIP(kOrvik2cArch, functions, Cfg("target: Simulator:K115\n" + common));
  // The expected bytes are the Verilator lead byte, one byte for the simulated architecture and
  // one for the frequency. The rest of the IP artifact follows without its own lead byte, so the
  // result is two bytes longer than `ip`.
  std::vector<std::uint8_t> expected = {5, static_cast<std::uint8_t>(VerilatorSimulationArch::K115),
                                        100};
  expected.insert(expected.end(), ip.begin() + 1, ip.end());
  EXPECT_EQ(ip.at(0), 3);
  EXPECT_EQ(verilator, expected);
  const VerilatorSettings settings = ReadVerilatorSettings(verilator);
  EXPECT_EQ(settings.verilator_sim_arch, VerilatorSimulationArch::K115);
  EXPECT_EQ(settings.sim_freq_mhz, 100);
  // ForIP accepts the Verilator lead byte as well and reads the same two functions past the two
  // extra values.
  EXPECT_EQ(ForIP(verilator).functions.size(), 2u);
}

// ToIP and ToEmpty both lead with 4, but the bodies differ. The lead byte alone therefore does not
// make an artifact readable by ForEmpty, which must refuse this one.
TEST(ToIP, EmptyTargetWithCodeLeadsWithEmpty) {
  const std::vector<std::uint8_t> artifact =
      ToIP(kOrvik2cArch, TwoFunctions(), Cfg("target: Empty\n"));
  EXPECT_EQ(artifact.at(0), 4);
  EXPECT_THAT([&] { ForEmpty(artifact); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("Unexpected Encoding Type")));
}

// Both writers are checked, each with a target of its own, so the architecture text is the only
// thing wrong in either call.
TEST(ToIP, UnparsableArchitectureThrows) {
  test::ExpectWrongArchText([] { ToIP("arch: NOT_A_PRESET", TwoFunctions(), Cfg("target: IP\n")); },
                            "arch: NOT_A_PRESET");
  test::ExpectWrongArchText(
      [] { ToSim("arch: NOT_A_PRESET", TwoFunctions(), Cfg("target: Simulator\n")); },
      "arch: NOT_A_PRESET");
}

// The same subgraph encodes well under the name "f" in the plug-in test, so it is the function
// name "throwing" that makes the fake refuse.
TEST(ToIP, AnEncoderExceptionLeavesTheWriterAndThePlugInStaysUsable) {
  std::map<std::string, FuncLow> functions;
  functions["throwing"].subfunctions.push_back(Sub(0, 1, {kLoad}, 0, {}, {}));
  EXPECT_THAT([&] { ToIP(kOrvik2cArch, functions, Cfg("target: IP\n")); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("fake translator: refused")));
  // A second, ordinary call shows that the exception left nothing behind that would stop the next
  // translation.
  EXPECT_EQ(ForIP(ToIP(kOrvik2cArch, TwoFunctions(), Cfg("target: IP\n"))).functions.size(), 2u);
}

TEST(ToSim, ReadsBackWithPerUnitRecordsAndLeadsWithSimulatorForBf16) {
  const auto functions = TwoFunctions();
  // Both targets must give lead byte 2, so the bf16 variant cannot be told from the plain one by
  // that byte.
  for (const char* target : {"Simulator", "SimulatorBf16"}) {
    SCOPED_TRACE(target);
    const std::vector<std::uint8_t> artifact = ToSim(
        kOrvik2cArch, functions,
        Cfg(std::string("target: ") + target + "\nsim_freq_mhz: 250\nbatch_cutting_factor: 4\n"));
    EXPECT_EQ(artifact.at(0), 2);
    const execute::SimModule module = ForSim(artifact);
    EXPECT_EQ(module.arch, kOrvik2cArch);
    EXPECT_EQ(module.sim_freq_mhz, 250);
    EXPECT_EQ(module.batch_cutting_factor, 4);
    const sim::Function& alpha = module.functions.at("alpha");
    EXPECT_THAT(alpha.params, ElementsAre(1, 2, 3));
    EXPECT_THAT(alpha.identities, ElementsAre(Identity{0, 4, 12}, Identity{1, 5, 6}));
    // The size is asserted before the second subgraph is bound by reference.
    ASSERT_EQ(alpha.subfunctions.size(), 2u);
    const sim::Function::SubFunction& second = alpha.subfunctions[1];
    // Five instructions over load and store in turn: three on the load unit, two on store.
    const UnitRecords expected = {
        {kLoad, {{0x5E, 1, 0, 3, 0, 1}, {0x5E, 1, 0, 3, 1, 1}, {0x5E, 1, 0, 3, 2, 1}}},
        {kStore, {{0x5E, 2, 0, 2, 0, 1}, {0x5E, 2, 0, 2, 1, 1}}}};
    EXPECT_EQ(second.instructions, expected);
    ASSERT_EQ(second.inputs.size(), 3u);
    // Inputs keep their listed order 2, 7, 3, so position 1 is the internal area.
    EXPECT_EQ(second.inputs[1].idx, 7);
    EXPECT_TRUE(second.inputs[1].is_internal);
    // Each listing keeps its own parameters here: area 3 has scale 1 as an input, though its
    // output listing says 2.
    EXPECT_EQ(second.inputs[2].qtz_info.at(0).scale, 1.0f);
    // The second output is area 1, which starts at 64 * 1.
    EXPECT_EQ(second.outputs.at(1).start, 64);
    EXPECT_EQ(alpha.subfunctions[0].spill_size, 128);
    EXPECT_EQ(alpha.subfunctions[0].instructions.size(), 3u);
    // Beta runs both of its instructions on the convolution unit, so that one key holds two
    // records.
    EXPECT_EQ(module.functions.at("beta").subfunctions.at(0).instructions.at(kConv).size(), 2u);
  }
}

TEST(ToSim, ConsumedFunctionsGiveTheSameBytes) {
  const CCfg cfg = Cfg("target: Simulator\nsim_freq_mhz: 250\n");
  const std::vector<std::uint8_t> kept = ToSim(kOrvik2cArch, TwoFunctions(), cfg);
  std::map<std::string, FuncLow> functions = TwoFunctions();
  EXPECT_EQ(ToSim(kOrvik2cArch, std::move(functions), cfg), kept);
  EXPECT_EQ(ForSim(kept).functions.at("alpha").subfunctions.size(), 2u);
}

TEST(ToSim, ArtifactRunsOnTheFakeSimulator) {
  // An empty configuration text will do: ToSim needs no target line to write a readable simulator
  // artifact.
  const execute::SimModule module = ForSim(ToSim(kOrvik2cArch, TwoFunctions(), Cfg("")));
  sim::SimRunner runner(module.arch, module.functions.at("beta"), {}, {},
                        module.batch_cutting_factor);
  // Beta has one input and one output area of 1 x 2 x 4 x 4, so each buffer holds 32 floats. The
  // input pointer comes first in Run.
  std::vector<float> input(32, 1.0f);
  std::vector<float> output(32, 0.0f);
  // The fake simulator counts one cycle per record: beta's two convolution records.
  EXPECT_EQ(runner.Run({input.data(), output.data()}, "beta"), 2u);
}

TEST(ToEmpty, WritesTheFirstIdentityOfTheFirstFunction) {
  std::map<std::string, FuncLow> functions;
  // "b" is filled in first, but the map orders its functions by name, so "a" counts as the first
  // one.
  functions["b"].identities = {{9, 9, 9}};
  functions["a"].identities = {{1, 2, 100}, {3, 4, 5}};
  const std::vector<std::uint8_t> artifact = ToEmpty(functions);
  // Only {1, 2, 100} reaches the artifact, one byte per number. The second identity of "a" and the
  // whole of "b" are dropped.
  EXPECT_THAT(artifact, ElementsAre(0x04, 0xB9, 0x03, 1, 2, 100));
  EXPECT_EQ(ForEmpty(artifact), (Identity{1, 2, 100}));
}

TEST(ToEmpty, RefusesAMapWithoutFunctionOrIdentity) {
  EXPECT_THAT([] { ToEmpty({}); }, ::testing::ThrowsMessage<std::invalid_argument>(
                                       HasSubstr("no function was compiled")));
  std::map<std::string, FuncLow> functions;
  // Indexing alone inserts an empty function. The writer must complain about it by name and not
  // move on to "second", which does have an identity.
  functions["first"];
  functions["second"].identities = {{0, 1, 4}};
  EXPECT_THAT([&] { ToEmpty(functions); }, ::testing::ThrowsMessage<std::invalid_argument>(
                                               HasSubstr("function 'first' has none")));
}

}  // namespace
}  // namespace nyra::compile
