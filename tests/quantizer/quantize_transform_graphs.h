// Float32 convolution networks for the quantize transform tests, hand-made calibration results
// for them, and the checks every transformed graph must pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "quantizer/pass_add_quantizer_observers.h"
#include "quantizer/quantization_param_node_info.h"
#include "quantizer/quantizer_graphs.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::quantizer::test {

using Pairs = std::vector<QuantizationParameters>;

inline QuantizationParamNodeInfo Info(const std::string& id, Pairs pairs, std::int32_t axis = 0,
                                      ir::DataType dtype = ir::DataType::UInt8) {
  return {.q_params = std::move(pairs), .axis = axis, .tensor_id = id, .dtype = dtype};
}

inline ir::Tensor F32(const std::string& id, std::vector<std::int32_t> extents) {
  return nyra::test::MakeTensor(id, std::move(extents), ir::DataType::Float32);
}

inline ir::Tensor Input(GraphBuilder& b, const std::string& id,
                        std::vector<std::int32_t> extents = {1, 3, 6, 6}) {
  return b.Var(id, std::move(extents), ir::DataType::Float32);
}

// An O x I x K x K weight whose values run through a fixed pattern in [-0.5, 0.5].
inline ir::Tensor ConvWeight(GraphBuilder& b, const std::string& id, std::int32_t o, std::int32_t i,
                             std::int32_t k) {
  ir::FloatVecConstant c;
  c.output = ir::Tensor{ir::DataType::Float32, ir::Shape({o, i, k, k}, ir::layout::OIHW), id};
  for (std::int32_t n = 0; n < c.output.shape.size; ++n) {
    c.values.push_back(static_cast<float>((n * 7) % 11 - 5) * 0.1f);
  }
  return b.Push(c);
}

inline ir::Tensor Bias(GraphBuilder& b, const std::string& id, std::vector<float> values) {
  ir::FloatVecConstant c;
  c.output = ir::Tensor{ir::DataType::Float32,
                        ir::Shape({static_cast<std::int32_t>(values.size())}, ir::layout::C), id};
  c.values = std::move(values);
  return b.Push(c);
}

// A stride-1 convolution of `in` with the O x I x K x K weight `w`, padded by `pad` on every side.
template <typename Conv = ir::Conv2d>
ir::Tensor Convolve(GraphBuilder& b, const std::string& id, const ir::Tensor& in,
                    const ir::Tensor& w, std::int32_t pad = 0) {
  const std::int32_t k = w.shape.at(2);
  const std::int32_t o = w.shape.at(0);
  Conv conv;
  conv.dilations = {1, 1};
  conv.padding = {pad, pad, pad, pad};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.output_channels = o;
  conv.input = in;
  conv.weight = w;
  conv.output = F32(
      id, {in.shape.at(0), o, in.shape.at(2) + 2 * pad - k + 1, in.shape.at(3) + 2 * pad - k + 1});
  return b.Push(conv);
}

// What calibration would have given the observers of `observed`: data observers one pair (a
// symmetric pair for Int8 observers), weight observers one symmetric pair per output channel
// (scale 0.01 (c + 1)). `pairs` replaces the default of the ids it names.
inline QuantizationInfoMap Calibrate(const ir::InternalModule& observed,
                                     const std::map<std::string, Pairs>& pairs = {}) {
  QuantizationInfoMap map;
  for (const auto& node : observed.functions.begin()->second.operators) {
    if (const auto* hist = node.get<ir::HistogramObserver>()) {
      const std::string& id = hist->input.id;
      const Pairs fallback =
          hist->dtype == ir::DataType::Int8 ? Pairs{{0.05f, 0}} : Pairs{{0.05f, 10}};
      map[id] = Info(id, pairs.count(id) ? pairs.at(id) : fallback, 0, hist->dtype);
    } else if (const auto* minmax = node.get<ir::MinMaxObserver>()) {
      const std::string& id = minmax->input.id;
      Pairs channels;
      for (std::int32_t c = 0; c < minmax->input.shape.at(0); ++c) {
        channels.push_back({0.01f * static_cast<float>(c + 1), 0});
      }
      map[id] = Info(id, pairs.count(id) ? pairs.at(id) : channels, 0, ir::DataType::Int8);
    }
  }
  return map;
}

// The observed module of the float graph and its calibration.
struct Calibrated {
  ir::InternalModule observed;
  QuantizationInfoMap q_params;
};

inline Calibrated Observe(const GraphBuilder& b, const std::map<std::string, Pairs>& pairs = {}) {
  Calibrated c{.observed = PassAddQuantizerObservers(b.Module())};
  c.q_params = Calibrate(c.observed, pairs);
  return c;
}

// Validation passes, every tensor id is made once and every node comes after the producers of
// all its inputs.
inline void ExpectSound(const ir::InternalModule& mod) {
  EXPECT_NO_THROW(compile::PassValidateInputIr(mod));
  const ir::InternalGraph& graph = mod.functions.begin()->second;
  const compile::Relations rel(graph);
  std::set<std::string> seen;
  for (const std::string& id : rel.op_ids) {
    for (const std::string& argument : rel.arguments.at(id)) {
      EXPECT_TRUE(seen.count(argument)) << id << " reads " << argument << " before it is made";
    }
    EXPECT_TRUE(seen.insert(id).second) << id << " is made twice";
  }
}

}  // namespace nyra::quantizer::test
