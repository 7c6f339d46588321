// A small int8 convolution network run end to end by the quantized interpreter kinds: the graph
// run gives, node by node, the buffers that single-operator evaluation of the same nodes gives,
// and its convolution equals the exact convolution of its operands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter_test_util.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::T;

// Bundles a graph with the raw operands baked into it, so that a test can run the graph and also
// recompute the convolution by hand. MakeNetwork fills it, ExactConv reads x and w to get the
// reference result, and the tests walk ids to fetch interpreter buffers by name. BufferOf widens
// those buffers to 64-bit vectors, so Int8 and Int32 results compare through one type. The last
// test builds its own larger graph and its own expected values instead.
struct Network {
  ir::InternalGraph graph;
  std::vector<std::int8_t> x, w;
  std::vector<std::string> ids;  // the computed tensors, in graph order
};

Network MakeNetwork() {
  Network net;
  // The fixed seed repeats the same engine sequence on each run, but the mapping done by
  // uniform_int_distribution is left to the standard library. Expected values are therefore
  // computed from the data and not written down as literals.
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> byte(-128, 127);
  net.x.resize(1 * 4 * 6 * 6);
  net.w.resize(8 * 4 * 3 * 3);
  for (auto& v : net.x) v = static_cast<std::int8_t>(byte(rng));
  for (auto& v : net.w) v = static_cast<std::int8_t>(byte(rng));

  auto& ops = net.graph.operators;
  // Appends the constant node at the moment of the call and returns its tensor. Calling it while
  // filling in an operator's fields puts the constant ahead of that operator, which is appended
  // afterwards, so operators stays in dependency order.
  const auto f32 = [&](const std::string& id, float v) {
    const ir::Tensor t = T(id, DataType::Float32, {1});
    ops.emplace_back(ir::FloatVecConstant{{v}, t});
    return t;
  };
  const auto i32 = [&](const std::string& id, std::vector<std::int32_t> v) {
    // The shape comes from the element count, {1} for a zero point and {8} for the bias, and has
    // to be read before v is moved from on the next line.
    const ir::Tensor t = T(id, DataType::Int32, {static_cast<std::int32_t>(v.size())});
    ops.emplace_back(ir::Int32VecConstant{std::move(v), t});
    return t;
  };
  // The data enters as constants, so no node reads this input. It still takes the first slot in
  // the pointer list given to Run, ahead of the output.
  ops.emplace_back(ir::Var{T("unused", DataType::Int8, {1})});
  const ir::Tensor x = T("x", DataType::Int8, {1, 4, 6, 6});
  ops.emplace_back(ir::Int8VecConstant{net.x, x});
  const ir::Tensor w = T("w", DataType::Int8, {8, 4, 3, 3});
  ops.emplace_back(ir::Int8VecConstant{net.w, w});

  ir::QuantizedConv2d conv;
  conv.dilations = {1, 1};
  // One cell of padding on each side keeps the 6x6 size under a 3x3 kernel: 6 + 2 - 3 + 1 = 6.
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = 8;
  conv.input = x;
  conv.weight = w;
  conv.input_scale = f32("x_scale", 0.05f);
  conv.input_zero_point = i32("x_zp", {3});
  conv.weight_scale = f32("w_scale", 0.01f);
  conv.weight_zero_point = i32("w_zp", {0});
  conv.output = T("conv", DataType::Int32, {1, 8, 6, 6});
  ops.emplace_back(conv);

  ir::ActRegular act;
  act.input = conv.output;
  act.bias = i32("bias", {100, -100, 50, -50, 0, 7, -7, 1000});
  // Equals x_scale * w_scale, 0.05 * 0.01 = 0.0005, the real value of one accumulator step.
  // Changing either operand scale means changing this one too.
  act.input_scale = f32("acc_scale", 0.0005f);
  act.input_zero_point = i32("acc_zp", {0});
  act.output_scale = f32("act_scale", 0.1f);
  act.output_zero_point = i32("act_zp", {-5});
  act.output = T("act", DataType::Int8, {1, 8, 6, 6});
  act.clip_min = -128;
  act.clip_max = 127;
  act.act_type = 2;
  ops.emplace_back(act);

  ir::MaxPool2d pool;
  pool.input = act.output;
  pool.kernel_h = pool.kernel_w = 2;
  pool.strides = {2, 2};
  pool.output = T("pool", DataType::Int8, {1, 8, 3, 3});
  ops.emplace_back(pool);

  // Joins the pooled tensor to itself along the channel axis, 8 + 8 = 16, so channels c and c + 8
  // hold the same data.
  ops.emplace_back(
      ir::Concatenate{{pool.output, pool.output}, 1, T("cat", DataType::Int8, {1, 16, 3, 3})});

  ir::Upsampling up;
  up.input = T("cat", DataType::Int8, {1, 16, 3, 3});
  // Pooling and concatenation carry no scale of their own, so their values are still in the units
  // of act. The addition below reads the upsampled tensor with this same scale and zero point.
  up.input_scale = act.output_scale;
  up.input_zero_point = act.output_zero_point;
  up.method = "bilinear";
  up.coord_mode = "half_pixel";
  up.output = T("up", DataType::Int8, {1, 16, 6, 6});
  ops.emplace_back(up);

  // Both sides are the same tensor, so the result is twice the input in new units. A stored 10
  // means (10 + 5) * 0.1 = 1.5; doubled it is 3.0, and 3.0 / 0.15 + 2 = 22.
  ir::QuantizedAdd add;
  add.lhs = up.output;
  add.rhs = up.output;
  add.lhs_scale = act.output_scale;
  add.lhs_zero_point = act.output_zero_point;
  add.rhs_scale = act.output_scale;
  add.rhs_zero_point = act.output_zero_point;
  add.output_scale = f32("sum_scale", 0.15f);
  add.output_zero_point = i32("sum_zp", {2});
  add.output = T("sum", DataType::Int8, {1, 16, 6, 6});
  ops.emplace_back(add);

  ir::LeakyReLU leaky;
  leaky.input = add.output;
  leaky.input_scale = add.output_scale;
  leaky.input_zero_point = add.output_zero_point;
  leaky.output_scale = f32("out_scale", 0.1f);
  leaky.output_zero_point = i32("out_zp", {0});
  // A stored 22 means (22 - 2) * 0.15 = 3.0 and becomes 30 at scale 0.1. A stored -18 means -3.0,
  // which the slope turns into -0.375, or -3.75 steps before rounding.
  leaky.negative_slope = 0.125;
  leaky.output = T("out", DataType::Int8, {1, 16, 6, 6});
  ops.emplace_back(leaky);
  ops.emplace_back(testing::Outputs({leaky.output}));

  // Must match the ids given to the output tensors above. A computed tensor left out of this list
  // is skipped by the loops that compare buffers.
  net.ids = {"conv", "act", "pool", "cat", "up", "sum", "out"};
  return net;
}

// Here count is a number of elements of V, not of bytes.
template <typename V>
std::vector<std::int64_t> Copy(const void* data, std::int64_t count) {
  const auto* p = static_cast<const V*>(data);
  return std::vector<std::int64_t>(p, p + count);
}

// Any type other than Int32 is read as one signed byte per element, which fits the Int8 and Int32
// tensors computed here. A Float32 buffer would need its own branch.
std::vector<std::int64_t> BufferOf(const InterpreterBufferInfo& info) {
  return info.dtype == DataType::Int32 ? Copy<std::int32_t>(info.data, info.size)
                                       : Copy<std::int8_t>(info.data, info.size);
}

// sum of w * (x - 3) over the taps of a 3x3 window padded by 1.
std::vector<std::int64_t> ExactConv(const Network& net) {
  std::vector<std::int64_t> out;
  for (int o = 0; o < 8; ++o) {
    for (int oh = 0; oh < 6; ++oh) {
      for (int ow = 0; ow < 6; ++ow) {
        std::int64_t acc = 0;
        for (int c = 0; c < 4; ++c) {
          for (int kh = 0; kh < 3; ++kh) {
            for (int kw = 0; kw < 3; ++kw) {
              const int ih = oh - 1 + kh, iw = ow - 1 + kw;
              // A padded cell stands for the input zero point, so its term x - 3 is zero and the
              // tap can be skipped. At the corner oh = ow = 0, only 4 of the 9 taps per channel
              // remain.
              if (ih < 0 || ih >= 6 || iw < 0 || iw >= 6) continue;
              acc +=
                  std::int64_t{net.w[static_cast<std::size_t>(((o * 4 + c) * 3 + kh) * 3 + kw)]} *
                  (net.x[static_cast<std::size_t>((c * 6 + ih) * 6 + iw)] - 3);
            }
          }
        }
        // Results are appended by channel, then row, then column, which is the order of the
        // interpreter's conv buffer they are compared with.
        out.push_back(acc);
      }
    }
  }
  return out;
}

TEST(QuantizedNetwork, RunsEndToEndAsItsNodesDoOneByOne) {
  const Network net = MakeNetwork();
  QtzInterpreter graph_run(net.graph, "f", testing::TestArch(), testing::DefaultCCfg());
  graph_run.BindOperators<QtzInterpreter::QtzInterpreterOpBinder>();
  std::int8_t unused = 0;
  std::vector<std::int8_t> caller(16 * 6 * 6);
  graph_run.Run({&unused, caller.data()});

  QtzInterpreter one_by_one(testing::TestArch(), testing::DefaultCCfg());
  // Runs in graph order because each node reads buffers left by earlier ones. The input and output
  // nodes compute nothing to compare and are passed over.
  for (const auto& node : net.graph.operators) {
    if (node.is<ir::Var>() || node.is<ir::OutputNode>()) continue;
    one_by_one.RunOnOperator(node);
  }
  for (const std::string& id : net.ids) {
    EXPECT_EQ(BufferOf(graph_run.GetInterpreterBuffer(id).value()),
              BufferOf(one_by_one.GetInterpreterBuffer(id).value()))
        << id;
  }
  EXPECT_EQ(BufferOf(graph_run.GetInterpreterBuffer("conv").value()), ExactConv(net));
  // The data stays away from saturation: every stage keeps many distinct values.
  for (const std::string& id : net.ids) {
    const auto values = BufferOf(graph_run.GetInterpreterBuffer(id).value());
    EXPECT_GE(std::set<std::int64_t>(values.begin(), values.end()).size(), 20u) << id;
  }
  // NHWC in the caller's buffer: element (c, h, w) at (h * 6 + w) * 16 + c.
  const auto out = BufferOf(graph_run.GetInterpreterBuffer("out").value());
  // Both indices name channel 5, row 2, column 3: 15 * 16 + 5 = 245 in the caller's buffer and 32
  // * 6 + 3 = 195 in the interpreter's own, which is laid out channel first.
  EXPECT_EQ(caller[(2 * 6 + 3) * 16 + 5], out[(5 * 6 + 2) * 6 + 3]);
}

// Goes through the factory, where the compatibility mode selects the kind. Only the convolution is
// checked by value; for the later tensors the test asks just that a buffer exists.
TEST(QuantizedNetwork, RunsOnTheFirstGenerationKind) {
  const Network net = MakeNetwork();
  auto interpreter =
      CreateInterpreter(net.graph, "f", compile::ExecutionTarget::InterpreterHw,
                        CompatibilityMode::ORVIK1, testing::TestArch(), testing::DefaultCCfg());
  std::int8_t unused = 0;
  std::vector<std::int8_t> caller(16 * 6 * 6);
  interpreter->Run({&unused, caller.data()});
  EXPECT_EQ(BufferOf(interpreter->GetInterpreterBuffer("conv").value()), ExactConv(net));
  for (const std::string& id : net.ids) EXPECT_TRUE(interpreter->GetInterpreterBuffer(id)) << id;
}

// A wide convolution (512 channels x 9 taps of large same-signed values) whose accumulators pass
// 2^24, then the Int32 BiasAdd the quantizer puts on every accumulator, a ReLU and a 2x2 max
// pooling, all in Int32: every buffer equals the exact integer result on both kinds.
TEST(QuantizedNetwork, WideAccumulatorsStayExactThroughTheInt32Operators) {
  // A full window sums 512 * 9 = 4608 products of at least 100 * 100, so at least 46,080,000, well
  // past 2^24 = 16,777,216, beyond which a 32-bit float no longer holds every integer. The largest
  // magnitude, 4608 * 127 * 127 = 74,322,432, still fits in Int32 with the bias added.
  constexpr int kIn = 512, kOut = 4, kSide = 6;
  std::mt19937 rng(24);
  std::uniform_int_distribution<int> large(100, 127);
  std::vector<std::int8_t> x(kIn * kSide * kSide), w(kOut * kIn * 9);
  for (auto& v : x) v = static_cast<std::int8_t>(large(rng));
  // Channels 1 and 3 negative, so the ReLU has both signs to work on.
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Each output channel owns 512 * 9 = 4608 consecutive weights, so index 4608 starts channel 1
    // (negative) and 9216 starts channel 2 (positive).
    const bool negative = (i / (kIn * 9)) % 2 == 1;
    w[i] = static_cast<std::int8_t>(negative ? -large(rng) : large(rng));
  }
  // 16777217 is 2^24 + 1, the first positive integer a 32-bit float cannot represent, so the bias
  // itself would also show a detour through float.
  const std::vector<std::int32_t> bias{1, -3, 16777217, 5};

  ir::InternalGraph graph;
  auto& ops = graph.operators;
  ops.emplace_back(ir::Var{T("unused", DataType::Int8, {1})});
  const ir::Tensor xt = T("x", DataType::Int8, {1, kIn, kSide, kSide});
  ops.emplace_back(ir::Int8VecConstant{x, xt});
  const ir::Tensor wt = T("w", DataType::Int8, {kOut, kIn, 3, 3});
  ops.emplace_back(ir::Int8VecConstant{w, wt});
  ops.emplace_back(ir::FloatVecConstant{{0.05f}, T("x_scale", DataType::Float32, {1})});
  // With both zero points at 0, the expected accumulator is a plain sum of w * x and padded cells
  // add nothing.
  ops.emplace_back(ir::Int32VecConstant{{0}, T("x_zp", DataType::Int32, {1})});
  ops.emplace_back(ir::FloatVecConstant{{0.01f}, T("w_scale", DataType::Float32, {1})});
  ops.emplace_back(ir::Int32VecConstant{{0}, T("w_zp", DataType::Int32, {1})});
  ir::QuantizedConv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = kOut;
  conv.input = xt;
  conv.weight = wt;
  // Built again with the id, type and shape of the constant above; the id has to match for the
  // operand to refer to it.
  conv.input_scale = T("x_scale", DataType::Float32, {1});
  conv.input_zero_point = T("x_zp", DataType::Int32, {1});
  conv.weight_scale = T("w_scale", DataType::Float32, {1});
  conv.weight_zero_point = T("w_zp", DataType::Int32, {1});
  conv.output = T("conv", DataType::Int32, {1, kOut, kSide, kSide});
  ops.emplace_back(conv);
  const ir::Tensor bt = T("bias", DataType::Int32, {kOut});
  ops.emplace_back(ir::Int32VecConstant{bias, bt});
  const ir::Tensor biased = T("biased", DataType::Int32, {1, kOut, kSide, kSide});
  ops.emplace_back(ir::BiasAdd{conv.output, bt, biased});
  const ir::Tensor relu = T("relu", DataType::Int32, {1, kOut, kSide, kSide});
  ops.emplace_back(ir::ReLU{biased, relu});
  const ir::Tensor pool = T("pool", DataType::Int32, {1, kOut, kSide / 2, kSide / 2});
  ops.emplace_back(ir::MaxPool2d{relu, 2, 2, {2, 2}, {0, 0, 0, 0}, pool});
  ops.emplace_back(testing::Outputs({pool}));

  std::vector<std::int64_t> want_conv, want_biased, want_relu, want_pool;
  for (int o = 0; o < kOut; ++o) {
    for (int oh = 0; oh < kSide; ++oh) {
      for (int ow = 0; ow < kSide; ++ow) {
        std::int64_t acc = 0;
        for (int c = 0; c < kIn; ++c) {
          for (int kh = 0; kh < 3; ++kh) {
            for (int kw = 0; kw < 3; ++kw) {
              const int ih = oh - 1 + kh, iw = ow - 1 + kw;
              if (ih < 0 || ih >= kSide || iw < 0 || iw >= kSide) continue;
              acc += std::int64_t{w[static_cast<std::size_t>(((o * kIn + c) * 3 + kh) * 3 + kw)]} *
                     x[static_cast<std::size_t>((c * kSide + ih) * kSide + iw)];
            }
          }
        }
        want_conv.push_back(acc);
        want_biased.push_back(acc + bias[static_cast<std::size_t>(o)]);
        // Reads the biased value pushed just before, so these two pushes must keep their order.
        want_relu.push_back(std::max<std::int64_t>(want_biased.back(), 0));
      }
    }
    for (int ph = 0; ph < kSide / 2; ++ph) {
      for (int pw = 0; pw < kSide / 2; ++pw) {
        // Zero is a valid starting maximum because the ReLU results are never negative. The loop
        // can index want_relu since the whole plane of channel o has been pushed by now.
        std::int64_t m = 0;
        for (int k = 0; k < 4; ++k) {
          // k = 0, 1, 2, 3 visits offsets (0,0), (0,1), (1,0), (1,1) of the 2x2 window.
          const int h = 2 * ph + k / 2, w_ = 2 * pw + k % 2;
          m = std::max(m, want_relu[static_cast<std::size_t>((o * kSide + h) * kSide + w_)]);
        }
        want_pool.push_back(m);
      }
    }
  }
  // Checks the test data itself: without sums beyond 2^24 in both directions, the comparisons
  // below would not exercise large accumulators.
  ASSERT_GT(*std::max_element(want_conv.begin(), want_conv.end()), std::int64_t{1} << 24);
  ASSERT_LT(*std::min_element(want_conv.begin(), want_conv.end()), -(std::int64_t{1} << 24));

  for (const CompatibilityMode mode : {CompatibilityMode::NONE, CompatibilityMode::ORVIK1}) {
    auto interpreter = CreateInterpreter(graph, "f", compile::ExecutionTarget::InterpreterHw, mode,
                                         testing::TestArch(), testing::DefaultCCfg());
    std::int8_t unused = 0;
    // The graph's output is Int32 here, so the caller's buffer holds 4 * 3 * 3 = 36 elements of
    // that type and not bytes.
    std::vector<std::int32_t> caller(kOut * (kSide / 2) * (kSide / 2));
    interpreter->Run({&unused, caller.data()});
    // Printed with a failed comparison to tell which of the two modes produced it.
    const int m = static_cast<int>(mode);
    EXPECT_EQ(BufferOf(interpreter->GetInterpreterBuffer("conv").value()), want_conv) << m;
    EXPECT_EQ(BufferOf(interpreter->GetInterpreterBuffer("biased").value()), want_biased) << m;
    EXPECT_EQ(BufferOf(interpreter->GetInterpreterBuffer("relu").value()), want_relu) << m;
    EXPECT_EQ(BufferOf(interpreter->GetInterpreterBuffer("pool").value()), want_pool) << m;
  }
}

}  // namespace
}  // namespace nyra::execute::interpreter
