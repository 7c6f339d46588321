// Pad fusion on the pattern matcher. Folding is exact: the consumer's border value must be the
// pad value, and the padding amounts add up.
#include "virtual/pass_merge_pad.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/interpreter_utils.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "virtual/pattern_matching.h"

namespace nyra::compile {
namespace {

using execute::interpreter::ConvertScalar;

// The border value `type` gets from `pad_value`, as the interpreter's Pad converts it; none for
// the types whose border no consumer here applies.
std::optional<std::int32_t> PadValueAs(ir::DataType type, double pad_value) {
  switch (type) {
    case ir::DataType::Int8:
      return ConvertScalar<std::int8_t>(pad_value);
    case ir::DataType::UInt8:
      return ConvertScalar<std::uint8_t>(pad_value);
    case ir::DataType::Int32:
    case ir::DataType::Float32:
    case ir::DataType::BrainFloat16:
      break;
  }
  return std::nullopt;
}

// The value a QuantizedConv2d pads its input with: the input zero point in the input's type.
std::optional<std::int32_t> ConvBorder(const ir::QuantizedConv2d& conv,
                                       const Relations& relations) {
  const auto producer = relations.ops.find(conv.input_zero_point.id);
  if (producer == relations.ops.end() || !producer->second.is<ir::Int32VecConstant>()) {
    return std::nullopt;
  }
  const std::vector<std::int32_t>& zero_point =
      producer->second.get<ir::Int32VecConstant>()->values;
  if (zero_point.empty()) return std::nullopt;
  switch (conv.input.type) {
    case ir::DataType::Int8:
      return static_cast<std::int8_t>(zero_point[0]);
    case ir::DataType::UInt8:
      return static_cast<std::uint8_t>(zero_point[0]);
    case ir::DataType::Int32:
    case ir::DataType::Float32:
    case ir::DataType::BrainFloat16:
      break;
  }
  return std::nullopt;
}

// The value a MaxPool2d pads with: the lowest value of its data type (an element that never
// wins the maximum).
std::optional<std::int32_t> PoolBorder(const ir::MaxPool2d& pool, const Relations&) {
  switch (pool.input.type) {
    case ir::DataType::Int8:
      return std::numeric_limits<std::int8_t>::min();
    case ir::DataType::UInt8:
      return std::numeric_limits<std::uint8_t>::min();
    case ir::DataType::Int32:
    case ir::DataType::Float32:
    case ir::DataType::BrainFloat16:
      break;
  }
  return std::nullopt;
}

bool NonNegative(const ir::Padding& p) { return p.t >= 0 && p.b >= 0 && p.l >= 0 && p.r >= 0; }

// A Pad before its consumer is the same as the consumer padding by the sum of both amounts when
// both borders hold one value; a negative Pad amount crops before the consumer pads, which the
// sum cannot express.
template <typename Consumer, auto kBorder>
bool FusePad(const NodeMatch& match, const Relations& relations, std::vector<NodeDef>* new_nodes) {
  const NodeDef& pad_record = match.inputs.at(0).node;
  const ir::Pad& pad = *pad_record.ir_node.get<ir::Pad>();
  NodeDef consumer = match.node;
  Consumer& node = *consumer.ir_node.get<Consumer>();
  const std::optional<std::int32_t> border = kBorder(node, relations);
  const std::optional<std::int32_t> pad_value = PadValueAs(pad.input.type, pad.pad_value);
  if (!border || !pad_value || *border != *pad_value || pad.input.type != pad.output.type ||
      !NonNegative(pad.padding)) {
    new_nodes->push_back(pad_record);
    new_nodes->push_back(std::move(consumer));
    return false;
  }
  node.input = pad.input;
  node.padding.t += pad.padding.t;
  node.padding.b += pad.padding.b;
  node.padding.l += pad.padding.l;
  node.padding.r += pad.padding.r;
  consumer.inputs.at(0) = pad.input.id;
  new_nodes->push_back(std::move(consumer));
  return true;
}

template <typename Consumer, auto kBorder>
ir::InternalModule FusePads(const ir::InternalModule& module) {
  const OpTypePattern pattern = AnyOp<Consumer>().WithInput(AnyOp<ir::Pad>());
  ir::InternalModule result;
  for (const auto& [name, graph] : module.functions) {
    ir::InternalGraph& rewritten = result.AddFunction(name);
    const Relations relations(graph);
    const GraphDef input{relations};
    GraphDef output;
    MatchAndTransform(
        input, pattern,
        [&relations](const NodeMatch& match, const std::set<std::string>&,
                     const std::set<std::string>&, std::vector<NodeDef>* new_nodes) {
          return FusePad<Consumer, kBorder>(match, relations, new_nodes);
        },
        false, &output, nullptr);
    rewritten = output.GetInternalGraph();
  }
  return result;
}

}  // namespace

ir::InternalModule passFusePadAndQConv(const ir::InternalModule& module) {
  return FusePads<ir::QuantizedConv2d, ConvBorder>(module);
}

ir::InternalModule passFusePadAndMaxPool(const ir::InternalModule& module) {
  return FusePads<ir::MaxPool2d, PoolBorder>(module);
}

}  // namespace nyra::compile
