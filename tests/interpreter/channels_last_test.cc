// Channels-last activations of the float32 interpreter: which tensors qualify, and that a
// network gives the same bits, outputs and intermediate tensors alike, in either order.
#include "interpreter/channels_last.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "interpreter/dnnl_context.h"
#include "interpreter/interpreter.h"
#include "interpreter_test_util.h"
#include "support/dnnl_test_util.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::Outputs;
using testing::T;

ir::Tensor Act(const std::string& id, int channels, int side) {
  return T(id, DataType::Float32, {1, channels, side, side});
}

std::vector<float> Random(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = d(rng);
  return values;
}

// A small residual network: conv + bias + ReLU, max pooling, a block with a residual addition
// and a strided downsampling branch, then a global average pooling. Every convolution has its
// own constant weights.
class Network {
 public:
  Network() {
    const ir::Tensor x = Act("x", 3, 16);
    graph.operators.emplace_back(ir::Var{x});
    const ir::Tensor stem = Relu(Bias(Conv("stem", x, 8, 3, 1, 1, 16), 16));
    const ir::Tensor pooled = Act("pool", 8, 8);
    graph.operators.emplace_back(ir::MaxPool2d{stem, 3, 3, {2, 2}, {1, 1, 1, 1}, pooled});
    const ir::Tensor a = Relu(Bias(Conv("a", pooled, 16, 3, 2, 1, 4), 4));
    const ir::Tensor b = Bias(Conv("b", a, 16, 3, 1, 1, 4), 4);
    const ir::Tensor down = Bias(Conv("down", pooled, 16, 1, 2, 0, 4), 4);
    const ir::Tensor sum = Act("sum", 16, 4);
    graph.operators.emplace_back(ir::AddOp{b, down, sum});
    const ir::Tensor out = Relu(sum);
    const ir::Tensor avg = T("avg", DataType::Float32, {1, 16});
    graph.operators.emplace_back(ir::AvgPooling2d{out, avg});
    graph.operators.emplace_back(Outputs({avg}));
  }

  ir::Tensor Conv(const std::string& name, const ir::Tensor& in, int out_c, int kernel, int stride,
                  int pad, int out_side) {
    const int in_c = in.shape.shape[1];
    const ir::Tensor w = T(name + ".w", DataType::Float32, {out_c, in_c, kernel, kernel});
    graph.operators.emplace_back(ir::FloatVecConstant{
        Random(static_cast<std::size_t>(out_c * in_c * kernel * kernel), seed_++), w});
    const ir::Tensor out = Act(name, out_c, out_side);
    graph.operators.emplace_back(
        ir::Conv2d{{1, 1}, {pad, pad, pad, pad}, {stride, stride}, 1, out_c, in, w, out});
    return out;
  }
  ir::Tensor Bias(const ir::Tensor& in, int side) {
    const int c = in.shape.shape[1];
    const ir::Tensor b = T(in.id + ".b", DataType::Float32, {c});
    graph.operators.emplace_back(ir::FloatVecConstant{Random(c, seed_++), b});
    const ir::Tensor out = Act(in.id + ".bias", c, side);
    graph.operators.emplace_back(ir::BiasAdd{in, b, out});
    return out;
  }
  ir::Tensor Relu(const ir::Tensor& in) {
    ir::Tensor out = in;
    out.id += ".relu";
    graph.operators.emplace_back(ir::ReLU{in, out});
    return out;
  }

  ir::InternalGraph graph;

 private:
  unsigned seed_ = 1;
};

TEST(ChannelsLastTensors, KeepsWhatOnlyConvolutionOperatorsTouch) {
  const Network net;
  // Only the output (rank 2) stays NCHW: the graph input is read by a convolution alone, and the
  // global pooling reads either order, so the residual addition's class is kept as well.
  EXPECT_EQ(ChannelsLastTensors(net.graph),
            (std::set<std::string>{"x", "stem", "stem.bias", "stem.bias.relu", "pool", "a",
                                   "a.bias", "a.bias.relu", "b", "b.bias", "down", "down.bias",
                                   "sum", "sum.relu"}));
}

TEST(ChannelsLastTensors, AnObservedTensorStaysNchwWithItsWholeClass) {
  Network net;
  ir::MinMaxObserver observer;
  observer.input = Act("a.bias", 16, 4);
  observer.output = Act("a.observed", 16, 4);
  net.graph.operators.insert(net.graph.operators.end() - 1, ir::InternalNodeVariant(observer));
  const std::set<std::string> kept = ChannelsLastTensors(net.graph);
  // "a" and its ReLU are tied to the observed bias output by the element-wise operators.
  for (const char* id : {"a", "a.bias", "a.bias.relu"}) EXPECT_EQ(kept.count(id), 0u) << id;
  EXPECT_EQ(kept.count("pool"), 1u);
  EXPECT_EQ(kept.count("stem.bias.relu"), 1u);
}

TEST(ChannelsLastTensors, ABroadcastAdditionOrARowBiasKeepsNchw) {
  ir::InternalGraph graph;
  const ir::Tensor x = Act("x", 2, 4);
  const ir::Tensor w = T("w", DataType::Float32, {2, 2, 1, 1});
  const ir::Tensor conv = Act("conv", 2, 4);
  const ir::Tensor one = T("one", DataType::Float32, {1, 2, 1, 1});
  const ir::Tensor sum = Act("sum", 2, 4);
  const ir::Tensor conv2 = Act("conv2", 2, 4);
  graph.operators.emplace_back(ir::Var{x});
  graph.operators.emplace_back(ir::FloatVecConstant{{1, 0, 0, 1}, w});
  graph.operators.emplace_back(ir::FloatVecConstant{{1, 2}, one});
  graph.operators.emplace_back(ir::Conv2d{{1, 1}, {0, 0, 0, 0}, {1, 1}, 1, 2, x, w, conv});
  graph.operators.emplace_back(ir::AddOp{conv, one, sum});
  graph.operators.emplace_back(ir::Conv2d{{1, 1}, {0, 0, 0, 0}, {1, 1}, 1, 2, sum, w, conv2});
  graph.operators.emplace_back(Outputs({conv2}));
  // Only the graph input, which the first convolution alone reads.
  EXPECT_EQ(ChannelsLastTensors(graph), (std::set<std::string>{"x"}));
}

// Runs `graph` on a float32 interpreter and returns the output and every bound tensor as the
// host reads it.
struct RunResult {
  std::vector<float> output;
  std::map<std::string, std::vector<float>> tensors;
};

RunResult RunNetwork(const ir::InternalGraph& graph, bool channels_last) {
  const auto interpreter =
      CreateInterpreter(graph, "net", compile::ExecutionTarget::Interpreter,
                        CompatibilityMode::NONE, testing::TestArch(), testing::DefaultCCfg());
  if (channels_last) dynamic_cast<F32Interpreter&>(*interpreter).KeepActivationsChannelsLast();
  std::vector<float> input = Random(3 * 16 * 16, 99);
  RunResult result;
  result.output.resize(16);
  for (int run = 0; run < 2; ++run) interpreter->Run({input.data(), result.output.data()});
  for (const auto& [id, name] : interpreter->GetInterpreterNodeList()) {
    const auto info = interpreter->GetInterpreterBuffer(id);
    const auto* data = static_cast<const float*>(info->data);
    result.tensors[id].assign(data, data + info->size);
  }
  return result;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(KeepActivationsChannelsLast, GivesTheSameBitsEverywhere) {
  const Network net;
  const RunResult nchw = RunNetwork(net.graph, false);
  const RunResult kept = RunNetwork(net.graph, true);
  EXPECT_TRUE(SameBits(nchw.output, kept.output));
  ASSERT_EQ(nchw.tensors.size(), kept.tensors.size());
  for (const auto& [id, values] : nchw.tensors) {
    EXPECT_TRUE(SameBits(values, kept.tensors.at(id))) << id;
  }
}

// An inverted residual block as MobileNetV2 has it: a 1x1 expansion, a 3x3 depthwise
// convolution, each with its bias and a ReLU6 (HardTanh 0..6), then a linear 1x1 projection to
// the output. Weights of an amplitude that drives some values past both clip bounds.
ir::InternalGraph InvertedResidual() {
  ir::InternalGraph graph;
  const ir::Tensor x = Act("x", 4, 6);
  graph.operators.emplace_back(ir::Var{x});
  unsigned seed = 40;
  const auto conv = [&](const std::string& id, const ir::Tensor& in, int out_c, int k, int groups) {
    const int in_c = in.shape.shape[1];
    const ir::Tensor w = T(id + ".w", DataType::Float32, {out_c, in_c / groups, k, k});
    std::vector<float> values =
        Random(static_cast<std::size_t>(out_c * in_c / groups * k * k), seed++);
    for (float& v : values) v *= 8.0f;
    graph.operators.emplace_back(ir::FloatVecConstant{values, w});
    const ir::Tensor out = Act(id, out_c, 6);
    const int pad = k / 2;
    graph.operators.emplace_back(
        ir::Conv2d{{1, 1}, {pad, pad, pad, pad}, {1, 1}, groups, out_c, in, w, out});
    const ir::Tensor b = T(id + ".b", DataType::Float32, {out_c});
    graph.operators.emplace_back(ir::FloatVecConstant{Random(out_c, seed++), b});
    const ir::Tensor biased = Act(id + ".bias", out_c, 6);
    graph.operators.emplace_back(ir::BiasAdd{out, b, biased});
    return biased;
  };
  const auto relu6 = [&](const ir::Tensor& in) {
    ir::Tensor out = in;
    out.id += ".relu6";
    graph.operators.emplace_back(ir::HardTanh{in, 0.0f, 6.0f, out});
    return out;
  };
  const ir::Tensor expanded = relu6(conv("exp", x, 12, 1, 1));
  const ir::Tensor depthwise = relu6(conv("dw", expanded, 12, 3, 12));
  graph.operators.emplace_back(Outputs({conv("proj", depthwise, 4, 1, 1)}));
  return graph;
}

// The clips between the convolutions keep their tensors channels-last, so that no convolution
// of the block reorders its source or result (the projection's, tied to the graph output by its
// bias, stays NCHW); the block gives the same bits either way.
TEST(ChannelsLastTensors, KeepsTheClipsBetweenConvolutions) {
  const ir::InternalGraph graph = InvertedResidual();
  EXPECT_EQ(ChannelsLastTensors(graph),
            (std::set<std::string>{"x", "exp", "exp.bias", "exp.bias.relu6", "dw", "dw.bias",
                                   "dw.bias.relu6"}));
  std::vector<float> outputs[2];
  for (const bool channels_last : {false, true}) {
    const auto interpreter =
        CreateInterpreter(graph, "net", compile::ExecutionTarget::Interpreter,
                          CompatibilityMode::NONE, testing::TestArch(), testing::DefaultCCfg());
    if (channels_last) dynamic_cast<F32Interpreter&>(*interpreter).KeepActivationsChannelsLast();
    std::vector<float> input = Random(4 * 6 * 6, 7);
    std::vector<float>& output = outputs[channels_last ? 1 : 0];
    output.assign(4 * 6 * 6, NAN);
    interpreter->Run({input.data(), output.data()});
  }
  EXPECT_TRUE(SameBits(outputs[0], outputs[1]));
}

// conv 1x1 (3 -> `channels`) -> global average pooling of `side` x `side` images at batch
// `batch`: each sample's planes are averaged, in either activation order, with the bits of that
// sample run alone.
ir::InternalGraph PooledConv(int batch, int channels = 4, int side = 4) {
  ir::InternalGraph graph;
  const ir::Tensor x = T("x", DataType::Float32, {batch, 3, side, side});
  const ir::Tensor w = T("w", DataType::Float32, {channels, 3, 1, 1});
  const ir::Tensor conv = T("conv", DataType::Float32, {batch, channels, side, side});
  const ir::Tensor pool = T("pool", DataType::Float32, {batch, channels, 1, 1});
  graph.operators.emplace_back(ir::Var{x});
  graph.operators.emplace_back(
      ir::FloatVecConstant{Random(static_cast<std::size_t>(channels) * 3, 3), w});
  graph.operators.emplace_back(ir::Conv2d{{1, 1}, {0, 0, 0, 0}, {1, 1}, 1, channels, x, w, conv});
  graph.operators.emplace_back(ir::AvgPooling2d{conv, pool});
  graph.operators.emplace_back(Outputs({pool}));
  return graph;
}

std::vector<float> RunPooledConv(int batch, bool channels_last, std::vector<float> input,
                                 int channels = 4, int side = 4) {
  const auto interpreter = CreateInterpreter(
      PooledConv(batch, channels, side), "net", compile::ExecutionTarget::Interpreter,
      CompatibilityMode::NONE, testing::TestArch(), testing::DefaultCCfg());
  if (channels_last) dynamic_cast<F32Interpreter&>(*interpreter).KeepActivationsChannelsLast();
  std::vector<float> output(static_cast<std::size_t>(batch) * channels, NAN);
  interpreter->Run({input.data(), output.data()});
  return output;
}

TEST(AvgPooling2dImpl, AveragesEachSampleOfABatch) {
  const std::vector<float> first = Random(3 * 16, 11);
  const std::vector<float> second = Random(3 * 16, 12);
  std::vector<float> both = first;
  both.insert(both.end(), second.begin(), second.end());
  for (const bool channels_last : {false, true}) {
    std::vector<float> expected = RunPooledConv(1, channels_last, first);
    const std::vector<float> alone = RunPooledConv(1, channels_last, second);
    expected.insert(expected.end(), alone.begin(), alone.end());
    EXPECT_TRUE(SameBits(RunPooledConv(2, channels_last, both), expected))
        << (channels_last ? "channels-last" : "NCHW");
  }
}

// Channels-last pooling sums runs of channels side by side: channel counts below, at and past
// one run and past several, one-position images, batches, and enough planes to share them out
// among threads, against the NCHW order's sums plane by plane.
struct PoolCase {
  int batch, channels, side;
};

TEST(AvgPooling2dImpl, GivesTheBitsOfTheNchwOrderInRunsOfChannels) {
  const PoolCase cases[] = {{1, 1, 3},    {1, 5, 7},   {2, 255, 2},   {1, 256, 7},  {3, 257, 5},
                            {1, 1280, 7}, {2, 600, 1}, {1, 70000, 1}, {2, 40000, 2}};
  for (const PoolCase& c : cases) {
    const std::vector<float> input =
        Random(static_cast<std::size_t>(c.batch) * 3 * c.side * c.side, 5);
    const std::vector<float> nchw = RunPooledConv(c.batch, false, input, c.channels, c.side);
    EXPECT_TRUE(SameBits(RunPooledConv(c.batch, true, input, c.channels, c.side), nchw))
        << "batch " << c.batch << ", " << c.channels << " channels, side " << c.side;
  }
}

// A prepared convolution reads and writes channels-last buffers as they are, on every
// instruction set (oneDNN's AVX2 kernels prefer blocked layouts, which would cost two reorders
// a run), and reorders NCHW buffers; either way it gives the same bits. The reorders a run
// executes are counted in oneDNN's verbose log.
struct PreparedCase {
  const char* name;
  int in_c, out_c, kernel, stride, groups, side, batch;
  std::vector<dnnl_ops::ConvPostOp> post_ops;
};

const PreparedCase kPreparedCases[] = {
    {"Stem7x7", 3, 64, 7, 2, 1, 40, 1, {{dnnl_ops::ConvPostOp::Kind::kReLU}}},
    {"ThreeByThreeWithResidual",
     64,
     64,
     3,
     1,
     1,
     14,
     1,
     {{dnnl_ops::ConvPostOp::Kind::kResidualAdd}, {dnnl_ops::ConvPostOp::Kind::kReLU}}},
    {"StridedOneByOneAtBatchTwo", 64, 128, 1, 2, 1, 14, 2, {}},
    {"OneByOneWithResidual", 144, 24, 1, 1, 1, 14, 1, {{dnnl_ops::ConvPostOp::Kind::kResidualAdd}}},
    {"Depthwise", 32, 32, 3, 1, 32, 18, 1, {{dnnl_ops::ConvPostOp::Kind::kClip, 0.0f, 6.0f}}},
    {"OddChannels", 5, 7, 3, 1, 1, 9, 1, {}},
};

class PreparedConvolution : public ::testing::TestWithParam<PreparedCase> {};

// The reorders oneDNN executes during `run`, or -1 when this oneDNN has no verbose log.
int ReordersRun(const std::function<void()>& run) {
  if (dnnl::set_verbose(1) != dnnl::status::success) return -1;
  ::testing::internal::CaptureStdout();
  run();
  const std::string log = ::testing::internal::GetCapturedStdout();
  dnnl::set_verbose(0);
  int reorders = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(",exec,") != std::string::npos && line.find(",reorder,") != std::string::npos) {
      ++reorders;
    }
  }
  return reorders;
}

// NCHW <-> NHWC of a {n, c, side, side} tensor.
std::vector<float> Transposed(const std::vector<float>& v, int n, int c, int side, bool to_nhwc) {
  std::vector<float> out(v.size());
  const int plane = side * side;
  for (int b = 0; b < n; ++b) {
    for (int ch = 0; ch < c; ++ch) {
      for (int i = 0; i < plane; ++i) {
        const std::size_t nchw = (static_cast<std::size_t>(b) * c + ch) * plane + i;
        const std::size_t nhwc = (static_cast<std::size_t>(b) * plane + i) * c + ch;
        out[to_nhwc ? nhwc : nchw] = v[to_nhwc ? nchw : nhwc];
      }
    }
  }
  return out;
}

TEST_P(PreparedConvolution, ReadsChannelsLastBuffersAsTheyAreWithTheSameBits) {
  const PreparedCase& c = GetParam();
  const int pad = c.kernel / 2;
  const int out_side = (c.side + 2 * pad - c.kernel) / c.stride + 1;
  const ir::Tensor x = T("x", DataType::Float32, {c.batch, c.in_c, c.side, c.side});
  const ir::Tensor w = T("w", DataType::Float32, {c.out_c, c.in_c / c.groups, c.kernel, c.kernel});
  const ir::Tensor y = T("y", DataType::Float32, {c.batch, c.out_c, out_side, out_side});
  const ir::Conv2d node{{1, 1}, {pad, pad, pad, pad}, {c.stride, c.stride}, c.groups, c.out_c, x, w,
                        y};
  const std::vector<float> src = Random(static_cast<std::size_t>(x.shape.size), 1);
  const std::vector<float> weights = Random(static_cast<std::size_t>(w.shape.size), 2);
  const std::vector<float> bias = Random(static_cast<std::size_t>(c.out_c), 3);
  const std::vector<float> residual = Random(static_cast<std::size_t>(y.shape.size), 4);
  const std::vector<float> src_nhwc = Transposed(src, c.batch, c.in_c, c.side, true);
  const std::vector<float> residual_nhwc = Transposed(residual, c.batch, c.out_c, out_side, true);

  std::vector<float> nchw_out(residual.size()), nhwc_out(residual.size());
  dnnl_ops::PreparedConvOperands nchw{src.data(), weights.data(), bias.data(), nchw_out.data(),
                                      residual.data()};
  dnnl_ops::PreparedConvOperands nhwc{src_nhwc.data(), weights.data(), bias.data(), nhwc_out.data(),
                                      residual_nhwc.data()};
  // Taken as idle: on a busy machine a run may first build the convolution again for the
  // calling thread alone, which reorders the weights once more.
  const dnnl_ops::testing::IdleMachine idle;
  dnnl_ops::PreparedConv2D plain(node, nchw, c.post_ops, dnnl_ops::Order::kNchw,
                                 dnnl_ops::Order::kNchw, true);
  dnnl_ops::PreparedConv2D kept(node, nhwc, c.post_ops, dnnl_ops::Order::kNhwc,
                                dnnl_ops::Order::kNhwc, true);
  // A channels-last residual is read where it is (a 1x1 kernel) or copied byte for byte into the
  // destination, an NCHW one copied there by a reorder of its own.
  const bool sums =
      !c.post_ops.empty() && c.post_ops.front().kind == dnnl_ops::ConvPostOp::Kind::kResidualAdd;
  const int kept_reorders = ReordersRun([&] { kept.Run(); });
  if (kept_reorders < 0) GTEST_SKIP() << "oneDNN was built without its verbose log";
  EXPECT_EQ(kept_reorders, 0);
  EXPECT_EQ(ReordersRun([&] { plain.Run(); }), sums ? 3 : 2);
  EXPECT_TRUE(SameBits(Transposed(nhwc_out, c.batch, c.out_c, out_side, false), nchw_out));
}

// The residual is read at every run: a second run after the residual changed gives what a
// convolution prepared on the changed residual gives, in either order.
TEST(PreparedConvolution, ReadsTheResidualAgainAtEveryRun) {
  const std::vector<dnnl_ops::ConvPostOp> post_ops = {
      {dnnl_ops::ConvPostOp::Kind::kResidualAdd}, {dnnl_ops::ConvPostOp::Kind::kClip, 0.0f, 6.0f}};
  const ir::Tensor x = T("x", DataType::Float32, {1, 24, 7, 7});
  const ir::Tensor w = T("w", DataType::Float32, {16, 24, 1, 1});
  const ir::Tensor y = T("y", DataType::Float32, {1, 16, 7, 7});
  const ir::Conv2d node{{1, 1}, {0, 0, 0, 0}, {1, 1}, 1, 16, x, w, y};
  const std::vector<float> src = Random(static_cast<std::size_t>(x.shape.size), 1);
  const std::vector<float> weights = Random(static_cast<std::size_t>(w.shape.size), 2);
  const std::vector<float> bias = Random(static_cast<std::size_t>(16), 3);
  const std::vector<float> changed = Random(static_cast<std::size_t>(y.shape.size), 5);
  for (const dnnl_ops::Order order : {dnnl_ops::Order::kNhwc, dnnl_ops::Order::kNchw}) {
    std::vector<float> residual = Random(static_cast<std::size_t>(y.shape.size), 4);
    std::vector<float> out(residual.size()), fresh_out(residual.size());
    dnnl_ops::PreparedConv2D conv(
        node, {src.data(), weights.data(), bias.data(), out.data(), residual.data()}, post_ops,
        order, order, true);
    conv.Run();
    const std::vector<float> first = out;
    std::copy(changed.begin(), changed.end(), residual.begin());
    conv.Run();
    dnnl_ops::PreparedConv2D fresh(
        node, {src.data(), weights.data(), bias.data(), fresh_out.data(), changed.data()}, post_ops,
        order, order, true);
    fresh.Run();
    EXPECT_TRUE(SameBits(out, fresh_out)) << (order == dnnl_ops::Order::kNhwc ? "NHWC" : "NCHW");
    EXPECT_FALSE(SameBits(out, first)) << (order == dnnl_ops::Order::kNhwc ? "NHWC" : "NCHW");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PreparedConvolution, ::testing::ValuesIn(kPreparedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A residual addition on channels-last buffers, against oneDNN's sum into a destination that
// holds the residual (the residual copied there first): the projections of inverted-residual
// networks, with and without an activation after the sum, channel counts off whole vector blocks,
// a strided 1x1 convolution, a batch of two and a 3x3 convolution.
struct ResidualCase {
  const char* name;
  int in_c, out_c, kernel, stride, side, batch;
  std::vector<dnnl_ops::ConvPostOp> after;  // the steps after the residual addition
};

const ResidualCase kResidualCases[] = {
    {"Project144To24Side56", 144, 24, 1, 1, 56, 1, {}},
    {"Project192To32Side28", 192, 32, 1, 1, 28, 1, {}},
    {"Project384To64Side14", 384, 64, 1, 1, 14, 1, {}},
    {"Project576To96Side14", 576, 96, 1, 1, 14, 1, {}},
    {"Project960To160Side7", 960, 160, 1, 1, 7, 1, {}},
    {"ThenClip", 136, 24, 1, 1, 9, 1, {{dnnl_ops::ConvPostOp::Kind::kClip, 0.0f, 6.0f}}},
    {"ThenReLU", 64, 64, 1, 1, 14, 1, {{dnnl_ops::ConvPostOp::Kind::kReLU}}},
    {"OddChannels", 5, 7, 1, 1, 9, 1, {{dnnl_ops::ConvPostOp::Kind::kReLU}}},
    {"Strided", 64, 128, 1, 2, 14, 1, {}},
    {"BatchTwo", 37, 13, 1, 1, 15, 2, {{dnnl_ops::ConvPostOp::Kind::kClip, -1.0f, 1.0f}}},
    {"ThreeByThree", 64, 64, 3, 1, 14, 1, {{dnnl_ops::ConvPostOp::Kind::kReLU}}},
};

// oneDNN's channels-last primitive summing into `dst`, which holds the residual.
void SumIntoDestination(const ResidualCase& c, const std::vector<float>& src,
                        const std::vector<float>& weights, const std::vector<float>& bias,
                        std::vector<float>& dst) {
  using dnnl::memory;
  using Tag = memory::format_tag;
  const int pad = c.kernel / 2;
  const int out_side = (c.side + 2 * pad - c.kernel) / c.stride + 1;
  const memory::dims w_dims{c.out_c, c.in_c, c.kernel, c.kernel};
  const memory::desc src_md({c.batch, c.in_c, c.side, c.side}, memory::data_type::f32, Tag::nhwc);
  const memory::desc dst_md({c.batch, c.out_c, out_side, out_side}, memory::data_type::f32,
                            Tag::nhwc);
  const memory::desc bias_md({c.out_c}, memory::data_type::f32, Tag::x);
  const dnnl::convolution_forward::desc desc(
      dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_md,
      memory::desc(w_dims, memory::data_type::f32, Tag::any), bias_md, dst_md, {c.stride, c.stride},
      {pad, pad}, {pad, pad});
  dnnl::post_ops ops;
  ops.append_sum(1.0f);
  for (const dnnl_ops::ConvPostOp& op : c.after) {
    const bool relu = op.kind == dnnl_ops::ConvPostOp::Kind::kReLU;
    ops.append_eltwise(1.0f, relu ? dnnl::algorithm::eltwise_relu : dnnl::algorithm::eltwise_clip,
                       op.low, op.high);
  }
  dnnl::primitive_attr attr;
  attr.set_post_ops(ops);
  const dnnl::engine& engine = dnnl_ops::CpuEngine();
  const dnnl::convolution_forward::primitive_desc pd(desc, attr, engine);
  dnnl::stream stream(engine);
  memory plain_w(memory::desc(w_dims, memory::data_type::f32, Tag::oihw), engine,
                 const_cast<float*>(weights.data()));
  memory packed_w(pd.weights_desc(), engine);
  dnnl::reorder(plain_w, packed_w).execute(stream, plain_w, packed_w);
  dnnl::convolution_forward(pd).execute(
      stream, {{DNNL_ARG_SRC, memory(src_md, engine, const_cast<float*>(src.data()))},
               {DNNL_ARG_WEIGHTS, packed_w},
               {DNNL_ARG_BIAS, memory(bias_md, engine, const_cast<float*>(bias.data()))},
               {DNNL_ARG_DST, memory(dst_md, engine, dst.data())}});
  stream.wait();
}

class PreparedResidual : public ::testing::TestWithParam<ResidualCase> {};

TEST_P(PreparedResidual, GivesTheBitsOfTheSumIntoTheDestination) {
  const ResidualCase& c = GetParam();
  const int pad = c.kernel / 2;
  const int out_side = (c.side + 2 * pad - c.kernel) / c.stride + 1;
  const ir::Tensor x = T("x", DataType::Float32, {c.batch, c.in_c, c.side, c.side});
  const ir::Tensor w = T("w", DataType::Float32, {c.out_c, c.in_c, c.kernel, c.kernel});
  const ir::Tensor y = T("y", DataType::Float32, {c.batch, c.out_c, out_side, out_side});
  const ir::Conv2d node{{1, 1}, {pad, pad, pad, pad}, {c.stride, c.stride}, 1, c.out_c, x, w, y};
  const std::vector<float> src = Random(static_cast<std::size_t>(x.shape.size), 1);
  const std::vector<float> weights = Random(static_cast<std::size_t>(w.shape.size), 2);
  const std::vector<float> bias = Random(static_cast<std::size_t>(c.out_c), 3);
  std::vector<float> residual = Random(static_cast<std::size_t>(y.shape.size), 4);
  // Sums that cancel exactly, and that meet the clip's bounds.
  for (std::size_t i = 0; i < residual.size(); i += 13) residual[i] = 6.0f;
  std::vector<dnnl_ops::ConvPostOp> post_ops = {{dnnl_ops::ConvPostOp::Kind::kResidualAdd}};
  post_ops.insert(post_ops.end(), c.after.begin(), c.after.end());
  std::vector<float> expected = residual;
  SumIntoDestination(c, src, weights, bias, expected);
  std::vector<float> out(residual.size(), NAN);
  dnnl_ops::PreparedConv2D conv(
      node, {src.data(), weights.data(), bias.data(), out.data(), residual.data()}, post_ops,
      dnnl_ops::Order::kNhwc, dnnl_ops::Order::kNhwc, true);
  conv.Run();
  EXPECT_TRUE(SameBits(out, expected));
  // The residual's buffer is read, not written.
  std::vector<float> again = Random(static_cast<std::size_t>(y.shape.size), 4);
  for (std::size_t i = 0; i < again.size(); i += 13) again[i] = 6.0f;
  EXPECT_TRUE(SameBits(residual, again));
}

INSTANTIATE_TEST_SUITE_P(Cases, PreparedResidual, ::testing::ValuesIn(kResidualCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::execute::interpreter
