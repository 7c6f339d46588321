// Residual activations on the integer path: a convolution's accumulator sub-tiles plus the
// int8 residual tile of the same channel group, already in data memory, go through one
// ActResidual per sub-tile, joined per group when the accumulator memory is cut into
// sub-tiles. The residual operand costs no load here.
#include <array>
#include <string>
#include <variant>
#include <vector>

#include "virtual/compile/activation_internal.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/instructions.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra::compile {
namespace {

using act_internal::kActRows;
using act_internal::kBiasRows;
using act_internal::kLeakyRows;
using act_internal::kRequantRows;
using act_internal::Section;
using instructions::ActResidual;

// The residual tile of one channel group: the first data tile its producer recorded, whose
// record's output tile gives the tile's height and width.
struct ResidualTile {
  buffer::DBuf buf;
  int32_t height = 0;
  int32_t width = 0;
};

ResidualTile ResidualOf(const std::vector<StructuredOutput>& residual, int32_t group) {
  const Output& first = residual.at(static_cast<size_t>(group)).outs.at(0);
  const Tile& t = first.dep.otile;
  return {std::get<buffer::DBuf>(first.buf), t.end_y - t.start_y + 1, t.end_x - t.start_x + 1};
}

// The candidate of one sub-tile: data buffer, location and id drawn in that order. `impl`
// holds the node's fields; the residual tile's and the sub-tile's are filled here.
template <typename Impl>
ActResidual MakeActResidual(CompileVisitor& v, const ir::ActResidual& node,
                            const std::vector<StructuredOutput>& residual, int32_t group,
                            const TileMap& tile_map, buffer::ABuf acc, buffer::WBuf weights,
                            Impl impl) {
  const ResidualTile res = ResidualOf(residual, group);
  impl.i1h = res.height;
  impl.i1w = res.width;
  impl.i1_off = v.deps.input_offsets.at(node.input1.id);
  // The sub-tile's place in the residual tile, counted in rows of the residual tile.
  impl.res_in_sub_off = res.width * tile_map.otile.start_y + tile_map.otile.start_x;

  return act_internal::NewActResidual(v, node.output, group, tile_map, acc, res.buf, weights, impl);
}

// Both generations: the accumulator list, then the residual list, must have been recorded;
// an empty accumulator list emits nothing.
template <typename Impl>
void EmitResidual(CompileVisitor& v, const ir::ActResidual& node, uint64_t offset,
                  int32_t group_size, int32_t rows, const Impl& impl) {
  const std::vector<StructuredOutput>& acc = v.outputs.at(node.input0.id);
  const std::vector<StructuredOutput>& residual = v.outputs.at(node.input1.id);
  if (acc.empty()) return;
  act_internal::EmitActivations(
      v, v.emitter.act_residual, node.output.id, acc, offset, group_size, rows,
      [&](int32_t group, const TileMap& tile_map, buffer::ABuf a, buffer::WBuf weights) {
        return MakeActResidual(v, node, residual, group, tile_map, a, weights, impl);
      });
}

}  // namespace

// Bias and three requantisations always; activation and leaky slope by node.
void CompileVisitor::operator()(const ir::ActResidual& node) {
  const auto p = parameter::GetParam<parameter::ActResidualParameter>(params, node.output.id);
  const auto layout = act_internal::LayOutBlock<6>({
      Section{true, kBiasRows},
      Section{p.has_act, kActRows},
      Section{true, kRequantRows},
      Section{true, kRequantRows},
      Section{true, kRequantRows},
      Section{p.has_leaky, kLeakyRows},
  });
  ActResidual::ActResidualImpl impl;
  impl.activationType = p.act_type;
  impl.i0zp = p.input0_zp;
  impl.o0zp = p.output0_zp;
  impl.i1zp = p.input1_zp;
  impl.o1zp = p.output1_zp;
  impl.i2zp = p.input2_zp;
  impl.o2zp = p.output2_zp;
  impl.signed_output = node.output.type == ir::DataType::Int8;
  impl.b0_off = layout.offsets[0];
  impl.act0_off = layout.offsets[1];
  impl.req0_off = layout.offsets[2];
  impl.req1_off = layout.offsets[3];
  impl.req2_off = layout.offsets[4];
  impl.leaky_offset = layout.offsets[5];
  impl.pattern_sel = node.add_before_act;
  EmitResidual(*this, node, p.offset, p.group_size, layout.rows, impl);
}

// The first-generation block has two requantisations. Its record's zero points are, in
// order, those of the first requantisation's input and output and the second's.
void CompileVisitorOrvik1::operator()(const ir::ActResidual& node) {
  const auto p = parameter::GetParam<parameter::ActResidualOrvik1Parameter>(params, node.output.id);
  const auto layout = act_internal::LayOutBlock<5>({
      Section{true, kBiasRows},
      Section{p.has_act, kActRows},
      Section{true, kRequantRows},
      Section{true, kRequantRows},
      Section{p.has_leaky, kLeakyRows},
  });
  ActResidual::ActResidualOrvik1Impl impl;
  impl.activationType = p.act_type;
  impl.i0zp = p.input0_zp;
  impl.o0zp = p.output_zp;
  impl.i1zp = p.input1_zp;
  impl.o1zp = p.input2_zp;
  impl.signed_output = node.output.type == ir::DataType::Int8;
  impl.b0_off = layout.offsets[0];
  impl.act0_off = layout.offsets[1];
  impl.req0_off = layout.offsets[2];
  impl.req1_off = layout.offsets[3];
  impl.leaky_offset = layout.offsets[4];
  impl.pattern_sel = node.add_before_act;
  EmitResidual(*this, node, p.offset, p.group_size, layout.rows, impl);
}

}  // namespace nyra::compile
