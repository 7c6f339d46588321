// I/O channel padding: shapes by rule per node kind, weights by one of three layouts.
#include "virtual/pass_pad_io_channels.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

#include "base/user_error.h"

namespace nyra::compile {
namespace {

constexpr std::size_t kChannelAxis = 1;
constexpr std::size_t kVectorAxis = 0;

template <typename Constant>
ir::InternalNodeVariant PadVector(const Constant& node, std::int32_t multiple) {
  Constant padded = node;
  if (padded.output.shape.rank != 1) return ir::InternalNodeVariant(padded);
  PadAxis(padded.output.shape, kVectorAxis, multiple);
  padded.values.resize(static_cast<std::size_t>(std::max(padded.output.shape.size, 0)));
  return ir::InternalNodeVariant(padded);
}

[[noreturn]] void NoLayout(const ir::Tensor& weight, const std::string& why) {
  throw std::runtime_error("Channel padding: weight " + weight.id + ": " + why);
}

// Copies `count` values of `from` starting at `from_at` into `to` at `to_at`; a range past either
// vector throws std::out_of_range.
void CopyRange(const std::vector<std::int8_t>& from, std::size_t from_at,
               std::vector<std::int8_t>& to, std::size_t to_at, std::size_t count) {
  if (from_at + count > from.size() || to_at + count > to.size()) {
    throw std::out_of_range("Channel padding: weight values out of range");
  }
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(from_at), count,
              to.begin() + static_cast<std::ptrdiff_t>(to_at));
}

// Whether Layout B or C, the groups stacked in blocks of `c` input channels, lays out a grouped
// weight of `o` rows of `i` input channels each (o >= groups * i): each block of rows reads one
// input pane, so the channels of its groups must lie in that pane, at the offsets the layout
// gives them.
bool StackedGroupsFit(std::int32_t o, std::int32_t groups, std::int32_t i, std::int32_t c) {
  if (i < 1 || groups < 1) return false;
  const std::int32_t c_in = groups * i;
  if (o == c_in) return i <= c && c % i == 0 && groups % (c / i) == 0;
  const std::int32_t group_size = PadTo(o, c) / groups;
  if (group_size < 1 || group_size > c || c % group_size != 0) return false;
  const std::int32_t stair_size = c / group_size;
  if (groups % stair_size != 0 || groups * group_size > o) return false;
  const std::int32_t out_blocks = PadTo(o, c) / c;
  const std::int32_t panes = PadTo(c_in, c) / c;
  if (out_blocks % panes != 0) return false;
  const std::int32_t i_pad = PadTo(i, c);
  for (std::int32_t g = 0; g < groups; ++g) {
    const std::int32_t block = g / stair_size;
    const std::int32_t offset = (block * stair_size * i) % i_pad + g % stair_size * i;
    const std::int32_t pane = block / (out_blocks / panes);
    if (offset + i > i_pad || g * i != pane * c + offset) return false;
  }
  return true;
}

// Whether Layout C's stair takes a grouped weight of `o` rows: groups of PadTo(o, c) / groups
// rows that fill blocks of `c` rows side by side, and no more rows than the weight has.
bool StairFits(std::int32_t o, std::int32_t groups, std::int32_t c) {
  if (groups < 1) return false;
  const std::int32_t group_size = PadTo(o, c) / groups;
  if (group_size < 1 || group_size > c || c % group_size != 0) return false;
  return groups % (c / group_size) == 0 && groups * group_size <= o;
}

// Whether concatenated `parts` lie as one tensor's padded channels do: every part but the last
// ends on a whole block of `c` channels.
bool PartsLieAsOneTensor(const std::vector<std::int32_t>& parts, std::int32_t c) {
  return parts.empty() ||
         std::all_of(parts.begin(), parts.end() - 1, [&](std::int32_t p) { return p % c == 0; });
}

}  // namespace

bool DenseGroupedWeight(std::int32_t o, std::int32_t groups, std::int32_t i, std::int32_t c_in,
                        std::int32_t c, bool concatenated_input) {
  return groups >= 2 && !concatenated_input && o >= c_in && !StackedGroupsFit(o, groups, i, c);
}

bool GroupsReadOwnPanes(const std::vector<std::uint8_t>& blob, std::int32_t out_blocks,
                        std::int32_t panes, std::int64_t block) {
  if (out_blocks < 1 || panes % out_blocks != 0) return false;
  const std::int32_t share = panes / out_blocks;
  for (std::int32_t g = 0; g < out_blocks; ++g) {
    for (std::int32_t i = 0; i < panes; ++i) {
      if (i / share == g) continue;
      // Bytes past the blob hold no weight.
      const std::int64_t size = static_cast<std::int64_t>(blob.size());
      const std::int64_t first = std::min((std::int64_t{g} * panes + i) * block, size);
      const std::int64_t end = std::min(first + block, size);
      if (std::any_of(blob.begin() + first, blob.begin() + end,
                      [](std::uint8_t b) { return b != 0; })) {
        return false;
      }
    }
  }
  return true;
}

std::int32_t PadTo(std::int32_t value, std::int32_t multiple) {
  if (multiple < 1) {
    throw std::invalid_argument("PadTo: the multiple " + std::to_string(multiple) +
                                " is not positive");
  }
  const std::int64_t end = std::int64_t{value} + multiple - 1;
  return static_cast<std::int32_t>(end - end % multiple);
}

void PadAxis(ir::Shape& shape, std::size_t index, std::int32_t multiple) {
  if (shape.rank == 0) throw std::logic_error("Unexpected rank zero tensor");
  std::int32_t& extent = shape.shape.at(index);
  extent = PadTo(extent, multiple);
  shape.size = ir::WrappingProduct(shape.shape);
  shape.rank = static_cast<std::int32_t>(shape.shape.size());
}

std::int32_t PadIoChannelsVisitor::PaddedParts(const std::string& id, std::int32_t channels) const {
  const auto parts = channel_parts.find(id);
  if (parts == channel_parts.end()) return PadTo(channels, C());
  std::int32_t sum = 0;
  for (const std::int32_t part : parts->second) sum += PadTo(part, C());
  return sum;
}

void PadIoChannelsVisitor::PadScale(ir::Tensor& scale, std::int32_t channels_served) {
  // One value, rank 0 or of shape {1}, is a per-tensor scale: it serves every channel, so it
  // is widened with its value rather than padded with zeros.
  const bool per_tensor =
      scale.shape.rank == 0 ||
      (scale.shape.rank == 1 && scale.shape.shape == std::vector<std::int32_t>{1});
  if (per_tensor) {
    // The parameter packers read one scale per channel of the tensor the scale serves.
    const std::int32_t count = std::max(C(), PadTo(channels_served, C()));
    scale.shape.shape = {count};
    scale.shape.rank = 1;
    scale.shape.size = count;
    const auto recorded = std::find_if(scalar_scales.begin(), scalar_scales.end(),
                                       [&](const auto& entry) { return entry.first == scale.id; });
    if (recorded == scalar_scales.end()) {
      scalar_scales.emplace_back(scale.id, count);
    } else {
      recorded->second = std::max(recorded->second, count);
    }
  }
  PadAxis(scale.shape, kVectorAxis, C());
}

std::vector<std::int32_t> PadIoChannelsVisitor::PartsOfConcat(const ir::Concatenate& node) const {
  std::vector<std::int32_t> parts;
  for (const ir::Tensor& input : node.inputs) {
    const auto entry = channel_parts.find(input.id);
    if (entry != channel_parts.end()) {
      parts.insert(parts.end(), entry->second.begin(), entry->second.end());
    } else {
      parts.push_back(input.shape.shape.at(kChannelAxis));
    }
  }
  return parts;
}

void PadIoChannelsVisitor::FillChannelParts(const ir::InternalGraph& graph) {
  for (const ir::InternalNodeVariant& node : graph.operators) {
    if (const auto* concat = node.get<ir::Concatenate>()) {
      channel_parts[concat->output.id] = PartsOfConcat(*concat);
      continue;
    }
    const ir::Tensor* input = nullptr;
    const ir::Tensor* output = nullptr;
    if (const auto* pad = node.get<ir::Pad>()) {
      input = &pad->input;
      output = &pad->output;
    } else if (const auto* up = node.get<ir::Upsampling>()) {
      input = &up->input;
      output = &up->output;
    }
    if (input == nullptr) continue;
    const auto entry = channel_parts.find(input->id);
    if (entry != channel_parts.end()) {
      const std::vector<std::int32_t> parts = entry->second;
      channel_parts[output->id] = parts;
    }
  }
}

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::Var& node) {
  ir::Var padded = node;
  const ir::Shape& shape = padded.output.shape;
  if (shape.rank == 4 && shape.shape.at(kChannelAxis) >= C()) {
    PadAxis(padded.output.shape, kChannelAxis, C());
  }
  return ir::InternalNodeVariant(padded);
}

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::FloatVecConstant& node) {
  return PadVector(node, C());
}

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::Int32VecConstant& node) {
  return PadVector(node, C());
}

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::Int8VecConstant& node) {
  const ir::Shape& shape = node.output.shape;
  if (shape.rank != 4) return ir::InternalNodeVariant(node);
  const ir::InternalNodeVariant& reader =
      relations.ops.at(relations.consumers.at(node.output.id).at(0));
  const ir::Tensor* conv_input = nullptr;
  const ir::Tensor* conv_weight = nullptr;
  std::int32_t groups = 0;
  std::int32_t output_channels = 0;
  if (const auto* conv = reader.get<ir::QuantizedConv2d>()) {
    conv_input = &conv->input;
    conv_weight = &conv->weight;
    groups = conv->groups;
    output_channels = conv->output_channels;
  } else if (const auto* trans = reader.get<ir::QuantizedTransConv2d>()) {
    conv_input = &trans->input;
    conv_weight = &trans->weight;
    groups = trans->groups;
    output_channels = trans->output_channels;
  } else {
    return ir::InternalNodeVariant(node);
  }

  const std::int32_t o = shape.shape[0];
  const std::int32_t i = shape.shape[1];
  const std::int32_t kh = shape.shape[2];
  const std::int32_t kw = shape.shape[3];
  const std::int32_t c_in = conv_input->shape.shape.at(kChannelAxis);
  // A transposed convolution has no depthwise form: one of a channel a group is grouped.
  const bool depthwise = groups >= 2 && groups == output_channels &&
                         conv_weight->shape.shape.at(1) == 1 &&
                         reader.get<ir::QuantizedTransConv2d>() == nullptr;
  const bool grouped = groups >= 2 && !depthwise;
  auto entry = channel_parts.find(conv_input->id);
  // A grouped convolution reads a concatenation whose parts lie as one tensor's channels as
  // that tensor.
  if (grouped && entry != channel_parts.end() && PartsLieAsOneTensor(entry->second, C())) {
    entry = channel_parts.end();
  }
  const std::vector<std::int32_t> parts =
      entry != channel_parts.end() ? entry->second : std::vector<std::int32_t>{i};
  std::int32_t padded_parts = 0;
  for (const std::int32_t part : parts) padded_parts += PadTo(part, C());
  const std::int32_t o_pad = PadTo(o, C());
  // A grouped weight that no stacked layout fits keeps every row at its group's input channels.
  const bool dense =
      grouped && DenseGroupedWeight(o, groups, i, c_in, C(), entry != channel_parts.end());
  const std::int32_t i_pad = grouped && (o < c_in || dense) ? PadTo(c_in, C())
                             : depthwise                    ? i
                                                            : padded_parts;

  ir::Int8VecConstant padded = node;
  PadAxis(padded.output.shape, 0, C());
  if (grouped && (c_in > o || dense)) {
    PadAxis(padded.output.shape, 1, PadTo(c_in, C()));
  } else if (!depthwise) {
    PadAxis(padded.output.shape, 1, padded_parts);
  }
  const bool unchanged = depthwise ? o == o_pad : o == o_pad && i_pad == i;
  if (unchanged) return ir::InternalNodeVariant(padded);

  const std::int64_t count = std::int64_t{o_pad} * i_pad * kh * kw;
  if (count < 0 || count > std::numeric_limits<std::int32_t>::max()) {
    throw std::length_error("Channel padding: weight " + node.output.id + " grows too large");
  }
  std::vector<std::int8_t> values(static_cast<std::size_t>(count), 0);
  const std::size_t k = static_cast<std::size_t>(kh) * static_cast<std::size_t>(kw);
  const std::size_t row = static_cast<std::size_t>(i_pad) * k;
  const std::size_t w_row = static_cast<std::size_t>(i) * k;
  const std::vector<std::int8_t>& w = node.values;

  // Layout D: the groups' outputs fill (part of) one block of rows, or no stacked layout fits
  // them, and every block of rows reads every input block: row r belongs to group
  // r / (o / groups) and holds its weights at that group's input channels; the rows past o stay
  // zero.
  const bool one_block = grouped && o_pad == C() && entry == channel_parts.end();
  const auto LayoutD = [&] {
    const std::int32_t per_group = o / groups;
    if (per_group < 1 || o % groups != 0) {
      NoLayout(node.output, "its " + std::to_string(o) + " output channels do not split into " +
                                std::to_string(groups) + " groups");
    }
    for (std::int32_t r = 0; r < o; ++r) {
      const std::int32_t offset = r / per_group * i;
      if (offset + i > i_pad) {
        NoLayout(node.output,
                 "group " + std::to_string(r / per_group) + " ends past the padded input channels");
      }
      CopyRange(w, static_cast<std::size_t>(r) * w_row, values,
                static_cast<std::size_t>(r) * row + static_cast<std::size_t>(offset) * k, w_row);
    }
  };

  if (dense) {
    LayoutD();
  } else if (groups <= 1 || depthwise) {
    // Layout A: each part of a row at its padded channel offset.
    // Concatenated parts that all end on whole blocks but the last lie as one tensor's padded
    // channels do, and channel c of a depthwise output reads channel c; other parts have no
    // depthwise layout.
    const bool aligned_parts =
        parts.empty() ||
        std::all_of(parts.begin(), parts.end() - 1, [&](std::int32_t p) { return p % C() == 0; });
    if (depthwise && entry != channel_parts.end() && !aligned_parts) {
      NoLayout(node.output, "a depthwise convolution over concatenated parts has no layout");
    }
    const std::vector<std::int32_t> row_parts = depthwise ? std::vector<std::int32_t>{i} : parts;
    std::size_t read = 0;
    for (std::int32_t r = 0; r < o; ++r) {
      std::size_t write = static_cast<std::size_t>(r) * (depthwise ? k : row);
      for (const std::int32_t part : row_parts) {
        const std::size_t n = static_cast<std::size_t>(part) * k;
        CopyRange(w, read, values, write, n);
        read += n;
        write += depthwise ? n : static_cast<std::size_t>(PadTo(part, C())) * k;
      }
    }
  } else if (o == groups * i) {
    // Layout B: t groups side by side in each block of C input channels.
    if (i > C()) NoLayout(node.output, "groups of more input channels than the IP has");
    const std::int32_t t = C() / i;
    if (groups % t != 0 && one_block) {
      LayoutD();
    } else if (groups % t != 0) {
      NoLayout(node.output,
               std::to_string(groups) + " groups do not fill blocks of " + std::to_string(t));
    } else {
      for (std::int32_t r = 0; r < o; ++r) {
        const std::int32_t g = r / i;
        CopyRange(w, static_cast<std::size_t>(r) * w_row, values,
                  static_cast<std::size_t>(r) * row + static_cast<std::size_t>((g % t) * i) * k,
                  w_row);
      }
    }
  } else if ((one_block && o < o_pad) || (o < c_in && !StairFits(o, groups, C()))) {
    // With fewer outputs than inputs the stair is the dense expansion; where its groups of
    // Opad / G rows are not the weight's groups (outputs short of whole blocks, or groups that
    // do not stack in a block) Layout D places the same rows at their own groups' inputs.
    LayoutD();
  } else {
    // Layout C: the groups as steps of a stair over the padded input channels.
    const std::int32_t base = C();
    const std::int32_t group_size = o_pad / groups;
    if (!(group_size <= base)) {
      FailCheck("group_size <= base",
                "Groups with group size bigger than channels are not supported");
    }
    if (group_size == 0 || base % group_size != 0) {
      FailCheck("base % group_size == 0", "Channels are not a multiple of group size");
    }
    const std::int32_t stair_size = base / group_size;
    if (groups % stair_size != 0) {
      FailCheck("groups % stair_size == 0",
                "Group conv with incomplete mapping to the channels are not supported");
    }
    const std::int32_t rows = groups * group_size;
    if (rows > o) {
      NoLayout(node.output, "its " + std::to_string(o) + " output channels do not fill " +
                                std::to_string(groups) + " groups of " +
                                std::to_string(group_size));
    }
    for (std::int32_t r = 0; r < rows; ++r) {
      const std::int32_t g = r / group_size;
      const std::int32_t block = g / stair_size;
      const std::int32_t step = g % stair_size;
      const std::int32_t offset = (block * stair_size * i) % i_pad + step * i;
      if (offset + i > i_pad) {
        NoLayout(node.output,
                 "group " + std::to_string(g) + " ends past the padded input channels");
      }
      CopyRange(w, static_cast<std::size_t>(r) * w_row, values,
                static_cast<std::size_t>(r) * row + static_cast<std::size_t>(offset) * k, w_row);
    }
  }
  padded.values = std::move(values);
  return ir::InternalNodeVariant(padded);
}

template <typename Conv>
ir::InternalNodeVariant PadIoChannelsVisitor::ProcessConv(const Conv& node) {
  Conv padded = node;
  const std::int32_t c_in = node.input.shape.shape.at(kChannelAxis);
  const std::int32_t g = node.groups;
  const std::int32_t o = node.output_channels;
  const std::int32_t s = PaddedParts(node.input.id, c_in);
  const bool depthwise = g >= 2 && g == o && node.weight.shape.shape.at(1) == 1 &&
                         !std::is_same_v<Conv, ir::QuantizedTransConv2d>;
  if (g == 1) {
    PadAxis(padded.weight.shape, 1, s);
  } else if (g <= 0 || depthwise) {
    padded.groups = PadTo(g, C());
  } else {
    const auto entry = channel_parts.find(node.input.id);
    const bool dense = DenseGroupedWeight(
        o, g, node.weight.shape.shape.at(1), c_in, C(),
        entry != channel_parts.end() && !PartsLieAsOneTensor(entry->second, C()));
    PadAxis(padded.weight.shape, 1, o < c_in || dense ? PadTo(c_in, C()) : C());
  }
  PadAxis(padded.input.shape, kChannelAxis, s);
  PadAxis(padded.output.shape, kChannelAxis, C());
  PadAxis(padded.weight.shape, 0, C());
  padded.output_channels = padded.weight.shape.shape.at(0);
  if (g == 1 || !(g <= 0 || depthwise)) PadScale(padded.weight_scale, padded.output_channels);
  return ir::InternalNodeVariant(padded);
}

template ir::InternalNodeVariant PadIoChannelsVisitor::ProcessConv(const ir::QuantizedConv2d&);
template ir::InternalNodeVariant PadIoChannelsVisitor::ProcessConv(const ir::QuantizedTransConv2d&);

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::Concatenate& node) {
  ir::Concatenate padded = node;
  std::int32_t total = 0;
  for (ir::Tensor& input : padded.inputs) {
    const std::int32_t s = PaddedParts(input.id, input.shape.shape.at(kChannelAxis));
    PadAxis(input.shape, kChannelAxis, s);
    total += s;
  }
  PadAxis(padded.output.shape, kChannelAxis, total);
  channel_parts[node.output.id] = PartsOfConcat(node);
  return ir::InternalNodeVariant(padded);
}

namespace {

// The Pad and Upsampling rule: a concatenated input keeps its parts' padded width.
template <typename Node>
Node PadPassingParts(const Node& node, std::map<std::string, std::vector<std::int32_t>>& parts,
                     std::int32_t multiple) {
  Node padded = node;
  PadAxis(padded.input.shape, kChannelAxis, multiple);
  PadAxis(padded.output.shape, kChannelAxis, multiple);
  const auto entry = parts.find(node.input.id);
  if (entry != parts.end()) {
    const std::vector<std::int32_t> copy = entry->second;
    parts[node.output.id] = copy;
  }
  return padded;
}

}  // namespace

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::Pad& node) {
  const std::int32_t multiple = PaddedParts(node.input.id, C());
  const bool has_parts = channel_parts.count(node.input.id) != 0;
  return ir::InternalNodeVariant(PadPassingParts(node, channel_parts, has_parts ? multiple : C()));
}

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::Upsampling& node) {
  const std::int32_t multiple = PaddedParts(node.input.id, C());
  const bool has_parts = channel_parts.count(node.input.id) != 0;
  return ir::InternalNodeVariant(PadPassingParts(node, channel_parts, has_parts ? multiple : C()));
}

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::MaxPool2d& node) {
  ir::MaxPool2d padded = node;
  PadAxis(padded.input.shape, kChannelAxis, C());
  PadAxis(padded.output.shape, kChannelAxis, C());
  return ir::InternalNodeVariant(padded);
}

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::BiasAdd& node) {
  ir::BiasAdd padded = node;
  PadAxis(padded.data.shape, kChannelAxis, C());
  PadAxis(padded.output.shape, kChannelAxis, C());
  PadAxis(padded.bias.shape, kVectorAxis, C());
  return ir::InternalNodeVariant(padded);
}

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::ActRegular& node) {
  ir::ActRegular padded = node;
  PadAxis(padded.input.shape, kChannelAxis, C());
  PadAxis(padded.output.shape, kChannelAxis, C());
  PadAxis(padded.bias.shape, kVectorAxis, C());
  PadScale(padded.input_scale, padded.input.shape.shape.at(kChannelAxis));
  return ir::InternalNodeVariant(padded);
}

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::ActResidual& node) {
  ir::ActResidual padded = node;
  PadAxis(padded.input0.shape, kChannelAxis, C());
  PadAxis(padded.input1.shape, kChannelAxis, C());
  PadAxis(padded.output.shape, kChannelAxis, C());
  PadAxis(padded.bias0.shape, kVectorAxis, C());
  PadAxis(padded.input0_scale.shape, kVectorAxis, C());
  return ir::InternalNodeVariant(padded);
}

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const ir::OutputNode& node) {
  ir::OutputNode padded = node;
  for (ir::Tensor& output : padded.outputs) {
    if (output.shape.rank == 4) PadAxis(output.shape, kChannelAxis, C());
  }
  return ir::InternalNodeVariant(padded);
}

ir::InternalNodeVariant PadIoChannelsVisitor::operator()(const nop::EmptyVariant&) {
  LOG(FATAL) << "Called operator() on an Empty Variant.";
  return {};
}

ir::InternalModule PassPadIoChannels(const ir::InternalModule& module, const Arch& arch) {
  if (arch.channels < 1) {
    throw std::runtime_error("Channel padding: the architecture has " +
                             std::to_string(arch.channels) + " channels");
  }
  ir::InternalModule result;
  for (const auto& [name, graph] : module.functions) {
    ir::InternalGraph& padded = result.AddFunction(name);
    const Relations relations(graph);
    PadIoChannelsVisitor visitor(arch, relations);
    visitor.FillChannelParts(graph);
    for (const std::string& id : relations.op_ids) {
      padded.operators.push_back(relations.ops.at(id).Visit(visitor));
    }
    for (const auto& [id, count] : visitor.scalar_scales) {
      for (ir::InternalNodeVariant& node : padded.operators) {
        auto* constant = node.get<ir::FloatVecConstant>();
        if (constant == nullptr || constant->output.id != id) continue;
        const float scalar = constant->values.empty() ? 0.0F : constant->values.front();
        if (constant->output.shape.rank == 1) {
          // A {1} constant was padded like any vector: its tail becomes the value too.
          constant->values.assign(static_cast<std::size_t>(count), scalar);
          constant->output.shape.shape = {count};
          constant->output.shape.size = count;
        } else {
          constant->values.resize(static_cast<std::size_t>(count), scalar);
        }
      }
    }
  }
  return result;
}

}  // namespace nyra::compile
