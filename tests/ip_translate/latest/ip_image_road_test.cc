// The IP road of the generic IP against its Simulator road: calibrated networks (a residual
// addition that reads its skip tile at an offset past the first tile, a concatenated output of
// parts narrower than a channel group) are compiled for both targets; the IP artifact's image
// must be the encoding of the Simulator artifact's program, and the image, decoded and run on
// the generic simulator standing in for the device, must give the Simulator's outputs bit for
// bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "artifact/artifact.h"
#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_latest/ip-api/src/encoding/encoder.h"
#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "execute/nv_simulate.h"
#include "ip_translate/latest/sim_serdes.h"
#include "ip_translate/latest/unit_translation.h"
#include "support/standard_networks.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

std::string Config(const std::string& target) {
  return "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + target + "\n";
}

// x 16x32x32 -> a = 3x3 convolution to 24 channels with bias -> b = 3x3 convolution of a ->
// a + b: three tiles of the output read the skip tile at an offset.
ir::Module ResidualCase() {
  using A = test::StandardActivation;
  test::StandardNetBuilder net(89);
  const ir::Tensor x = net.Input("x", {1, 16, 32, 32});
  const ir::Tensor a = net.Conv("a", x, 24, 3, 1, 1, A::kNone);
  const ir::Tensor b = net.Conv("b", a, 24, 3, 1, 1, A::kNone);
  return test::QuantizeStandardNetwork(net.Module("convres", {net.Add("y", a, b)}));
}

// x 16x32x32 -> a, b = 3x3 convolutions to 16 channels with bias and ReLU -> the output
// concat(a, b), whose second part starts inside the first channel group.
ir::Module ConcatCase() {
  using A = test::StandardActivation;
  test::StandardNetBuilder net(118);
  const ir::Tensor x = net.Input("x", {1, 16, 32, 32});
  const ir::Tensor a = net.Conv("a", x, 16, 3, 1, 1, A::kReLU);
  const ir::Tensor b = net.Conv("b", x, 16, 3, 1, 1, A::kReLU);
  return test::QuantizeStandardNetwork(net.Module("concat", {net.Concat("y", {a, b})}));
}

struct NetworkCase {
  const char* name;
  ir::Module (*build)();
  const char* function;
  std::size_t output_size;
};

const NetworkCase kCases[] = {
    {"Residual", ResidualCase, "convres", 24 * 32 * 32},
    {"Concat", ConcatCase, "concat", 32 * 32 * 32},
};

// The decoded instructions of one unit's simulator records, by IP unit.
std::map<axo::Unit, std::vector<axo::LatestIpInstruction>> Decoded(
    const compile::UnitRecords& records) {
  std::map<axo::Unit, std::vector<axo::LatestIpInstruction>> lists;
  for (const auto& [unit, list] : records) {
    std::vector<axo::LatestIpInstruction>& out = lists[compile::TranslateUnit(unit)];
    for (const std::vector<std::uint8_t>& record : list) {
      out.push_back(sim::DecodeSerDes(record).instruction);
    }
  }
  return lists;
}

// The image keeps accumulator addresses as the device reads them: a convolution's output within
// its own unit's two banks (unit_acc_addr_bits wide), an act unit's input within its own region
// (act_acc_addr_bits wide). The simulator addresses the act units' whole accumulator space, in
// which act unit g's region starts at g << act_acc_addr_bits and holds the two banks of each
// convolution unit it serves, then of each depthwise unit.
uint32_t UnitAccumulatorBase(const axo::Arch& arch, const axo::Unit& unit) {
  if (unit.type == axo::Mod::Act) return unit.index << arch.act_acc_addr_bits;
  const bool depthwise = unit.type == axo::Mod::DepthwiseConv;
  const uint32_t acts = static_cast<uint32_t>(arch.act_unit_count);
  const uint32_t conv_per_act = static_cast<uint32_t>(arch.convolution_unit_count) / acts;
  const uint32_t dw_per_act = static_cast<uint32_t>(arch.depthwise_conv_unit_count) / acts;
  const uint32_t per_act = depthwise ? dw_per_act : conv_per_act;
  const uint32_t group = unit.index / per_act;
  const uint32_t slot = depthwise ? conv_per_act + unit.index % per_act : unit.index % per_act;
  const uint32_t unit_words = 2 * static_cast<uint32_t>(arch.acc_mem_bank_size);
  return (group << arch.act_acc_addr_bits) + slot * unit_words;
}

// The simulator records of an IP image: each instruction with an empty debug location, its
// accumulator addresses moved back from its unit's view to the whole accumulator space.
compile::UnitRecords RecordsOfImage(const axo::Arch& arch, const std::vector<std::uint8_t>& image) {
  std::map<axo::Unit, std::vector<compile::SerDesInstruction>> wire;
  // A plain name rather than a structured binding, which a lambda may not capture.
  for (const auto& unit_and_list : axo::Decoder(arch)(image)) {
    const axo::Unit& unit = unit_and_list.first;
    for (const axo::LatestIpInstruction& instruction : unit_and_list.second) {
      compile::SerDesInstruction record;
      std::visit(
          [&](auto x) {
            using T = decltype(x);
            if constexpr (std::is_same_v<T, axo::Convolution> ||
                          std::is_same_v<T, axo::DepthwiseConv>) {
              x.output_addr += UnitAccumulatorBase(arch, unit);
            } else if constexpr (std::is_same_v<T, axo::RunPipeline>) {
              x.input0_addr += UnitAccumulatorBase(arch, unit);
            }
            record.instruction = x;
          },
          instruction);
      wire[unit].push_back(std::move(record));
    }
  }
  return compile::SerializeSimRecords(wire);
}

// The IP artifact and the Simulator artifact of the case, and the Simulator's function with
// its instructions replaced by the decoded IP image.
struct Roads {
  std::vector<std::uint8_t> sim_artifact;
  execute::SimModule sim;
  sim::Function from_image;
  std::vector<std::string> image_mismatches;
};

Roads BuildRoads(const NetworkCase& c, const std::string& preset) {
  const std::string arch = "arch: " + preset;
  Roads roads;
  const test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const ir::Module mod = c.build();
  roads.sim_artifact = compile::Compile(mod, arch, Config("Simulator"));
  const execute::IpModule ip = compile::ForIP(compile::Compile(mod, arch, Config("IP")));
  std::filesystem::current_path(previous);
  roads.sim = compile::ForSim(roads.sim_artifact);
  const execute::SimModule& sim = roads.sim;
  const axo::Arch ip_arch = axo::Arch::FromString(arch).value();

  const sim::Function& simulated = sim.functions.at(c.function);
  const axo::Function& device = ip.functions.at(c.function);
  if (device.subfunctions.size() != simulated.subfunctions.size() ||
      device.params != simulated.params) {
    roads.image_mismatches.push_back("sub-function count or parameters");
  }
  roads.from_image = simulated;
  for (std::size_t s = 0; s < simulated.subfunctions.size(); ++s) {
    const std::vector<std::uint8_t>& image = device.subfunctions[s].code;
    if (axo::Encoder(ip_arch)(Decoded(simulated.subfunctions[s].instructions)) != image) {
      roads.image_mismatches.push_back("sub-function " + std::to_string(s));
    }
    roads.from_image.subfunctions[s].instructions = RecordsOfImage(ip_arch, image);
  }
  return roads;
}

// The generic-IP presets of the standard network table (one and two act units, with and
// without depthwise units), for each case.
class IpImageRoad : public ::testing::TestWithParam<std::tuple<NetworkCase, std::string>> {};

INSTANTIATE_TEST_SUITE_P(Presets, IpImageRoad,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values("AXOK145T0001", "AXOK185R0003")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param);
                         });

// One program: each image is the encoding of the Simulator's instructions.
TEST_P(IpImageRoad, TheImageIsTheEncodingOfTheSimulatorsProgram) {
  const auto& [c, preset] = GetParam();
  EXPECT_TRUE(BuildRoads(c, preset).image_mismatches.empty());
}

// The device's outputs: the decoded image run on the generic simulator. A convolution whose
// accumulator tile lies outside its own unit's banks would lose its address's high bits in the
// image and land on another unit's tile.
TEST_P(IpImageRoad, TheDecodedImageRunsToTheSimulatorsOutputs) {
  const auto& [c, preset] = GetParam();
  const Roads roads = BuildRoads(c, preset);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  std::vector<float> x(16 * 32 * 32);
  for (float& v : x) v = values(rng);
  std::vector<float> expected(c.output_size, NAN), got(c.output_size, NAN);
  std::vector<float> x_copy = x;
  execute::IoBuffers sim_io{x.data(), expected.data()};
  execute::Execute(
      execute::CreateExecutor(roads.sim_artifact, execute::DeviceRunTarget::NONE).get(), c.function,
      sim_io);
  sim::SimRunner runner(roads.sim.arch, roads.from_image, {}, {}, roads.sim.batch_cutting_factor);
  runner.Run({x_copy.data(), got.data()}, c.function);
  EXPECT_EQ(std::memcmp(expected.data(), got.data(), got.size() * sizeof(float)), 0);
  EXPECT_NE(expected.front(), expected.back());
}

}  // namespace
}  // namespace nyra
