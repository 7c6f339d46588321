// Moving data between external memory and data memory on the integer path: the tile loads
// of the subgraph inputs (the Var handler) and the stores of the results that leave the
// subgraph.
//
// External layout of a conv-layout tensor N, C, H, W: channel groups of G channels, each a
// row-major plane of H x W pixels of G consecutive elements, so pixel (x, y) of group g lies
// at element (y * W + x + g * H * W) * G from the tensor's offset in the I/O area.
#include "virtual/compile/compile_visitor.h"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "config/arch.h"
#include "ir/location.h"
#include "ir/small_channel_inputs.h"

namespace nyra::compile {

namespace {

// Fewer channels than the IP's lanes are loaded as one narrow group.
struct ChannelGroups {
  int32_t depth;
  int32_t count;
};
ChannelGroups GroupsOf(const ir::Tensor& tensor, int32_t lanes) {
  const int32_t channels = tensor.shape.shape[1];
  if (channels < lanes) return {channels, 1};
  if (channels % lanes != 0) {
    throw std::logic_error("Expected input channels to be a multiple of Arch.channels");
  }
  return {lanes, channels / lanes};
}

}  // namespace

void CompileVisitor::operator()(const ir::Var& node) {
  CheckConvLayoutInput(node);
  const ir::Tensor& tensor = node.output;
  // A convolution that reads by kernel rows loads the rows it reads itself.
  if (KernelRowReaderOf(tensor.id) != nullptr) return;
  const int32_t groups = GroupsOf(tensor, arch.channels).count;
  std::vector<StructuredOutput>& recorded = outputs[tensor.id];
  for (int32_t g = 0; g < groups; ++g) {
    StructuredOutput group;
    group.outs.push_back(Output{LoadInputWindow(node, g, deps.itile), deps});
    recorded.push_back(std::move(group));
  }
}

instructions::DBuf CompileVisitor::LoadInputWindow(const ir::Var& node, int32_t g,
                                                   const Tile& window) {
  const ir::Tensor& tensor = node.output;
  const int32_t height = tensor.shape.shape[2];
  const int32_t width = tensor.shape.shape[3];
  const int32_t group_depth = GroupsOf(tensor, arch.channels).depth;
  const bool duplicate = small_ch::IsSmallChannelsNode(graph_relations, arch, tensor.id);
  const int32_t tile_h = window.end_y - window.start_y + 1;
  const int32_t tile_w = window.end_x - window.start_x + 1;
  const int64_t base = io_offset.at(tensor.id);
  const int64_t element =
      (int64_t{width} * window.start_y + window.start_x + int64_t{g} * height * width) *
          group_depth +
      base;
  return emitter.EmitCached(emitter.load_tile,
                            emitter.code().createLoadTile(
                                ByteAddress(element), tile_h, tile_w, group_depth, width, duplicate,
                                MakeLocation(tensor, g), batch, false, false, false));
}

const ir::QuantizedConv2d* CompileVisitor::KernelRowReaderOf(const std::string& input) const {
  // Such a convolution is its input's one consumer: only that one is asked.
  const auto consumers = relations.consumers.find(input);
  if (consumers == relations.consumers.end() || consumers->second.size() != 1) return nullptr;
  const std::string& conv = consumers->second.front();
  if (!ReadsItsInputByKernelRows(relations, conv, GetTileLimits(arch, ccfg), arch)) return nullptr;
  return relations.ops.at(conv).get<ir::QuantizedConv2d>();
}

void CompileVisitor::StoreOutputs(const Dependencies& d) {
  const ir::Tensor tensor = d.op.Visit(GetTensor{});
  const std::vector<std::string>& consumers = relations.consumers.at(tensor.id);
  const bool leaves_subgraph = std::any_of(
      consumers.begin(), consumers.end(),
      [&](const std::string& consumer) { return relations.ops.at(consumer).is<ir::OutputNode>(); });
  if (!leaves_subgraph) return;

  const auto found = outputs.find(tensor.id);
  if (found == outputs.end()) return;
  const std::vector<StructuredOutput>& groups = found->second;
  for (const StructuredOutput& group : groups) {
    if (!std::holds_alternative<instructions::DBuf>(group.outs.at(0).buf)) {
      throw std::logic_error("Expected previous outputs to be in data mem");
    }
  }
  const int32_t height = tensor.shape.at(2);
  const int32_t width = tensor.shape.at(3);
  const int64_t base = io_output_offset.at(tensor.id);

  for (size_t g = 0; g < groups.size(); ++g) {
    // A group is stored as its buffer holds it: a concatenation's part made for a wider tile
    // than the concatenation's writes its extra rows and columns too, with the values the
    // neighbouring tiles write there.
    const Output& piece = groups[g].outs.at(0);
    const Tile& held = HeldTile(d.otile, piece);
    const int32_t tile_h = held.end_y - held.start_y + 1;
    const int32_t tile_w = held.end_x - held.start_x + 1;
    const int64_t element =
        (int64_t{held.start_y} * width + held.start_x + static_cast<int64_t>(g) * height * width) *
            arch.channels +
        base;
    instructions::StoreTile store;
    store.databuf = std::get<instructions::DBuf>(piece.buf);
    store.bufferAddr = ByteAddress(element);
    store.h = tile_h;
    store.w = tile_w;
    store.stride = width;
    store.id = emitter.code().id_gen->NewInstrId();
    store.batch_index = batch;
    store.input_stride = tile_w;
    store.tile_depth = arch.channels;
    // The cache does not compare addresses, but an equal store to another address is no
    // repeat: the same data goes to a second place (a tensor that a concatenation lists twice,
    // or one stored both as itself and inside a concatenation). Dropping it would leave that
    // part of the output area unwritten.
    const auto kept = emitter.store_tile.find(store);
    if (kept != emitter.store_tile.end() && kept->bufferAddr != store.bufferAddr) {
      emitter.code().insertAt(store, emitter.code().program_order.end());
      continue;
    }
    emitter.EmitCached(emitter.store_tile, store);
  }
}

}  // namespace nyra::compile
