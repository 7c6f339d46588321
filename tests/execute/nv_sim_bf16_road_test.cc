// The bf16 simulated road against the bf16 interpreter: small float32 networks compiled for
// SimulatorBf16 on the second-generation preset and run on the second-generation plug-in's
// simulator give, bit for bit, what their InterpreterHwBf16 artifacts give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_cnn.h"
#include "support/host_transformer.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

const std::string kArch = "arch: AXOM180R0003";

std::string Config(const std::string& target) {
  return "max_tile_height: 64\nmax_tile_width: 64\ncompiler_workers: 1\ntarget: " + target +
         "\nscheduler_config:\n  mode: Fast\n";
}

// 16 x 16 x 16 input: conv 3x3 + bias + ReLU, a residual block (conv + bias, add, ReLU), 2x2
// max pooling, conv + bias + ReLU at half size, nearest upsampling and a 1x1 conv + bias.
ir::Module SmallBf16Cnn() {
  test::HostFloatNet net(9);
  const ir::Tensor x = net.Input("x", {1, 16, 16, 16});
  const ir::Tensor r1 = net.Conv("r1", x, 32, 3, true);
  const ir::Tensor r2 = net.Relu("r2", net.Add("res", net.Conv("c2", r1, 32, 3, false), r1));
  const ir::Tensor r3 = net.Conv("r3", net.MaxPool("pool", r2), 32, 3, true);
  return net.Module("small", {net.Conv("y", net.Upsample("up", r3), 16, 1, false)});
}

// One matrix multiply with its bias on 16 tokens of 64: [1, 16, 64] x [32, 64]^T + b.
ir::Module SingleMatMulBias() {
  test::HostTransformerNet net(5);
  const ir::Tensor x = net.Input("x", {1, 16, 64});
  return net.Module("small", {net.Linear("y", x, 32)});
}

// A feed-forward layer of a transformer on 16 tokens of 64: matrix multiply + bias + GELU to
// twice the width, matrix multiply + bias back, and the input added as the residual.
ir::Module SmallBf16FeedForward() {
  test::HostTransformerNet net(7);
  const ir::Tensor x = net.Input("x", {1, 16, 64});
  const ir::Tensor h = net.Gelu("h", net.Linear("fc1", x, 128));
  return net.Module("small", {net.Add("y", net.Linear("fc2", h, 64), x)});
}

// One head of causal attention over two sequences of 16 tokens of 64: its heads-into-batches
// conversions and their inverse run on batch numbers past the first sequence.
ir::Module SingleHeadAttentionB2() {
  test::HostTransformerNet net(11);
  const ir::Tensor x = net.Input("x", {2, 16, 64});
  return net.Module("small", {net.Attention("y", x, 1)});
}

// 8 x 8 x 4 input: conv to 16 channels, then two 3x3 convs (16 and 32 channels) concatenated to
// 48; the parts are not whole blocks, so the concatenation carries padding gaps inside it. The
// concatenation is the graph output, or is read by a 1x1 conv to 64 channels.
ir::Module ConcatOfPartsNet(bool conv_after) {
  test::HostFloatNet net(13);
  const ir::Tensor x = net.Input("x", {1, 4, 8, 8});
  const ir::Tensor t = net.Conv("t", x, 16, 3, true);
  const ir::Tensor k =
      net.Concat("cat", {net.Conv("a", t, 16, 3, false), net.Conv("b", t, 32, 3, false)});
  return net.Module("small", {conv_after ? net.Conv("y", k, 64, 1, false) : k});
}

// 6 x 6 input of one channel: a 1x1 conv to `narrow` channels, then a 3x3 conv to 5. The
// second conv reads few channels, but not a graph input: no duplicated layout, the plain kernel
// tap by tap, on both roads.
ir::Module NarrowConvChain(std::int32_t narrow) {
  test::HostFloatNet net(17);
  const ir::Tensor x = net.Input("x", {1, 1, 6, 6});
  const ir::Tensor t = net.Conv("t", x, narrow, 1, false, false);
  return net.Module("small", {net.Conv("y", t, 5, 3, false, false)});
}

// Attention of four heads over two sequences of two tokens of 4: sub-tiles so small that one is
// produced in a single cycle, where the merge of the tiles is ordered.
ir::Module TinyAttentionB2() {
  test::HostTransformerNet net(19);
  const ir::Tensor x = net.Input("x", {2, 2, 4});
  return net.Module("small", {net.Attention("y", x, 4)});
}

// 2 x 4 input of 40 channels pooled straight into the graph output: the input takes three
// blocks of 16 float32 channels in the I/O region, the last one padded, before the output's.
ir::Module PoolOfAnInputPastOneBlock() {
  test::HostFloatNet net(23);
  const ir::Tensor x = net.Input("x", {1, 40, 2, 4});
  return net.Module("small", {net.MaxPool("y", x)});
}

struct Network {
  const char* name;
  std::function<ir::Module()> build;
  std::size_t inputs;
  std::size_t outputs;
};

void PrintTo(const Network& net, std::ostream* os) { *os << net.name; }

// The transformer block: 16 tokens of 64, two heads of causal attention, LayerNorms, a GELU
// feed-forward layer and both residual sums (its attention mask holds rows of half a word); the
// same block with its sums in the pre-norm form x + f(LN(x)); the block over two sequences, and
// one attention head alone over two.
const Network kNetworks[] = {
    {"cnn", SmallBf16Cnn, 16 * 16 * 16, 16 * 16 * 16},
    {"concat_output", [] { return ConcatOfPartsNet(false); }, 4 * 8 * 8, 48 * 8 * 8},
    {"concat_conv", [] { return ConcatOfPartsNet(true); }, 4 * 8 * 8, 64 * 8 * 8},
    {"matmul_bias", SingleMatMulBias, 16 * 64, 16 * 32},
    {"feed_forward", SmallBf16FeedForward, 16 * 64, 16 * 64},
    {"transformer", [] { return test::HostTransformerBlockModule("small"); }, 16 * 64, 16 * 64},
    {"prenorm", [] { return test::HostPreNormTransformerBlockModule("small"); }, 16 * 64, 16 * 64},
    {"transformer_b2", [] { return test::HostTransformerBlockModule("small", 2); }, 2 * 16 * 64,
     2 * 16 * 64},
    {"attention_b2", SingleHeadAttentionB2, 2 * 16 * 64, 2 * 16 * 64},
    // Its residual sum reaches the concatenation both directly and through pooling, a conv and
    // upsampling.
    {"residual_cnn", [] { return test::HostResidualCnnModule("small"); }, 3 * 32 * 32, 4 * 32 * 32},
    {"tiny_attention_b2", TinyAttentionB2, 2 * 2 * 4, 2 * 2 * 4},
    {"pool_of_input_past_one_block", PoolOfAnInputPastOneBlock, 40 * 2 * 4, 40 * 1 * 2},
    {"narrow_chain_1", [] { return NarrowConvChain(1); }, 6 * 6, 5 * 6 * 6},
    {"narrow_chain_4", [] { return NarrowConvChain(4); }, 6 * 6, 5 * 6 * 6},
};

std::vector<float> RunArtifact(const std::vector<std::uint8_t>& artifact, std::vector<float> input,
                               std::size_t outputs) {
  const std::unique_ptr<execute::Executor> executor =
      execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  std::vector<float> output(outputs);
  execute::IoBuffers io{input.data(), output.data()};
  execute::Execute(executor.get(), "small", io);
  return output;
}

std::vector<std::uint32_t> Bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
  return bits;
}

class SimulatorBf16Road : public ::testing::TestWithParam<Network> {};

TEST_P(SimulatorBf16Road, MatchesInterpreterHwBf16BitForBit) {
  const Network& net = GetParam();
  // The interpreter road writes its Graphviz files into the working directory.
  test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const ir::Module mod = net.build();
  const std::vector<std::uint8_t> simulated = compile::Compile(mod, kArch, Config("SimulatorBf16"));
  const std::vector<std::uint8_t> interpreted =
      compile::Compile(mod, kArch, Config("InterpreterHwBf16"));
  std::filesystem::current_path(previous);
  ASSERT_EQ(simulated.at(0), 2);
  ASSERT_EQ(interpreted.at(0), 7);

  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> input(net.inputs);
  for (float& v : input) v = d(rng);
  const std::vector<float> expected = RunArtifact(interpreted, input, net.outputs);
  const std::vector<float> actual = RunArtifact(simulated, input, net.outputs);
  // Not a vanished result: most outputs are away from zero.
  int nonzero = 0;
  for (float v : expected) nonzero += v != 0.0f ? 1 : 0;
  EXPECT_GT(nonzero, static_cast<int>(net.outputs / 2));
  const std::vector<std::uint32_t> a = Bits(actual);
  const std::vector<std::uint32_t> e = Bits(expected);
  int mismatches = 0;
  for (std::size_t i = 0; i < net.outputs; ++i) {
    if (a[i] == e[i]) continue;
    if (++mismatches <= 5) {
      ADD_FAILURE() << "output " << i << ": simulator " << actual[i] << ", interpreter "
                    << expected[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The bf16 roads against the float32 interpreter, for convolutional networks: within what bf16
// rounding leaves of each value.
struct NearFloatCase {
  Network net;
  std::vector<std::string> targets;
};

void PrintTo(const NearFloatCase& c, std::ostream* os) { *os << c.net.name; }

class Bf16RoadsNearFloat : public ::testing::TestWithParam<NearFloatCase> {};

TEST_P(Bf16RoadsNearFloat, StayWithinBf16Tolerance) {
  const Network& net = GetParam().net;
  test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const ir::Module mod = net.build();
  const std::vector<std::uint8_t> reference = compile::Compile(mod, kArch, Config("Interpreter"));
  std::vector<std::vector<std::uint8_t>> roads;
  for (const std::string& target : GetParam().targets) {
    roads.push_back(compile::Compile(mod, kArch, Config(target)));
  }
  std::filesystem::current_path(previous);

  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> input(net.inputs);
  for (float& v : input) v = d(rng);
  const std::vector<float> expected = RunArtifact(reference, input, net.outputs);
  float scale = 0.0f;
  for (const float v : expected) scale = std::max(scale, std::fabs(v));
  ASSERT_GT(scale, 0.0f);
  for (std::size_t r = 0; r < roads.size(); ++r) {
    const std::string& target = GetParam().targets[r];
    const std::vector<float> actual = RunArtifact(roads[r], input, net.outputs);
    int far = 0;
    for (std::size_t i = 0; i < net.outputs; ++i) {
      if (std::fabs(actual[i] - expected[i]) <= 0.02f * scale) continue;
      if (++far <= 5) {
        ADD_FAILURE() << target << ", output " << i << ": " << actual[i] << ", float32 "
                      << expected[i];
      }
    }
    EXPECT_EQ(far, 0) << target;
  }
}

const std::vector<std::string> kBothRoads = {"SimulatorBf16", "InterpreterHwBf16"};

// The residual network concatenates two parts of 8 channels before its last convolution.
const NearFloatCase kNearFloatCases[] = {
    {kNetworks[0], kBothRoads},
    {kNetworks[1], kBothRoads},
    {kNetworks[2], kBothRoads},
    {kNetworks[9], kBothRoads},
};

INSTANTIATE_TEST_SUITE_P(Networks, Bf16RoadsNearFloat, ::testing::ValuesIn(kNearFloatCases),
                         [](const ::testing::TestParamInfo<NearFloatCase>& info) {
                           return std::string(info.param.net.name);
                         });

INSTANTIATE_TEST_SUITE_P(Networks, SimulatorBf16Road, ::testing::ValuesIn(kNetworks),
                         [](const ::testing::TestParamInfo<Network>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace nyra
