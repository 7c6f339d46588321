// The IP's requantisation slots hold their zero points as signed 8-bit values, so a uint8
// activation with zero point 128 (the symmetric scheme's) cannot be produced on it: 128 reads
// back as -128. The calibrated networks keep their zero points in [0, 127] (the reduced
// range); hand-built ones are moved into it here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "ir/graph.h"
#include "ir/nodes.h"

namespace nyra::test {

// `mod` with every zero point above 127 lowered to 127: the zero-point constants of its
// QuantizedConv2d, Requantize and QuantizedAdd nodes, and the quantisation pairs of its
// tensors. Values are shifted by at most one step, so the network's ranges hardly change.
inline ir::Module CapZeroPointsAt127(ir::Module mod) {
  for (auto& entry : mod.functions) {
    ir::Graph& graph = entry.second;
    std::set<std::string> zero_points;
    for (const ir::NodeVariant& node : graph.operators) {
      if (const auto* conv = node.get<ir::QuantizedConv2d>()) {
        zero_points.insert({conv->input_zero_point.id, conv->weight_zero_point.id});
      } else if (const auto* rq = node.get<ir::Requantize>()) {
        zero_points.insert({rq->input_zero_point.id, rq->output_zero_point.id});
      } else if (const auto* add = node.get<ir::QuantizedAdd>()) {
        zero_points.insert(
            {add->lhs_zero_point.id, add->rhs_zero_point.id, add->output_zero_point.id});
      }
    }
    for (ir::NodeVariant& node : graph.operators) {
      auto* constant = node.get<ir::Int32VecConstant>();
      if (constant == nullptr || !zero_points.contains(constant->output.id)) continue;
      for (std::int32_t& v : constant->values) v = std::min(v, 127);
    }
    for (auto& pairs : graph.quantization_params) {
      for (auto& pair : pairs.second) pair.zero_point = std::min(pair.zero_point, 127);
    }
  }
  return mod;
}

}  // namespace nyra::test
