// Seeded random bf16 conv-layout subgraphs compiled through the subgraph compile driver on a
// second-generation architecture: the stores cover every output pixel and channel half of
// every batch element exactly once, and every weight load stays inside its node's blob.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "bf16_emit_rig.h"
#include "ir/ir_printer.h"
#include "virtual/compile/compile.h"
#include "virtual/instructions.h"
#include "virtual/parameter/pass_compute_parameters.h"

namespace nyra::compile {
namespace {

using instructions::CodeEmitter;
using instructions::InstructionVariant;
using instructions::LoadWeight;
using instructions::StoreTile;
using ir::DataType;
using nyra::test::FloatGraph;
using test::AddActRegular;
using test::AddActResidual;
using test::AddConv;
using test::OfKind;
using test::T4;

constexpr DataType kBf16 = DataType::BrainFloat16;

struct Net {
  ir::InternalGraph graph;
  std::string config;
};

// x (bf16, batch 2) -> conv -> ActRegularBf16 -> conv -> ActResidualBf16 (with the first
// activation) -> [2 x 2 max pool -> nearest x 2 upsampling] -> graph output.
Net RandomNet(unsigned seed) {
  std::mt19937 rng(seed);
  const auto pick = [&](std::vector<int32_t> values) {
    return values[std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng)];
  };
  const int32_t c = pick({64, 128});
  const int32_t side = pick({4, 8});
  const int32_t kernel = pick({1, 3});
  // Pooled sides stay multiples of the tiles the pool and upsampling pair can be cut into.
  const bool pool = pick({0, 1}) == 1 && side % 4 == 0;
  FloatGraph g;
  const ir::Tensor x = g.Add(ir::Var{T4("x", kBf16, c, side, side, 2)});
  const auto conv = [&](const std::string& id, const ir::Tensor& in) {
    ir::Tensor out = AddConv(g, id, in, c, DataType::Float32, 1, kernel);
    auto* node = g.graph.operators.back().get<ir::Conv2d>();
    const int32_t pad = kernel / 2;
    node->padding = {pad, pad, pad, pad};
    node->output.shape = ir::Shape({2, c, side, side}, ir::layout::NCHW);
    out.shape = node->output.shape;
    // Random weights, so that the blob holds no all-zero chunk by accident.
    auto* weights = g.graph.operators[g.graph.operators.size() - 2].get<ir::FloatVecConstant>();
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : weights->values) v = dist(rng);
    return out;
  };
  const ir::Tensor a1 = AddActRegular(g, "a1", conv("c1", x));
  ir::Tensor out = AddActResidual(g, "a2", conv("c2", a1), a1);
  if (pool) {
    ir::MaxPool2d p;
    p.input = out;
    p.kernel_h = 2;
    p.kernel_w = 2;
    p.strides = {2, 2};
    p.output = T4("pool", kBf16, c, side / 2, side / 2, 2);
    out = g.Add(p);
    out = g.Add(
        ir::UpsamplingFp{out, "nearest_neighbor", "asymmetric", T4("up", kBf16, c, side, side, 2)});
  }
  g.Output({out});
  // Tiles the tiling can cut these networks into: every window of the chain must fit the tile
  // limits, which the 3 x 3 kernels ahead of the pool and upsampling pair widen.
  const int32_t tile = kernel == 3 && pool ? 8 : pick({4, 8});
  const bool merge = pick({0, 1}) == 1;
  std::string config = "max_tile_height: " + std::to_string(tile) +
                       "\nmax_tile_width: " + std::to_string(tile) + "\n";
  if (merge) {
    config += "use_small_acc_mem: true\nmax_acc_tile_height: " + std::to_string(tile) +
              "\nmax_acc_tile_width: " + std::to_string(tile) + "\n";
  } else {
    config += "max_acc_tile_height: 64\nmax_acc_tile_width: 64\n";
  }
  return Net{g.graph, config};
}

class Bf16Program : public ::testing::TestWithParam<unsigned> {};

TEST_P(Bf16Program, StoresCoverTheOutputOnceAndWeightLoadsStayInTheirBlobs) {
  const Net net = RandomNet(GetParam());
  SCOPED_TRACE(net.config);
  const Arch arch = test::Orvik2Arch();
  const CCfg ccfg = CCfg::FromString(net.config).value();
  ir::InternalModule module;
  module.AddFunction("main") = net.graph;
  const ParameterContainer container = PassComputeParameters(module, arch, ccfg);
  test::Subgraph sub(net.graph);
  sub.params = container.parameters.at("main");
  CodeEmitter<InstructionVariant> code(0);
  try {
    code = sub.Compile(arch, ccfg);
  } catch (const std::exception& e) {
    FAIL() << e.what() << " for the network of seed " << GetParam() << ": " << net.graph;
  }

  // Every weight load reads rows of `channels` bytes inside one node's blob.
  for (const LoadWeight& load : OfKind<LoadWeight>(code)) {
    const int64_t first = load.buff_addr;
    const int64_t last = first + int64_t{load.count} * arch.channels;
    bool inside = false;
    for (const auto& entry : sub.params) {
      std::visit(
          [&](const auto& record) {
            const int64_t begin = static_cast<int64_t>(record.offset);
            const int64_t end = begin + static_cast<int64_t>(record.data.size());
            inside = inside || (first >= begin && last <= end && last > first);
          },
          entry.second);
    }
    EXPECT_TRUE(inside) << "LoadWeight at " << first << " of " << load.count << " rows";
  }

  // The output's pieces are channel halves of 32 bf16 channels, a plane of H x W x 64 bytes
  // each; batch element b starts b x (its bf16 bytes) after the output's offset.
  const ir::Tensor output = std::get<ir::OutputNode>(net.graph.operators.back()).outputs.at(0);
  const int32_t halves = output.shape.shape[1] / 32;
  const int32_t H = output.shape.shape[2];
  const int32_t W = output.shape.shape[3];
  const int64_t plane = int64_t{H} * W * arch.channels;
  std::vector<int32_t> covered(static_cast<size_t>(2 * halves * H * W), 0);
  for (const StoreTile& store : OfKind<StoreTile>(code)) {
    const int64_t start =
        sub.output_offsets.at(output.id) + int64_t{store.batch_index} * output.shape.size / 2 * 2;
    const int64_t rel = store.bufferAddr - start;
    ASSERT_GE(rel, 0);
    const int64_t half = rel / plane;
    ASSERT_LT(half, halves);
    const int64_t pixel = (rel % plane) / arch.channels;
    const int64_t y0 = pixel / W;
    const int64_t x0 = pixel % W;
    ASSERT_EQ(store.tile_depth, arch.channels);
    ASSERT_EQ(store.stride, W);
    for (int64_t y = y0; y < y0 + store.h; ++y) {
      for (int64_t xx = x0; xx < x0 + store.w; ++xx) {
        ASSERT_LT(y, H);
        ASSERT_LT(xx, W);
        ++covered[static_cast<size_t>(((store.batch_index * halves + half) * H + y) * W + xx)];
      }
    }
  }
  for (size_t i = 0; i < covered.size(); ++i) {
    ASSERT_EQ(covered[i], 1) << "output position " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Bf16Program, ::testing::Range(0u, 16u));

}  // namespace
}  // namespace nyra::compile
