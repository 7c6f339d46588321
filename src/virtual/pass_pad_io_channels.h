// I/O channel padding: the channel extents the IP reads and writes become whole multiples of the
// architecture's channel count, per-channel constants get zero tails, and convolution weights are
// laid out for the padded extents (per concatenated part, or group by group for group
// convolutions).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nop/types/variant.h>

#include "config/arch.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"

namespace nyra::compile {

// The smallest multiple of `multiple` not below `value` (value >= 0). A multiple below 1 throws
// std::invalid_argument.
std::int32_t PadTo(std::int32_t value, std::int32_t multiple);

// Rounds extent `index` of `shape` up to a multiple of `multiple` and recomputes its size and
// rank. A rank-0 shape throws std::logic_error("Unexpected rank zero tensor"), an index past the
// extents std::out_of_range.
void PadAxis(ir::Shape& shape, std::size_t index, std::int32_t multiple);

// Whether a grouped convolution of `o` outputs in `groups` groups of `i` input channels over an
// input of `c_in` channels (o >= c_in) keeps its dense weight, o by PadTo(c_in, c) channels:
// its groups fit no stack in blocks of `c` channels, so each block of outputs reads every
// input block. The emitters tell this layout by its weight of more than one input block.
bool DenseGroupedWeight(std::int32_t o, std::int32_t groups, std::int32_t i, std::int32_t c_in,
                        std::int32_t c, bool concatenated_input);

// Whether each of `out_blocks` output blocks of a grouped convolution over more input panes
// (`panes`) takes only its own share of them: every weight block (g, i) it would skip, `block`
// bytes at (g * panes + i) * block of the packed `blob`, is zero (bytes past the blob count as
// zero). A stair of groups (Layout C)
// is; Layout D over more inputs than outputs, whose groups straddle the shares, is not, and its
// output blocks read every pane.
bool GroupsReadOwnPanes(const std::vector<std::uint8_t>& blob, std::int32_t out_blocks,
                        std::int32_t panes, std::int64_t block);

// The rules of one graph walk; one visitor per graph.
class PadIoChannelsVisitor {
 public:
  // `relations` indexes the input graph; `channel_parts` holds, before the walk, the parts of
  // every tensor built by a concatenation (see FillChannelParts).
  PadIoChannelsVisitor(const Arch& arch, const Relations& relations)
      : architecture(arch), relations(relations) {}

  // Records the channel parts that the graph's Concatenate nodes make and its Pad and Upsampling
  // nodes pass on, in operator order, so that every weight sees the parts its convolution reads.
  void FillChannelParts(const ir::InternalGraph& graph);

  ir::InternalNodeVariant operator()(const ir::Var& node);
  ir::InternalNodeVariant operator()(const ir::FloatVecConstant& node);
  ir::InternalNodeVariant operator()(const ir::Int32VecConstant& node);
  // The weight layout: the same output id and type, the padded shape, the values re-laid out.
  // A Layout the convolution has no defined layout for throws std::runtime_error naming the
  // weight; a group convolution that cannot be mapped onto the channels throws
  // std::runtime_error "Check failed: <condition> <message>".
  ir::InternalNodeVariant operator()(const ir::Int8VecConstant& node);
  ir::InternalNodeVariant operator()(const ir::QuantizedConv2d& node) { return ProcessConv(node); }
  ir::InternalNodeVariant operator()(const ir::QuantizedTransConv2d& node) {
    return ProcessConv(node);
  }
  ir::InternalNodeVariant operator()(const ir::Concatenate& node);
  ir::InternalNodeVariant operator()(const ir::Pad& node);
  ir::InternalNodeVariant operator()(const ir::Upsampling& node);
  ir::InternalNodeVariant operator()(const ir::MaxPool2d& node);
  ir::InternalNodeVariant operator()(const ir::BiasAdd& node);
  ir::InternalNodeVariant operator()(const ir::ActRegular& node);
  ir::InternalNodeVariant operator()(const ir::ActResidual& node);
  ir::InternalNodeVariant operator()(const ir::OutputNode& node);
  // Every other kind is copied unchanged.
  template <typename T>
  requires(!std::same_as<T, nop::EmptyVariant>) ir::InternalNodeVariant operator()(const T& node) {
    return ir::InternalNodeVariant(node);
  }
  ir::InternalNodeVariant operator()(const nop::EmptyVariant&);

  // The convolution rule, for QuantizedConv2d and QuantizedTransConv2d.
  template <typename Conv>
  ir::InternalNodeVariant ProcessConv(const Conv& node);

  const Arch& architecture;
  const Relations& relations;
  // Scale tensors that were scalars and are widened, in order of recording, with the value
  // count they are widened to (the largest one asked for).
  std::vector<std::pair<std::string, std::int32_t>> scalar_scales;
  // Tensor id -> the unpadded channel count of each concatenated part, in order.
  std::map<std::string, std::vector<std::int32_t>> channel_parts;

 private:
  std::int32_t C() const { return architecture.channels; }
  // The sum of PadTo(part, C) over the parts of `id` (one part of `channels` without an entry).
  std::int32_t PaddedParts(const std::string& id, std::int32_t channels) const;
  // Makes a scalar scale a vector of at least C values (or `channels_served`, when larger) and
  // records it; then rounds its extent 0.
  void PadScale(ir::Tensor& scale, std::int32_t channels_served);
  std::vector<std::int32_t> PartsOfConcat(const ir::Concatenate& node) const;
};

// Every graph, in ascending name order, rewritten node by node (same nodes, same order) with
// the channel extents padded to multiples of `arch.channels`; scalar scales are widened after
// the walk to the value count they were given, every added value the scalar's. The graphs have
// an empty quantisation map and a zero counter. An architecture without channels throws
// std::runtime_error.
ir::InternalModule PassPadIoChannels(const ir::InternalModule& module, const Arch& arch);

}  // namespace nyra::compile
