// Convolution chains of the float32 interpreter: which nodes a convolution's primitive takes in,
// and that the fused road gives the unfused road's values, for the outputs and for every tensor
// the host reads, in NCHW and in channels-last order; and that results routed through scratch
// keep the bits of the fused road that writes every result to its own buffer.
#include "interpreter/conv_fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter_test_util.h"
#include "support/float_resnet18.h"
#include "support/standard_networks.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::execute::interpreter {
namespace {

using dnnl_ops::ConvPostOp;
using testing::DataType;
using testing::Outputs;
using testing::T;
using Kind = ConvPostOp::Kind;

ir::Tensor Act(const std::string& id, int channels, int side, int batch = 1) {
  return T(id, DataType::Float32, {batch, channels, side, side});
}

std::vector<float> Random(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = d(rng);
  return values;
}

// Appends nodes to a graph whose input is "x" (batch x 8 x side x side).
class ChainGraph {
 public:
  explicit ChainGraph(int side = 20, int batch = 1) : side_(side), batch_(batch) {
    graph.operators.emplace_back(ir::Var{Act("x", 8, side, batch)});
  }
  ir::Tensor x() const { return Act("x", 8, side_, batch_); }

  // A 3x3 convolution (padding 1) to 8 channels, in `groups` groups.
  ir::Tensor Conv(const std::string& id, const ir::Tensor& in, int groups = 1) {
    const ir::Tensor w = T(id + ".w", DataType::Float32, {8, 8 / groups, 3, 3});
    graph.operators.emplace_back(
        ir::FloatVecConstant{Random(static_cast<std::size_t>(w.shape.size), seed_++), w});
    const ir::Tensor out = Act(id, 8, side_, batch_);
    graph.operators.emplace_back(ir::Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, groups, 8, in, w, out});
    return out;
  }
  ir::Tensor Bias(const ir::Tensor& in, const std::string& id) {
    const ir::Tensor b = T(id + ".b", DataType::Float32, {8});
    graph.operators.emplace_back(ir::FloatVecConstant{Random(8, seed_++), b});
    return Push(ir::BiasAdd{in, b, Like(in, id)});
  }
  ir::Tensor Relu(const ir::Tensor& in, const std::string& id) {
    return Push(ir::ReLU{in, Like(in, id)});
  }
  ir::Tensor Clip(const ir::Tensor& in, const std::string& id, float low, float high) {
    return Push(ir::Clip{low, high, in, Like(in, id)});
  }
  ir::Tensor HardTanh(const ir::Tensor& in, const std::string& id, float low, float high) {
    return Push(ir::HardTanh{in, low, high, Like(in, id)});
  }
  ir::Tensor Add(const ir::Tensor& lhs, const ir::Tensor& rhs, const std::string& id) {
    return Push(ir::AddOp{lhs, rhs, Like(lhs, id)});
  }
  ir::Tensor Observe(const ir::Tensor& in, const std::string& id) {
    ir::MinMaxObserver observer;
    observer.input = in;
    observer.output = Like(in, id);
    return Push(observer);
  }
  ir::InternalGraph Finish(std::vector<ir::Tensor> outputs) {
    graph.operators.emplace_back(Outputs(std::move(outputs)));
    return graph;
  }

  ir::InternalGraph graph;

 private:
  static ir::Tensor Like(const ir::Tensor& t, const std::string& id) {
    ir::Tensor out = t;
    out.id = id;
    return out;
  }
  template <class N>
  ir::Tensor Push(N node) {
    const ir::Tensor out = node.output;
    graph.operators.emplace_back(std::move(node));
    return out;
  }

  int side_;
  int batch_;
  unsigned seed_ = 1;
};

// A chain in a form that prints well when a comparison fails.
std::string Describe(const ConvChain& chain) {
  std::string text = chain.conv + ":";
  for (const std::string& member : chain.members) text += " " + member;
  text += " | bias " + chain.bias + " | residual " + chain.residual + " | ops";
  for (const ConvPostOp& op : chain.post_ops) {
    text += op.kind == Kind::kReLU ? " relu" : op.kind == Kind::kClip ? " clip" : " sum";
  }
  return text;
}

std::vector<std::string> Describe(const std::vector<ConvChain>& chains) {
  std::vector<std::string> texts;
  for (const ConvChain& chain : chains) texts.push_back(Describe(chain));
  return texts;
}

TEST(FindConvChains, TakesBiasReluAndResidualAdditionsOfResNet18) {
  const std::vector<ConvChain> chains =
      FindConvChains(test::FloatResNet18({.side = 64, .classifier = false}));
  ASSERT_EQ(chains.size(), 20u);  // every convolution: the stem, 16 in blocks, 3 downsamplings
  EXPECT_EQ(Describe(chains[0]),
            "stem: stem.bias stem.bias.relu | bias stem.b | residual  | ops relu");
  EXPECT_EQ(Describe(chains[2]),
            "layer1.0.conv2: layer1.0.conv2.bias layer1.0.add layer1.0.add.relu | bias "
            "layer1.0.conv2.b | residual maxpool | ops sum relu");
  // The downsampling branch is the residual of the second convolution's chain.
  EXPECT_EQ(Describe(chains[7]),
            "layer2.0.down: layer2.0.down.bias | bias layer2.0.down.b | residual  | ops");
  EXPECT_EQ(Describe(chains[6]),
            "layer2.0.conv2: layer2.0.conv2.bias layer2.0.add layer2.0.add.relu | bias "
            "layer2.0.conv2.b | residual layer2.0.down.bias | ops sum relu");
  // The graph output ends the last chain after the ReLU that writes it.
  EXPECT_EQ(chains.back().output(), "layer4.1.add.relu");
}

// Where a chain stops, one graph per case.
struct StopCase {
  const char* name;
  ir::InternalGraph (*build)();
  std::vector<std::string> chains;
};

const StopCase kStopCases[] = {
    {"GraphOutput",
     [] {
       ChainGraph g;
       return g.Finish({g.Conv("c", g.x())});
     },
     {}},
    {"ObservedBias",
     [] {
       ChainGraph g;
       const ir::Tensor b = g.Bias(g.Conv("c", g.x()), "b");
       const ir::Tensor r = g.Relu(b, "r");
       return g.Finish({g.Observe(b, "o"), r});
     },
     {"c: b | bias b.b | residual  | ops"}},
    // As the quantizer's calibration graph has them: each observer alone reads the tensor it
    // copies, and the chain goes on from the copy; the observer of the chain's result is not
    // the chain's.
    {"ObserversAlongTheChain",
     [] {
       ChainGraph g;
       const ir::Tensor x = g.Observe(g.x(), "xo");
       const ir::Tensor b = g.Observe(g.Bias(g.Conv("c", x), "b"), "bo");
       const ir::Tensor s = g.Observe(g.Add(b, x, "s"), "so");
       return g.Finish({g.Observe(g.Relu(s, "r"), "ro")});
     },
     {"c: b bo s so r | bias b.b | residual xo | ops sum relu"}},
    {"AdditionAfterActivation",
     [] {
       ChainGraph g;
       const ir::Tensor r = g.Relu(g.Bias(g.Conv("c", g.x()), "b"), "r");
       return g.Finish({g.Add(r, g.x(), "s")});
     },
     {"c: b r | bias b.b | residual  | ops relu"}},
    {"BiasAfterActivation",
     [] {
       ChainGraph g;
       return g.Finish({g.Bias(g.Relu(g.Conv("c", g.x()), "r"), "b")});
     },
     {"c: r | bias  | residual  | ops relu"}},
    {"TwoResidualAdditions",
     [] {
       ChainGraph g;
       const ir::Tensor s = g.Add(g.Conv("c", g.x()), g.x(), "s");
       return g.Finish({g.Add(g.x(), s, "t")});
     },
     {"c: s | bias  | residual x | ops sum"}},
    {"InvertedClip",
     [] {
       ChainGraph g;
       const ir::Tensor c = g.Clip(g.HardTanh(g.Conv("c", g.x()), "h", 0.0f, 6.0f), "k", 1, -1);
       return g.Finish({c});
     },
     {"c: h | bias  | residual  | ops clip"}},
    {"SecondActivation",
     [] {
       ChainGraph g;
       return g.Finish({g.Relu(g.Relu(g.Bias(g.Conv("c", g.x()), "b"), "r"), "s")});
     },
     {"c: b r | bias b.b | residual  | ops relu"}},
    {"AdditionOfItself",
     [] {
       ChainGraph g;
       const ir::Tensor c = g.Conv("c", g.x());
       return g.Finish({g.Add(c, c, "s")});
     },
     {}},
    // The primitive writes the chain's last tensor with the convolution result's extents: a
    // node that reads that result as fewer elements has a smaller buffer (a stored graph may
    // declare it so), and runs alone.
    {"ReluReadingFewerElements",
     [] {
       ChainGraph g;
       ir::Tensor c = g.Conv("c", g.x());
       c.shape = ir::Shape({1, 8, 10, 10}, ir::layout::NCHW);
       ir::Tensor r = c;
       r.id = "r";
       g.graph.operators.emplace_back(ir::ReLU{c, r});
       return g.Finish({r});
     },
     {}},
    {"BiasReadingFewerElements",
     [] {
       ChainGraph g;
       ir::Tensor c = g.Conv("c", g.x());
       c.shape = ir::Shape({1, 8, 10, 10}, ir::layout::NCHW);
       ir::Tensor b = c;
       b.id = "b";
       const ir::Tensor bias = T("b.b", DataType::Float32, {8});
       g.graph.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(8, 1.0f), bias});
       g.graph.operators.emplace_back(ir::BiasAdd{c, bias, b});
       return g.Finish({g.Relu(b, "r")});
     },
     {}},
};

class ChainStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(ChainStops, WhereTheGraphStopsIt) {
  EXPECT_EQ(Describe(FindConvChains(GetParam().build())), GetParam().chains);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainStops, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The fused road against the unfused one ----

enum Mode { kNchw = 0, kChannelsLast = 1, kFused = 2, kOwnBuffers = 4 };

struct Result {
  std::vector<float> output;
  std::map<std::string, std::vector<float>> tensors;  // every tensor the host can read
};

// Runs `graph` twice (the second run's input decides) and reads every tensor unless told not to.
Result RunGraph(const ir::InternalGraph& graph, int mode, bool read_tensors = true) {
  const auto interpreter =
      CreateInterpreter(graph, "net", compile::ExecutionTarget::Interpreter,
                        CompatibilityMode::NONE, testing::TestArch(), testing::DefaultCCfg());
  auto& f32 = dynamic_cast<F32Interpreter&>(*interpreter);
  if ((mode & kFused) != 0) f32.FuseConvolutions((mode & kOwnBuffers) == 0);
  if ((mode & kChannelsLast) != 0) f32.KeepActivationsChannelsLast();
  const ir::Tensor& in = graph.operators.front().get<ir::Var>()->output;
  const ir::Tensor& out = graph.operators.back().get<ir::OutputNode>()->outputs.front();
  Result result;
  result.output.resize(static_cast<std::size_t>(out.shape.size));
  for (unsigned seed : {5u, 6u}) {
    std::vector<float> input = Random(static_cast<std::size_t>(in.shape.size), seed);
    interpreter->Run({input.data(), result.output.data()});
  }
  if (!read_tensors) return result;
  for (const auto& [id, name] : interpreter->GetInterpreterNodeList()) {
    const auto info = interpreter->GetInterpreterBuffer(id);
    const auto* data = static_cast<const float*>(info->data);
    result.tensors[id].assign(data, data + info->size);
  }
  return result;
}

// The largest difference relative to the largest magnitude of `expected`.
double RelativeDifference(const std::vector<float>& actual, const std::vector<float>& expected) {
  if (actual.size() != expected.size()) return INFINITY;
  double worst = 0.0, largest = 0.0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    worst = std::max(worst, std::fabs(double{actual[i]} - expected[i]));
    largest = std::max(largest, std::fabs(double{expected[i]}));
  }
  return largest == 0.0 ? worst : worst / largest;
}

constexpr double kTolerance = 1e-5;

void ExpectSameValues(const ir::InternalGraph& graph, const std::vector<int>& modes) {
  const Result reference = RunGraph(graph, kNchw);
  for (const int mode : modes) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const Result result = RunGraph(graph, mode);
    EXPECT_LE(RelativeDifference(result.output, reference.output), kTolerance);
    ASSERT_EQ(result.tensors.size(), reference.tensors.size());
    for (const auto& [id, values] : reference.tensors) {
      EXPECT_LE(RelativeDifference(result.tensors.at(id), values), kTolerance) << id;
    }
  }
}

struct ValueCase {
  const char* name;
  ir::InternalGraph (*build)();
};

const ValueCase kValueCases[] = {
    {"BiasRelu",
     [] {
       ChainGraph g;
       return g.Finish({g.Relu(g.Bias(g.Conv("c", g.x()), "b"), "r")});
     }},
    {"ClippedRelus",
     [] {
       ChainGraph g;
       const ir::Tensor h = g.HardTanh(g.Bias(g.Conv("c", g.x()), "b"), "h", 0.0f, 0.5f);
       return g.Finish({g.Clip(h, "k", 0.1f, 0.3f)});
     }},
    {"ResidualOnTheLeft",
     [] {
       ChainGraph g;
       const ir::Tensor other = g.Conv("o", g.x());
       const ir::Tensor s = g.Add(g.Bias(g.Conv("c", g.x()), "b"), other, "s");
       return g.Finish({g.Relu(s, "r")});
     }},
    {"ResidualOnTheRightIsTheInput",
     [] {
       ChainGraph g;
       return g.Finish({g.Relu(g.Add(g.x(), g.Conv("c", g.x()), "s"), "r")});
     }},
    {"DepthwiseAtBatchTwo",
     [] {
       ChainGraph g(36, 2);
       return g.Finish({g.Relu(g.Bias(g.Conv("c", g.x(), 8), "b"), "r")});
     }},

    // Results a convolution alone reads, as its source: routed through scratch.
    {"ConvolutionsIntoConvolutions",
     [] {
       ChainGraph g;
       const ir::Tensor a = g.Relu(g.Bias(g.Conv("c1", g.x()), "b1"), "r1");
       const ir::Tensor d = g.Clip(g.Bias(g.Conv("c2", a, 8), "b2"), "k2", 0.0f, 6.0f);
       const ir::Tensor e = g.Conv("c3", d);
       const ir::Tensor f = g.Relu(g.Bias(g.Conv("c4", e, 8), "b4"), "r4");
       // Read twice: stays in its own buffer; the convolution after the addition is routed.
       const ir::Tensor s = g.Add(g.Conv("c5", f), f, "s5");
       return g.Finish({g.Relu(g.Conv("c6", s), "r6")});
     }},
    {"RoutedIntoAnObservedChain",
     [] {
       ChainGraph g;
       const ir::Tensor a = g.Relu(g.Bias(g.Conv("c1", g.x()), "b1"), "r1");
       const ir::Tensor o = g.Observe(g.Bias(g.Conv("c2", a, 8), "b2"), "o2");
       return g.Finish({g.Relu(o, "r2")});
     }},
};

class FusedChain : public ::testing::TestWithParam<ValueCase> {};

TEST_P(FusedChain, GivesTheUnfusedValuesInEitherOrder) {
  ExpectSameValues(GetParam().build(), {kChannelsLast, kFused, kFused | kChannelsLast});
}

INSTANTIATE_TEST_SUITE_P(Cases, FusedChain, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The output and every tensor the host reads, bit for bit, on the routed road and on the one
// that writes every result to its own buffer, in each activation order given.
void ExpectSameBits(const ir::InternalGraph& graph,
                    const std::vector<int>& orders = {kNchw, kChannelsLast}) {
  for (const int order : orders) {
    SCOPED_TRACE("mode " + std::to_string(order | kFused));
    const Result own = RunGraph(graph, order | kFused | kOwnBuffers);
    const Result routed = RunGraph(graph, order | kFused);
    const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    EXPECT_TRUE(same(routed.output, own.output));
    ASSERT_EQ(routed.tensors.size(), own.tensors.size());
    for (const auto& [id, values] : own.tensors) {
      EXPECT_TRUE(same(routed.tensors.at(id), values)) << id;
    }
  }
}

class RoutedChain : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RoutedChain, KeepsTheBitsOfOwnBuffers) { ExpectSameBits(GetParam().build()); }

INSTANTIATE_TEST_SUITE_P(Cases, RoutedChain, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every layer shape of MobileNetV2, in the order the Interpreter target keeps: each expansion,
// depthwise and projection result but the residual sums' inputs goes through scratch.
TEST(RoutedMobileNetV2, KeepsTheBitsOfOwnBuffers) {
  ir::InternalModule module = compile::passTransformToInternalIr(test::StandardMobileNetV2());
  ExpectSameBits(module.functions.at("mobilenetv2"), {kChannelsLast});
}

// Every tensor, those the primitives compute without writing them included.
TEST(FusedResNet18, EveryTensorMatchesTheUnfusedRoadAtBatchTwo) {
  ExpectSameValues(test::FloatResNet18({.batch = 2, .side = 64, .classifier = false}),
                   {kChannelsLast, kFused, kFused | kChannelsLast});
}

TEST(FusedResNet18, LogitsMatchTheUnfusedRoad) {
  const ir::InternalGraph graph = test::FloatResNet18();
  const Result reference = RunGraph(graph, kNchw, false);
  for (const int mode : std::vector<int>{kFused, kFused | kChannelsLast}) {
    EXPECT_LE(RelativeDifference(RunGraph(graph, mode, false).output, reference.output), kTolerance)
        << "mode " << mode;
  }
}

}  // namespace
}  // namespace nyra::execute::interpreter
