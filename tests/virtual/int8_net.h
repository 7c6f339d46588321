// Small int8 networks for the integer fusion pass tests, and a run of a graph on the generic
// quantized interpreter that returns the values of its outputs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/ir_builders.h"

namespace nyra::test {

// Builds one graph node by node; every quantisation parameter is a constant of its own.
class Int8Net {
 public:
  // The seed settles the weights and any data drawn later through Random, RandomI8 or Uniform.
  // They share one engine, so an added or moved draw changes every value drawn after it.
  explicit Int8Net(unsigned seed = 1) : rng_(seed) {}

  // The order of the Input calls is the order in which RunQuantized expects its input data.
  ir::Tensor Input(const std::string& id, std::vector<std::int32_t> extents,
                   ir::DataType type = ir::DataType::Int8) {
    return Push(ir::Var{MakeTensor(id, std::move(extents), type)});
  }

  ir::Tensor F32(const std::string& id, std::vector<float> values) {
    // Taken before the vector is moved from; reading the size inside the braces below would come
    // after the move.
    const auto n = static_cast<std::int32_t>(values.size());
    return Push(
        ir::FloatVecConstant{std::move(values), MakeTensor(id, {n}, ir::DataType::Float32)});
  }

  ir::Tensor I32(const std::string& id, std::vector<std::int32_t> values) {
    const auto n = static_cast<std::int32_t>(values.size());
    return Push(ir::Int32VecConstant{std::move(values), MakeTensor(id, {n}, ir::DataType::Int32)});
  }

  // The caller keeps the number of values equal to the product of the extents, as RandomI8 does.
  ir::Tensor I8(const std::string& id, std::vector<std::int32_t> extents,
                std::vector<std::int8_t> values) {
    return Push(ir::Int8VecConstant{std::move(values), MakeTensor(id, std::move(extents))});
  }

  // Int8 values drawn uniformly from [lo, hi].
  std::vector<std::int8_t> Random(std::size_t count, int lo = -128, int hi = 127) {
    // Drawn as int because the standard distributions don't accept 8-bit types. The cast below
    // keeps the value as long as lo and hi lie within -128 to 127.
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<std::int8_t> values(count);
    for (auto& v : values) v = static_cast<std::int8_t>(dist(rng_));
    return values;
  }

  ir::Tensor RandomI8(const std::string& id, std::vector<std::int32_t> extents, int lo = -128,
                      int hi = 127) {
    std::size_t count = 1;
    // For extents {8, 8, 3, 3} this gives 576 values. It is done before the extents are moved into
    // I8.
    for (const std::int32_t e : extents) count *= static_cast<std::size_t>(e);
    return I8(id, std::move(extents), Random(count, lo, hi));
  }

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // A square quantized convolution (stride 1, `pad` on every side) with random weights of the
  // given range and an int32 output.
  ir::Tensor Conv(const std::string& id, const ir::Tensor& in, std::int32_t out_channels,
                  std::int32_t kernel, std::int32_t pad, std::int32_t in_zp, int w_lo = -8,
                  int w_hi = 8, std::int32_t groups = 1) {
    const std::vector<std::int32_t>& e = in.shape.shape;
    ir::QuantizedConv2d conv;
    conv.dilations = {1, 1};
    conv.padding = {pad, pad, pad, pad};
    conv.strides = {1, 1};
    conv.groups = groups;
    conv.output_channels = out_channels;
    conv.input = in;
    // Each filter sees the input channels of its group, so e[1] must be divisible by groups. The
    // constants are pushed here, ahead of the convolution that reads them.
    conv.weight = RandomI8(id + "_w", {out_channels, e[1] / groups, kernel, kernel}, w_lo, w_hi);
    conv.input_scale = F32(id + "_is", {0.05F});
    conv.input_zero_point = I32(id + "_iz", {in_zp});
    conv.weight_scale = F32(id + "_ws", {0.01F});
    // Weights are symmetric: their zero point is fixed at 0, and only the input carries an offset.
    conv.weight_zero_point = I32(id + "_wz", {0});
    // A 6 high input with pad 1 and kernel 3 stays at 6 + 2 - 3 + 1 = 6. The padded input must be
    // at least as large as the kernel.
    const std::int32_t h = e[2] + 2 * pad - kernel + 1;
    const std::int32_t w = e[3] + 2 * pad - kernel + 1;
    conv.output = MakeTensor(id, {e[0], out_channels, h, w}, ir::DataType::Int32);
    return Push(conv);
  }

  ir::Tensor BiasAdd(const std::string& id, const ir::Tensor& data, const ir::Tensor& bias) {
    // The sum keeps the type and shape of data, so the bias never widens the result.
    return Push(ir::BiasAdd{.data = data, .bias = bias, .output = Like(data, id)});
  }

  ir::Tensor Requantize(const std::string& id, const ir::Tensor& in, std::vector<float> in_scales,
                        std::int32_t in_zp, float out_scale, std::int32_t out_zp,
                        ir::DataType out_type) {
    ir::Requantize n;
    n.input = in;
    // The "_r" in these suffixes keeps the ids apart from the "_is" and "_iz" constants of a Conv
    // with the same id.
    n.input_scale = F32(id + "_ris", std::move(in_scales));
    n.input_zero_point = I32(id + "_riz", {in_zp});
    n.output_scale = F32(id + "_ros", {out_scale});
    n.output_zero_point = I32(id + "_roz", {out_zp});
    n.output = ir::Tensor{out_type, in.shape, id};
    return Push(n);
  }

  // The bounds apply to stored values, not real ones: with a zero point of 10, clipping to [10,
  // 255] acts as a ReLU.
  ir::Tensor Clip(const std::string& id, const ir::Tensor& in, float min, float max) {
    return Push(ir::Clip{.min = min, .max = max, .input = in, .output = Like(in, id)});
  }

  ir::Tensor Cast(const std::string& id, const ir::Tensor& in, ir::DataType type) {
    return Push(ir::Cast{.input = in, .output = ir::Tensor{type, in.shape, id}});
  }

  ir::Tensor Pad(const std::string& id, const ir::Tensor& in, ir::Padding p, double value) {
    std::vector<std::int32_t> e = in.shape.shape;
    // Only height and width grow: padding of 1 on each side turns 6x6 into 8x8. The fill is a
    // stored value too, so it should equal the zero point of the reader if it is to mean a real
    // zero.
    e[2] += p.t + p.b;
    e[3] += p.l + p.r;
    return Push(ir::Pad{
        .input = in, .padding = p, .pad_value = value, .output = MakeTensor(id, e, in.type)});
  }

  ir::Tensor MaxPool(const std::string& id, const ir::Tensor& in, std::int32_t kernel,
                     std::int32_t stride, std::int32_t pad) {
    std::vector<std::int32_t> e = in.shape.shape;
    // The division rounds down: with kernel 2, stride 2 and no padding, both 6 and 7 rows give 3,
    // and the seventh row is dropped.
    e[2] = (e[2] + 2 * pad - kernel) / stride + 1;
    e[3] = (e[3] + 2 * pad - kernel) / stride + 1;
    return Push(ir::MaxPool2d{.input = in,
                              .kernel_h = kernel,
                              .kernel_w = kernel,
                              .strides = {stride, stride},
                              .padding = {pad, pad, pad, pad},
                              .output = MakeTensor(id, e, in.type)});
  }

  ir::Tensor QAdd(const std::string& id, const ir::Tensor& lhs, const ir::Tensor& rhs,
                  float lhs_scale, std::int32_t lhs_zp, float rhs_scale, std::int32_t rhs_zp,
                  float out_scale, std::int32_t out_zp) {
    ir::QuantizedAdd n;
    n.lhs = lhs;
    n.rhs = rhs;
    n.lhs_scale = F32(id + "_ls", {lhs_scale});
    n.lhs_zero_point = I32(id + "_lz", {lhs_zp});
    n.rhs_scale = F32(id + "_rs", {rhs_scale});
    n.rhs_zero_point = I32(id + "_rz", {rhs_zp});
    n.output_scale = F32(id + "_os", {out_scale});
    n.output_zero_point = I32(id + "_oz", {out_zp});
    // The result takes the type and shape of lhs, so nothing here broadcasts; pass the larger
    // operand first if they differ.
    n.output = Like(lhs, id);
    return Push(n);
  }

  void Output(std::vector<ir::Tensor> outputs) {
    graph_.operators.emplace_back(ir::OutputNode{std::move(outputs)});
  }

  template <typename Node>
  ir::Tensor Push(const Node& node) {
    graph_.operators.emplace_back(node);
    // Returned by value, so the caller's tensor stays valid when later pushes grow the operator
    // list.
    return node.output;
  }

  ir::InternalGraph& graph() { return graph_; }
  ir::InternalModule Module(const std::string& name = "main") const {
    ir::InternalModule mod;
    // The module gets a copy, so passes run on it leave graph() as built and a test can run both
    // and compare.
    mod.AddFunction(name) = graph_;
    return mod;
  }

  static ir::Tensor Like(const ir::Tensor& t, const std::string& id) {
    return ir::Tensor{t.type, t.shape, id};
  }

 private:
  std::mt19937 rng_;
  ir::InternalGraph graph_;
};

// The preset the interpreter runs on in these tests (not the first-generation chip).
inline Arch QuantizedTestArch() { return Arch::FromString("arch: AXOK160R0001").value(); }

// Output id -> values, after one run of `graph` on the generic quantized interpreter with
// `inputs[i]` as the data of the i-th Var (int8 or uint8 bytes, no quantisation).
inline std::map<std::string, std::vector<std::int64_t>> RunQuantized(
    const ir::InternalGraph& graph, std::vector<std::vector<std::int8_t>> inputs) {
  using execute::interpreter::QtzInterpreter;
  QtzInterpreter interpreter(graph, "f", QuantizedTestArch(), compile::CCfg());
  interpreter.BindOperators<QtzInterpreter::QtzInterpreterOpBinder>();
  std::vector<void*> ptrs;
  // The pointers refer to the by-value parameter, which must stay alive and unresized until Run
  // returns. Inputs come first in the list and outputs follow.
  for (auto& input : inputs) ptrs.push_back(input.data());
  const std::vector<std::string> outputs = graph.GetOutputs();
  std::vector<std::vector<std::int32_t>> caller(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto info = interpreter.GetInterpreterBuffer(outputs[i]);
    // Int32 is the widest element type read back below, so the buffer is large enough for any of
    // them. An output without a buffer still gets one element, and so a valid pointer; its absence
    // is reported after the run.
    caller[i].resize(info ? static_cast<std::size_t>(info->size) : 1);
    ptrs.push_back(caller[i].data());
  }
  interpreter.Run(ptrs);
  std::map<std::string, std::vector<std::int64_t>> values;
  for (const std::string& id : outputs) {
    const auto info = interpreter.GetInterpreterBuffer(id);
    EXPECT_TRUE(info.has_value()) << id;
    // A missing output leaves no entry in the map, so a caller that uses at() on it throws.
    if (!info) continue;
    std::vector<std::int64_t>& out = values[id];
    for (std::int64_t i = 0; i < info->size; ++i) {
      // Signedness has to follow the type: the byte 0xff becomes -1 as Int8 but 255 as UInt8.
      switch (info->dtype) {
        case ir::DataType::Int8:
          out.push_back(static_cast<const std::int8_t*>(info->data)[i]);
          break;
        case ir::DataType::UInt8:
          out.push_back(static_cast<const std::uint8_t*>(info->data)[i]);
          break;
        case ir::DataType::Int32:
          out.push_back(static_cast<const std::int32_t*>(info->data)[i]);
          break;
        // Float results have no place in an integer comparison: the test is marked as failed and
        // the outputs gathered so far are returned.
        case ir::DataType::Float32:
        case ir::DataType::BrainFloat16:
          ADD_FAILURE() << "unexpected output type of " << id;
          return values;
      }
    }
  }
  return values;
}

}  // namespace nyra::test
