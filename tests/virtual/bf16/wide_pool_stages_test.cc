// Global average pools over planes no tile holds (more than 512 pixels, or a side past 64) on
// the bf16 roads: the mean is computed in stages of equal windows. SimulatorBf16 and
// InterpreterHwBf16 agree bit for bit, and both stay within the bf16 rounding of float32, with
// the pooled value read by a 1x1 convolution or taken as a graph output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/float_graph_builder.h"
#include "support/graph_builder.h"
#include "support/host_cnn.h"
#include "support/road_outputs.h"
#include "virtual/bf16/wide_pool_stages.h"
#include "virtual/data_deps.h"

namespace nyra {
namespace {

using Buffers = std::vector<std::vector<float>>;

struct Case {
  const char* name;
  std::int32_t batch;
  std::int32_t channels;
  std::int32_t height;
  std::int32_t width;
  bool read_by_conv;  // else the pooled value is the graph output
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// x [N, C, H, W] -> global average pool [N, C, 1, 1] -> (a 1x1 convolution to 8 channels).
ir::Module Build(const Case& c) {
  ir::Graph g;
  const ir::Tensor x = test::HostTensor("x", {c.batch, c.channels, c.height, c.width});
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor pool = test::HostTensor("pool", {c.batch, c.channels, 1, 1});
  g.operators.emplace_back(ir::AvgPooling2d{x, pool});
  ir::Tensor out = pool;
  if (c.read_by_conv) {
    const ir::Tensor w = test::HostTensor("w", {8, c.channels, 1, 1}, ir::layout::OIHW);
    g.operators.emplace_back(
        ir::FloatVecConstant{test::SeededValues(8 * static_cast<std::size_t>(c.channels), 5), w});
    out = test::HostTensor("conv", {c.batch, 8, 1, 1});
    g.operators.emplace_back(ir::Conv2d{{1, 1}, {0, 0, 0, 0}, {1, 1}, 1, 8, pool, w, out});
  }
  g.operators.emplace_back(ir::OutputNode{{out}});
  ir::Module mod;
  mod.functions["pool"] = std::move(g);
  return mod;
}

// Noise over a ramp from the top left corner to the bottom right one, each channel its own
// offset: every mean is far from zero, and a window read twice or left out moves it.
std::vector<float> Input(const Case& c) {
  std::vector<float> values =
      test::SeededValues(static_cast<std::size_t>(c.batch) * c.channels * c.height * c.width, 11);
  const std::size_t plane = static_cast<std::size_t>(c.height) * c.width;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t y = (i % plane) / c.width, x = i % c.width;
    values[i] = 0.25f * values[i] + 0.5f * static_cast<float>(1 + (i / plane) % 3) +
                static_cast<float>(y + x) / static_cast<float>(c.height + c.width);
  }
  return values;
}

Buffers RunRoad(const ir::Module& mod, const std::string& arch, const std::string& target,
                const std::vector<float>& input) {
  return test::RunEveryOutput(mod, arch, target, "pool", input);
}

class WidePoolStages : public testing::TestWithParam<Case> {};

TEST_P(WidePoolStages, RoadsAgreeBitForBitAndStayNearFloat32) {
  const Case& c = GetParam();
  const ir::Module mod = Build(c);
  const std::vector<float> input = Input(c);
  const Buffers f32 = RunRoad(mod, "AXOM180R0001", "Interpreter", input);
  Buffers hw, sim;
  ASSERT_NO_THROW(hw = RunRoad(mod, "AXOM180R0003", "InterpreterHwBf16", input));
  ASSERT_NO_THROW(sim = RunRoad(mod, "AXOM180R0003", "SimulatorBf16", input));
  ASSERT_EQ(hw.size(), 1u);
  ASSERT_EQ(sim.size(), 1u);
  ASSERT_EQ(f32.size(), 1u);
  ASSERT_EQ(sim[0].size(), hw[0].size());
  ASSERT_EQ(f32[0].size(), hw[0].size());
  EXPECT_EQ(std::memcmp(sim[0].data(), hw[0].data(), hw[0].size() * sizeof(float)), 0)
      << "SimulatorBf16 against InterpreterHwBf16";
  float largest = 0.0f;
  for (float v : f32[0]) largest = std::max(largest, std::fabs(v));
  // The input, the window weights and each stage's means are rounded to bf16 (2^-9 each, the
  // weights' rounding the same way in every window); a 1x1 convolution adds its weights'
  // rounding and its sum's cancellation. They stay under a hundredth of the largest value here;
  // 2^-6 leaves room for other machines' float32 sums.
  const float bound = largest / 64.0f;
  for (std::size_t i = 0; i < hw[0].size(); ++i) {
    EXPECT_NEAR(hw[0][i], f32[0][i], bound) << "value " << i << " of InterpreterHwBf16";
  }
}

// Planes of more than 512 pixels, of a side past 64, of a prime side; one channel and 512.
const Case kCases[] = {
    {"p23x23_one_channel_conv", 1, 1, 23, 23, true},
    {"p23x23_512_channels_output", 1, 512, 23, 23, false},
    {"p48x48_33_channels_output", 1, 33, 48, 48, false},
    {"p48x48_batch_two_conv", 2, 33, 48, 48, true},
    {"p56x56_512_channels_conv", 1, 512, 56, 56, true},
    {"p56x56_batch_two_output", 2, 16, 56, 56, false},
    {"p112x112_one_channel_output", 1, 1, 112, 112, false},
    {"p112x112_batch_two_conv", 2, 16, 112, 112, true},
    {"p7x300_one_channel_conv", 1, 1, 7, 300, true},
    {"p7x300_batch_two_output", 2, 8, 7, 300, false},
};

INSTANTIATE_TEST_SUITE_P(Planes, WidePoolStages, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The stages the pass makes of a depthwise convolution of `h` x `w` windows over an `h` x `w`
// plane with weights `weight`, as "kh x kw / stride" per convolution in node order, after the
// checks that each stage's weights are the mean of its window, that an ActRegularBf16 of
// zero bias rounds each stage but the last to bf16 for the next, and that the last writes the
// convolution's own output. Empty when the graph comes back unchanged.
std::string StagesOf(std::int32_t h, std::int32_t w, float weight) {
  const Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  const compile::CCfg cfg =
      compile::CCfg::FromString("max_tile_height: 64\nmax_tile_width: 64\n").value();
  test::FloatGraph g;
  const ir::Tensor x = g.Var("x", {2, 4, h, w}, ir::layout::NCHW, ir::DataType::BrainFloat16);
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {0, 0, 0, 0};
  conv.strides = {1, 1};
  conv.groups = 4;
  conv.output_channels = 4;
  conv.input = x;
  conv.weight = g.Const("p_weights", {4, 1, h, w}, ir::layout::OIHW,
                        std::vector<float>(4 * static_cast<std::size_t>(h * w), weight),
                        ir::DataType::BrainFloat16);
  conv.output = test::FT("p", {2, 4, 1, 1}, ir::layout::NCHW);
  g.Add(conv);
  g.Output({conv.output});
  const ir::InternalGraph staged =
      compile::PassStageWidePoolsBf16(g.Module(), arch, cfg).functions.at("main");
  if (test::Bytes(staged) == test::Bytes(g.graph)) return "";
  std::map<std::string, const ir::FloatVecConstant*> constants;
  std::string stages;
  ir::Tensor reads = x;
  for (const ir::InternalNodeVariant& node : staged.operators) {
    if (const auto* constant = node.get<ir::FloatVecConstant>()) {
      constants.emplace(constant->output.id, constant);
    } else if (const auto* c = node.get<ir::Conv2d>()) {
      EXPECT_EQ(test::Bytes(c->input), test::Bytes(reads)) << c->output.id;
      const std::int32_t kh = c->weight.shape.at(2), kw = c->weight.shape.at(3);
      const std::vector<float>& values = constants.at(c->weight.id)->values;
      EXPECT_EQ(values.size(), 4u * static_cast<std::size_t>(kh * kw));
      for (float v : values) EXPECT_EQ(v, 1.0f / static_cast<float>(kh * kw)) << c->output.id;
      EXPECT_EQ(c->groups, 4);
      stages += (stages.empty() ? "" : " ") + std::to_string(kh) + "x" + std::to_string(kw) + "/" +
                std::to_string(c->strides.h) + "x" + std::to_string(c->strides.w);
      reads = c->output;
    } else if (const auto* act = node.get<ir::ActRegularBf16>()) {
      EXPECT_EQ(test::Bytes(act->input), test::Bytes(reads)) << act->output.id;
      EXPECT_EQ(act->output.type, ir::DataType::BrainFloat16);
      EXPECT_EQ(act->act_type, ir::ActApproxBf16Type::None);
      for (float v : constants.at(act->bias.id)->values) EXPECT_EQ(v, 0.0f);
      reads = act->output;
    }
  }
  EXPECT_EQ(test::Bytes(reads), test::Bytes(conv.output));
  return stages;
}

TEST(WidePoolStages, PlanesNoTileHoldsAreStagedInEqualWindowsAndOthersLeftAlone) {
  struct Row {
    std::int32_t h, w;
    bool mean;           // weights 1 / (h * w), else 1
    const char* stages;  // empty: unchanged
  };
  const Row rows[] = {
      // A window a tile holds, up to its area and sides, stays one convolution.
      {22, 22, true, ""},
      {8, 64, true, ""},
      {64, 8, true, ""},
      // Past the area or a side: the first window is the smallest that leaves a plane a tile
      // holds.
      {23, 23, true, "1x23/1x23 23x1/1x1"},
      {48, 48, true, "2x3/2x3 24x16/1x1"},
      {1, 65, true, "1x5/1x5 1x13/1x1"},
      {65, 1, true, "5x1/5x1 13x1/1x1"},
      {7, 300, true, "1x5/1x5 7x60/1x1"},
      {300, 300, true, "12x15/12x15 25x20/1x1"},
      // No pair covers 1024 x 1024: a first window of the most pixels, then a pair.
      {1024, 1024, true, "16x32/16x32 2x2/2x2 32x16/1x1"},
      // A prime side past the tile divides into no windows; a convolution that is no mean is
      // none of the pass's.
      {67, 67, true, ""},
      {48, 48, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.h) + " x " + std::to_string(row.w));
    const float weight = row.mean ? 1.0f / static_cast<float>(row.h * row.w) : 1.0f;
    EXPECT_EQ(StagesOf(row.h, row.w, weight), row.stages);
  }
}

// A side whose only divisors are 1 and itself, past the tile's 64, cannot be staged: the pool
// is still refused, naming it.
TEST(WidePoolStages, PlaneOfAPrimeSidePastTheTileIsStillRefused) {
  const ir::Module mod = Build({"p67x67", 1, 4, 67, 67, false});
  for (const char* target : {"InterpreterHwBf16", "SimulatorBf16"}) {
    SCOPED_TRACE(target);
    try {
      compile::Compile(mod, "arch: AXOM180R0003", test::SmallRoadConfig(target));
      ADD_FAILURE() << "compiled";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("node 'pool' reads an input window of 67 x 67"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace nyra
