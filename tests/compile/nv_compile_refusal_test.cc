// Networks that a compile target cannot turn into code on an architecture are refused when
// they enter the compile road, with an exception naming the network, the node that shows it,
// the target and the architecture, instead of ending the process in code generation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "support/arch_test_util.h"
#include "support/host_cnn.h"
#include "support/host_quantized_net.h"
#include "support/standard_bf16_networks.h"
#include "support/temp_dir.h"

namespace {

using nyra::compile::FuncLow;

std::string RefusalConfig(const std::string& target) {
  return "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + target +
         "\ncompiler_workers: 1\nscheduler_config:\n  mode: Fast\n";
}

// A bf16 U-Net of a realistic image size: the network the refusal was first seen with.
const nyra::ir::Module& FloatUnet() {
  static const nyra::ir::Module mod = nyra::test::ResidualUnetModule("unet", 3, 64);
  return mod;
}

// A calibrated int8 CNN: convolutions, residual addition and pooling.
const nyra::ir::Module& QuantizedCnn() {
  static const nyra::ir::Module mod = nyra::test::QuantizeByCalibration(
      nyra::test::HostSimCheckCnnModule(/*depthwise=*/false, /*concat=*/false), "simcnn", 2);
  return mod;
}

// x (uint8 1x3x8x8) handed straight to the output: no operator to compile.
nyra::ir::Module RefusalPassThrough() {
  nyra::ir::Graph g;
  const nyra::ir::Tensor x =
      nyra::test::HostTensor("x", {1, 3, 8, 8}, nyra::ir::layout::NCHW, nyra::ir::DataType::UInt8);
  g.operators.emplace_back(nyra::ir::Var{x});
  g.operators.emplace_back(nyra::ir::OutputNode{{x}});
  g.quantization_params["x"] = {{0.02f, 128}};
  nyra::ir::Module mod;
  mod.functions["pass"] = g;
  return mod;
}

// The float CNN of support/host_cnn.h with its input x also listed as an output; with
// `alone`, x is the only output and the graph has no operator.
const nyra::ir::Module& FloatInputAlsoOutput(bool alone) {
  const auto make = [](bool only_x) {
    nyra::ir::Module mod = nyra::test::HostCnnModule();
    nyra::ir::Graph& g = mod.functions.at("cnn");
    const nyra::ir::Tensor x = g.operators.front().get<nyra::ir::Var>()->output;
    if (only_x) {
      g.operators.clear();
      g.operators.emplace_back(nyra::ir::Var{x});
      g.operators.emplace_back(nyra::ir::OutputNode{{x}});
    } else {
      g.operators.back().get<nyra::ir::OutputNode>()->outputs.push_back(x);
    }
    return mod;
  };
  static const nyra::ir::Module with_operators = make(false);
  static const nyra::ir::Module without = make(true);
  return alone ? without : with_operators;
}

class CompileRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  nyra::test::TempDir dir_;
  std::filesystem::path previous_;
};

struct RefusalCase {
  const char* label;
  std::function<const nyra::ir::Module&()> network;
  const char* arch;
  const char* target;
  std::vector<std::string> expected;  // each must appear in the message
};

const std::string kFloatOnInt8 =
    "compiles quantized networks, but network 'unet' is a float "
    "network (node 'stem_c' is a Conv2d)";
const std::string kNoConvUnits = "Architecture 'AXOM180R0003_R' has no convolution units";

// Both entry points of the compile road refuse every case with std::invalid_argument, before a
// pass or the code generator sees the network.
TEST_F(CompileRefusal, NetworksATargetCannotTakeAreRefusedNamingNetworkTargetAndArchitecture) {
  const RefusalCase cases[] = {
      {"float U-Net for IP on the second generation",
       FloatUnet,
       "arch: AXOM180R0003",
       "IP",
       {"Target IP " + kFloatOnInt8}},
      {"float U-Net for Simulator on a generic preset",
       FloatUnet,
       "arch: AXOM180R0001",
       "Simulator",
       {"Target Simulator " + kFloatOnInt8}},
      {"float U-Net for Empty",
       FloatUnet,
       "arch: AXOK145T0001",
       "Empty",
       {"Target Empty " + kFloatOnInt8}},
      {"float U-Net for VerilatorSimulator",
       FloatUnet,
       "arch: AXOM180R0003",
       "Simulator:K115",
       {"Target VerilatorSimulator " + kFloatOnInt8}},
      {"float U-Net for SimulatorBf16 on an int8 preset",
       FloatUnet,
       "arch: AXOM180R0001",
       "SimulatorBf16",
       {"Target SimulatorBf16 needs a second-generation architecture (has_axo2), and "
        "architecture 'arch: AXOM180R0001' is not one: network 'unet'"}},
      {"float U-Net for SimulatorBf16 on a first-generation preset",
       FloatUnet,
       "arch: AXOM180R0002",
       "SimulatorBf16",
       {"Target SimulatorBf16 needs a second-generation", "'AXOM180R0002'", "network 'unet'"}},
      {"int8 CNN for SimulatorBf16",
       QuantizedCnn,
       "arch: AXOM180R0003",
       "SimulatorBf16",
       {"Target SimulatorBf16 compiles float networks, but network 'simcnn' is a quantized "
        "network (node 'r1_c' is a QuantizedConv2d)"}},
      {"int8 CNN on the reshaper IP",
       QuantizedCnn,
       "arch: AXOM180R0003_R",
       "Simulator",
       {kNoConvUnits, "target Simulator", "network 'simcnn'"}},
      {"int8 CNN for IP on the reshaper IP",
       QuantizedCnn,
       "arch: AXOM180R0003_R",
       "IP",
       {kNoConvUnits, "target IP", "network 'simcnn'"}},
      // The road's block padding stopped at an internal check ("Graph input x is read by
      // GraphOutputs, not by a cast").
      {"float input that is also an output for SimulatorBf16",
       []() -> const nyra::ir::Module& { return FloatInputAlsoOutput(false); },
       "arch: AXOM180R0003",
       "SimulatorBf16",
       {"Target SimulatorBf16 cannot compile network 'cnn': graph input 'x' is also one of its "
        "outputs, and the bf16 road takes a float input with channels only through a cast for "
        "each node that reads it"}},
      {"float input that is the only output for SimulatorBf16",
       []() -> const nyra::ir::Module& { return FloatInputAlsoOutput(true); },
       "arch: AXOM180R0003",
       "SimulatorBf16",
       {"Target SimulatorBf16 cannot compile network 'cnn': graph input 'x' is also one of its "
        "outputs"}},
      {"float U-Net on the reshaper IP",
       FloatUnet,
       "arch: AXOM180R0003_R",
       "SimulatorBf16",
       {kNoConvUnits, "target SimulatorBf16", "network 'unet'"}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string cfg = RefusalConfig(c.target);
    const auto expect_refused = [&](const std::function<void()>& compile) {
      try {
        compile();
        ADD_FAILURE() << "compiled";
      } catch (const std::invalid_argument& error) {
        for (const std::string& text : c.expected)
          EXPECT_THAT(error.what(), ::testing::HasSubstr(text));
      }
    };
    expect_refused([&] { nyra::compile::Compile(c.network(), c.arch, cfg); });
    expect_refused([&] { nyra::compile::CompileToLow(c.network(), c.arch, cfg); });
  }
}

// The reshaper IP has no convolution units: its simulated road and its chip-exact interpreter
// refuse the same networks with the same text, naming the first operator (the interpreter used
// to compile them, so the two roads of the chip disagreed).
TEST_F(CompileRefusal, BothRoadsOfTheReshaperIpRefuseEveryOperatorAlike) {
  const struct {
    std::function<const nyra::ir::Module&()> network;
    const char* simulated;
    const char* interpreter;
    std::string expected;  // with the target's name in place of {target}
  } cases[] = {
      {QuantizedCnn, "Simulator", "InterpreterHw",
       kNoConvUnits + ", so target {target} cannot compile network 'simcnn' (its first operator "
                      "is node 'r1_c_padded')"},
      {FloatUnet, "SimulatorBf16", "InterpreterHwBf16",
       kNoConvUnits + ", so target {target} cannot compile network 'unet' (its first operator "
                      "is node 'stem_c')"},
  };
  for (const auto& c : cases) {
    for (const char* target : {c.simulated, c.interpreter}) {
      SCOPED_TRACE(target);
      const std::string expected =
          std::regex_replace(c.expected, std::regex("\\{target\\}"), target);
      try {
        nyra::compile::Compile(c.network(), "arch: AXOM180R0003_R", RefusalConfig(target));
        ADD_FAILURE() << "compiled";
      } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), expected);
      }
    }
  }
}

// A network without any operator still compiles to no subgraph wherever the road runs: the
// refusals concern what would have to become code.
TEST_F(CompileRefusal, AGraphWithoutOperatorsStillCompilesOnEveryRoad) {
  const struct {
    const char* arch;
    const char* target;
  } cases[] = {
      {"arch: AXOM180R0003_R", "Simulator"},
      {"arch: AXOM180R0003_R", "SimulatorBf16"},
      {"arch: AXOM180R0001", "SimulatorBf16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + c.target);
    const std::map<std::string, FuncLow> low =
        nyra::compile::CompileToLow(RefusalPassThrough(), c.arch, RefusalConfig(c.target));
    EXPECT_TRUE(low.at("pass").subfunctions.empty());
  }
}

// An architecture file with fewer convolution units than act units leaves the act units without
// convolution units to pair with: the compile fails with a message naming both counts, where it
// used to end the process with a division by zero in the scheduler.
TEST_F(CompileRefusal, FewerConvolutionUnitsThanActUnitsFailTheCompileNamingBothCounts) {
  const std::string arch = std::regex_replace(
      nyra::testing::FullDescription(nyra::testing::ExpectedPresetNamed("AXOM180R0003")),
      std::regex("convolution_unit_count: 6"), "convolution_unit_count: 2");
  ASSERT_THAT(arch, ::testing::HasSubstr("act_unit_count: 3"));
  for (const char* target : {"Empty", "Simulator"}) {
    SCOPED_TRACE(target);
    try {
      nyra::compile::CompileToLow(QuantizedCnn(), arch, RefusalConfig(target));
      ADD_FAILURE() << "compiled";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(),
                   "Convolution units cannot be paired with act units: the architecture has "
                   "convolution_unit_count 2 for act_unit_count 3, at least one per act unit is "
                   "needed");
    }
  }
}

// A 1xCxHxW uint8 input (three channels unless `c` says) through a kxk quantized convolution of
// dilation d and padding p on every side (stride 1) into four channels: the host quantized
// network with its convolution changed.
nyra::ir::Module DilatedConvolution(std::int32_t k, std::int32_t d, std::int32_t p, std::int32_t h,
                                    std::int32_t w, std::int32_t c = 3) {
  nyra::ir::Module mod = nyra::test::HostQuantizedModule("dilnet");
  const std::int32_t out_h = h + 2 * p - d * (k - 1);
  const std::int32_t out_w = w + 2 * p - d * (k - 1);
  const auto plane = [](std::int32_t height, std::int32_t width) {
    return nyra::ir::Shape({1, 4, height, width}, nyra::ir::layout::NCHW);
  };
  for (nyra::ir::NodeVariant& node : mod.functions.at("dilnet").operators) {
    if (auto* in = node.get<nyra::ir::Var>()) {
      in->output.shape = nyra::ir::Shape({1, c, h, w}, nyra::ir::layout::NCHW);
    } else if (auto* weight = node.get<nyra::ir::Int8VecConstant>()) {
      weight->values.resize(static_cast<std::size_t>(4 * c * k * k), 3);
      weight->output.shape = nyra::ir::Shape({4, c, k, k}, nyra::ir::layout::OIHW);
    } else if (auto* conv = node.get<nyra::ir::QuantizedConv2d>()) {
      conv->input.shape = nyra::ir::Shape({1, c, h, w}, nyra::ir::layout::NCHW);
      conv->weight.shape = nyra::ir::Shape({4, c, k, k}, nyra::ir::layout::OIHW);
      conv->dilations = {d, d};
      conv->padding = {p, p, p, p};
      conv->output.shape = plane(out_h, out_w);
    } else if (auto* bias = node.get<nyra::ir::BiasAdd>()) {
      bias->data.shape = plane(out_h, out_w);
      bias->output.shape = plane(out_h, out_w);
    } else if (auto* rq = node.get<nyra::ir::Requantize>()) {
      rq->input.shape = plane(out_h, out_w);
      rq->output.shape = plane(out_h, out_w);
    } else if (auto* out = node.get<nyra::ir::OutputNode>()) {
      out->outputs[0].shape = plane(out_h, out_w);
    }
  }
  return mod;
}

// A dilated convolution one of whose output pixels reads more inputs than a tile holds (a tile
// of at most 64 rows, 64 columns and one 512-word accumulator bank on these presets) has no
// tile of any size. The simulated road and the chip-exact interpreter of each preset refuse it
// with one text naming the node, and both compile the windows that fit; the interpreter used to
// compute what the Simulator refused ("Cannot satisfy tile constraints: subgraph 0 ...").
TEST_F(CompileRefusal, BothIntegerRoadsRefuseAConvolutionWindowNoTileHoldsAlike) {
  const std::string kNoTile = "Cannot satisfy tile constraints: node 'c' reads an input window of ";
  const std::string kLimits =
      " for one output pixel, which no tile holds (tile height 64, width 64 and area 512 at "
      "most, of the compiler configuration and the architecture)";
  // The padding refusal, which comes first where a preset pads fewer rows than the kernel's.
  const auto pads = [](int rows, const std::string& preset, int most) {
    return "Target {target} cannot compile network 'dilnet': node 'c' (QuantizedConv2d) pads " +
           std::to_string(rows) + " rows at the top, and architecture 'arch: " + preset +
           "' pads at most " + std::to_string(most);
  };
  // The presets that pad 31 rows or more, and all four.
  const std::vector<const char*> kWidePads = {"AXOM180R0002", "AXOM180R0003", "AXOK185R0003"};
  const std::vector<const char*> kAll = {"AXOM180R0002", "AXOM180R0003", "AXOK145T0001",
                                         "AXOK185R0003"};
  const struct {
    std::vector<const char*> presets;
    std::int32_t k, d, p, h, w;
    std::string expected;  // empty where both roads compile; {target} stands for the target
  } cases[] = {
      // The context module's plane of 16 rows: its widest window is 16 x 33.
      {kWidePads, 3, 16, 16, 16, 48, kNoTile + "16 x 33" + kLimits},
      {{"AXOK145T0001"}, 3, 16, 16, 16, 48, pads(16, "AXOK145T0001", 15)},
      // 16 x 32 is one accumulator bank: the largest window that fits.
      {kWidePads, 3, 16, 16, 16, 32, ""},
      // Dilation 8 keeps its 17 x 17 window within a bank, 12 and up do not.
      {kAll, 3, 8, 8, 24, 24, ""},
      {kAll, 3, 12, 12, 32, 32, kNoTile + "25 x 25" + kLimits},
      // Without padding the whole dilated kernel is the window, past the tile height at 32.
      {kAll, 3, 12, 0, 32, 32, kNoTile + "25 x 25" + kLimits},
      {kAll, 3, 16, 0, 40, 40, kNoTile + "33 x 33" + kLimits},
      {kAll, 3, 24, 0, 56, 56, kNoTile + "49 x 49" + kLimits},
      {kAll, 3, 32, 0, 72, 72, kNoTile + "65 x 65" + kLimits},
      {{"AXOK185R0003"}, 3, 32, 32, 16, 16, pads(32, "AXOK185R0003", 31)},
      // A 5x5 kernel spans twice as far: dilation 4 fits, dilation 8 does not.
      {kAll, 5, 4, 8, 24, 24, ""},
      {kWidePads, 5, 8, 16, 40, 40, kNoTile + "33 x 33" + kLimits},
      {kAll, 5, 8, 0, 40, 40, kNoTile + "33 x 33" + kLimits},
      {kAll, 5, 12, 0, 56, 56, kNoTile + "49 x 49" + kLimits},
      {kAll, 5, 16, 0, 72, 72, kNoTile + "65 x 65" + kLimits},
  };
  for (const auto& c : cases) {
    const nyra::ir::Module mod = DilatedConvolution(c.k, c.d, c.p, c.h, c.w);
    for (const char* preset : c.presets) {
      for (const char* target : {"Simulator", "InterpreterHw"}) {
        SCOPED_TRACE(std::string(preset) + " " + std::to_string(c.k) + "x" + std::to_string(c.k) +
                     " dilation " + std::to_string(c.d) + " padding " + std::to_string(c.p) +
                     " over " + std::to_string(c.h) + "x" + std::to_string(c.w) + " " + target);
        const std::string arch = std::string("arch: ") + preset;
        if (c.expected.empty()) {
          EXPECT_NO_THROW(nyra::compile::Compile(mod, arch, RefusalConfig(target)));
          continue;
        }
        const std::string expected =
            std::regex_replace(c.expected, std::regex("\\{target\\}"), target);
        try {
          nyra::compile::Compile(mod, arch, RefusalConfig(target));
          ADD_FAILURE() << "compiled";
        } catch (const std::invalid_argument& error) {
          EXPECT_EQ(error.what(), expected);
        }
      }
    }
  }
}

// A convolution whose window for one output pixel no tile holds, over 64 input channels (a
// whole channel group on every preset), runs a kernel row at a time on both integer roads. The
// refusal stays where one kernel row's window is itself wider than a tile (65 columns), for the
// IP with the bf16 unit (AXOM180R0003), whose visitor does not read by kernel rows, and for the
// three-channel input of the table above, whose rows the small-channel plan merges.
TEST_F(CompileRefusal, BothIntegerRoadsComputeAWindowPastTheTileLimitsByKernelRows) {
  const std::string kNoTile = "Cannot satisfy tile constraints: node 'c' reads an input window of ";
  const std::string kLimits =
      " for one output pixel, which no tile holds (tile height 64, width 64 and area 512 at "
      "most, of the compiler configuration and the architecture)";
  const struct {
    std::int32_t k, d, p, h, w;
    const char* window;
    bool computed;  // on the presets without the bf16 unit
  } cases[] = {
      {3, 12, 12, 32, 32, "25 x 25", true},
      {3, 12, 0, 32, 32, "25 x 25", true},
      {3, 16, 0, 40, 40, "33 x 33", true},
      {3, 24, 0, 56, 56, "49 x 49", true},
      // A row of 63 columns still fits a tile of 64.
      {3, 31, 0, 72, 72, "63 x 63", true},
      {3, 32, 0, 72, 72, "65 x 65", false},
      {5, 8, 0, 40, 40, "33 x 33", true},
      {5, 12, 0, 56, 56, "49 x 49", true},
      {5, 16, 0, 72, 72, "65 x 65", false},
  };
  for (const auto& c : cases) {
    const nyra::ir::Module mod = DilatedConvolution(c.k, c.d, c.p, c.h, c.w, 64);
    for (const char* preset : {"AXOM180R0002", "AXOM180R0003", "AXOK145T0001", "AXOK185R0003"}) {
      for (const char* target : {"Simulator", "InterpreterHw"}) {
        SCOPED_TRACE(std::string(preset) + " " + std::to_string(c.k) + "x" + std::to_string(c.k) +
                     " dilation " + std::to_string(c.d) + " padding " + std::to_string(c.p) +
                     " over " + std::to_string(c.h) + "x" + std::to_string(c.w) + " " + target);
        const std::string arch = std::string("arch: ") + preset;
        if (c.computed && std::string(preset) != "AXOM180R0003") {
          EXPECT_NO_THROW(nyra::compile::Compile(mod, arch, RefusalConfig(target)));
          continue;
        }
        try {
          nyra::compile::Compile(mod, arch, RefusalConfig(target));
          ADD_FAILURE() << "compiled";
        } catch (const std::invalid_argument& error) {
          EXPECT_EQ(error.what(), kNoTile + c.window + kLimits);
        }
      }
    }
  }
}

}  // namespace
