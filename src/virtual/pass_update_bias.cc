// Bias update over the constants of each quantized convolution.
#include "virtual/pass_update_bias.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "ir/relations.h"

namespace nyra::compile {
namespace {

// Folds each quantized convolution's input zero point into its bias constant. PassUpdateBias
// copies a graph, indexes it with Relations, and walks from every BiasAdd back to its convolution,
// weights and zero point, with ConstantOf insisting on the constant types. UpdateBias computes
// each new bias, and a second loop writes the results over the old nodes by id. The zero-point
// constant itself is not touched, so running the pass twice would shift the bias twice.
template <typename Constant>
const Constant& ConstantOf(const Relations& relations, const ir::Tensor& tensor,
                           const ir::QuantizedConv2d& conv, const char* what,
                           const char* expected) {
  const ir::InternalNodeVariant& producer = relations.ops.at(tensor.id);
  if (!producer.is<Constant>()) {
    throw std::runtime_error("Bias update: the " + std::string(what) + " " + tensor.id +
                             " of quantized convolution " + conv.output.id + " is not an " +
                             expected);
  }
  return *producer.get<Constant>();
}

}  // namespace

// With two channels of three weights, channel 0 holding {1, 2, -4}, the sum is -1; for zero point
// 3 a bias of 10 becomes 10 + (-1)(-3) = 13.
ir::Int32VecConstant UpdateBias(const ir::Int8VecConstant& weights,
                                const ir::Int32VecConstant& bias,
                                const ir::Int32VecConstant& zero_point) {
  const ir::Shape& shape = weights.output.shape;
  if (shape.shape.empty() || shape.shape[0] <= 0) {
    throw std::runtime_error("Bias update: the weight " + weights.output.id +
                             " has no output channels");
  }
  const std::size_t channels = static_cast<std::size_t>(shape.shape[0]);
  const std::size_t per_channel =
      static_cast<std::size_t>(shape.size < 0 ? 0 : shape.size) / channels;
  // Negation, sums and products run in unsigned arithmetic, where wrapping is defined; signed
  // overflow would be undefined behaviour.
  const std::uint32_t minus_zp = 0u - static_cast<std::uint32_t>(zero_point.values.at(0));
  ir::Int32VecConstant updated;
  updated.values = bias.values;
  // Keeping the output tensor keeps the id, by which readers find the constant and PassUpdateBias
  // finds the node to replace.
  updated.output = bias.output;
  for (std::size_t c = 0; c < channels; ++c) {
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < per_channel; ++k) {
      sum += static_cast<std::uint32_t>(std::int32_t{weights.values.at(c * per_channel + k)});
    }
    std::int32_t& value = updated.values.at(c);
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + sum * minus_zp);
  }
  return updated;
}

ir::InternalModule PassUpdateBias(const ir::InternalModule& module) {
  ir::InternalModule result;
  for (const auto& [name, source] : module.functions) {
    ir::InternalGraph graph = source;
    const Relations relations(graph);
    std::map<std::string, ir::Int32VecConstant> updates;
    for (const ir::InternalNodeVariant& node : graph.operators) {
      // Other shapes of graph are skipped silently up to the bias check; after that, a wrong
      // constant type throws.
      if (!node.is<ir::BiasAdd>()) continue;
      const ir::BiasAdd& bias_add = *node.get<ir::BiasAdd>();
      const ir::InternalNodeVariant& data = relations.ops.at(bias_add.data.id);
      if (!data.is<ir::QuantizedConv2d>()) continue;
      const ir::InternalNodeVariant& bias = relations.ops.at(bias_add.bias.id);
      if (!bias.is<ir::Int32VecConstant>()) continue;
      const ir::QuantizedConv2d& conv = *data.get<ir::QuantizedConv2d>();
      const auto& zero_point = ConstantOf<ir::Int32VecConstant>(
          relations, conv.input_zero_point, conv, "input zero point", "Int32VecConstant");
      const auto& weights = ConstantOf<ir::Int8VecConstant>(relations, conv.weight, conv, "weight",
                                                            "Int8VecConstant");
      // Updates are gathered before any node is replaced, and try_emplace keeps the first, so a
      // shared bias is shifted once.
      updates.try_emplace(bias_add.bias.id,
                          UpdateBias(weights, *bias.get<ir::Int32VecConstant>(), zero_point));
    }
    for (ir::InternalNodeVariant& node : graph.operators) {
      const auto update = updates.find(node.Visit(GetTensor{}).id);
      if (update != updates.end()) node = update->second;
    }
    result.functions.emplace(name, std::move(graph));
  }
  return result;
}

}  // namespace nyra::compile
