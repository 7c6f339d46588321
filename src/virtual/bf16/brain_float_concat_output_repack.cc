// Identity repacking of padded channel concatenations that reach a graph output.
#include "virtual/bf16/brain_float_concat_output_repack.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/tensor.h"

namespace nyra::compile {
namespace {

bool IsChannelConcat(const ir::Concatenate& concat) {
  const ir::Shape& shape = concat.output.shape;
  return concat.axis == 1 && shape.rank == 4 && shape.shape.size() == 4 &&
         shape.layout.letters.size() == 4 && shape.layout.letters[1] == 'C';
}

// The unpadded channel count of each part, nested channel concatenations flattened (also those
// reached through an upsampling or a spatial padding, which keep their input's parts), as block
// layout padding lists them.
void AppendSegments(const Relations& relations, const ir::Concatenate& concat,
                    std::vector<int>& segments) {
  for (const ir::Tensor& input : concat.inputs) {
    const ir::Concatenate* nested = ConcatCarriedTo(input.id, relations);
    if (nested != nullptr && IsChannelConcat(*nested)) {
      AppendSegments(relations, *nested, segments);
    } else {
      segments.push_back(input.shape.shape.size() > 1 ? input.shape.shape[1] : 0);
    }
  }
}

ir::InternalGraph RepackGraph(const ir::InternalGraph& graph, int block) {
  std::map<std::string, const ir::Concatenate*> concats;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const auto* concat = node.get<ir::Concatenate>();
    if (concat != nullptr && IsChannelConcat(*concat)) concats[concat->output.id] = concat;
  }
  if (concats.empty()) return graph;

  const Relations relations(graph);
  std::set<std::string> repacked;
  for (const auto& [id, concat] : concats) {
    std::vector<int> segments;
    AppendSegments(relations, *concat, segments);
    // Padding after the last part lies past the real channels: no gap.
    const bool gaps = std::any_of(segments.begin(), segments.end() - 1,
                                  [block](int part) { return part % block != 0; });
    if (gaps && ReadPlainly(relations, id)) repacked.insert(id);
  }
  if (repacked.empty()) return graph;

  // The parts' new id of each repacked concatenation, numbered in graph order.
  std::map<std::string, std::string> parts_ids;
  std::int32_t counter = graph.name_counter;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const auto* concat = node.get<ir::Concatenate>();
    if (concat == nullptr || !repacked.contains(concat->output.id)) continue;
    parts_ids[concat->output.id] = concat->output.id + "_" + std::to_string(counter++) + "_parts";
  }
  // The readers that take the part list keep reading the parts, so that they see what they saw
  // before (a plain convolution reduces each part on its own); only the others read the
  // repacked tensor, which keeps the concatenation's id.
  TensorInputDataVisitor to_parts{[&parts_ids](ir::Tensor& t) {
    const auto parts = parts_ids.find(t.id);
    if (parts != parts_ids.end()) t.id = parts->second;
  }};

  ir::InternalGraph result;
  result.quantization_params = graph.quantization_params;
  for (const ir::InternalNodeVariant& node : graph.operators) {
    const auto* concat = node.get<ir::Concatenate>();
    if (concat == nullptr || !repacked.contains(concat->output.id)) {
      ir::InternalNodeVariant copy = node;
      const bool reads_parts =
          ReadsParts(node) &&
          !(CarriesParts(node) && ReadPlainly(relations, node.Visit(GetTensor{}).id));
      if (reads_parts) copy.Visit(to_parts);
      result.operators.push_back(std::move(copy));
      continue;
    }
    const ir::Tensor original = concat->output;
    const std::string parts_id = parts_ids.at(original.id);
    const std::string tag = parts_id.substr(0, parts_id.size() - std::string("_parts").size());
    ir::Concatenate parts = *concat;
    parts.output.id = parts_id;
    for (ir::Tensor& input : parts.inputs) to_parts.callback(input);
    result.operators.emplace_back(parts);

    const std::int32_t channels = original.shape.shape[1];
    ir::FloatVecConstant weight;
    weight.output =
        ir::Tensor{ir::DataType::BrainFloat16,
                   ir::Shape({channels, channels, 1, 1}, ir::layout::OIHW), tag + "_repack_w"};
    weight.values.assign(static_cast<std::size_t>(channels) * static_cast<std::size_t>(channels),
                         0.0f);
    for (std::int32_t c = 0; c < channels; ++c) {
      weight.values[static_cast<std::size_t>(c) * static_cast<std::size_t>(channels + 1)] = 1.0f;
    }
    result.operators.emplace_back(weight);

    ir::Conv2d conv;
    conv.dilations = {1, 1};
    conv.padding = {0, 0, 0, 0};
    conv.strides = {1, 1};
    conv.groups = 1;
    conv.output_channels = channels;
    conv.input = parts.output;
    conv.weight = weight.output;
    conv.output = ir::Tensor{ir::DataType::Float32, original.shape, tag + "_repack_c"};
    result.operators.emplace_back(conv);

    ir::FloatVecConstant bias;
    bias.values.assign(static_cast<std::size_t>(channels), 0.0f);
    bias.output =
        ir::Tensor{ir::DataType::Float32, ir::Shape({channels}, ir::layout::C), tag + "_repack_b"};
    result.operators.emplace_back(bias);

    ir::ActRegularBf16 act;
    act.input = conv.output;
    act.bias = bias.output;
    act.output = original;
    act.act_type = ir::ActApproxBf16Type::None;
    result.operators.emplace_back(act);
  }
  result.name_counter = counter;
  return result;
}

}  // namespace

ir::InternalModule PassRepackConcatOutputsBf16(const ir::InternalModule& mod, const Arch& arch) {
  ir::InternalModule result = mod;
  const int block = std::max(arch.channels / 2, 1);
  for (auto& entry : result.functions) entry.second = RepackGraph(entry.second, block);
  return result;
}

}  // namespace nyra::compile
