// Regular activations on the integer path: the bias add, requantisation and activation fused
// behind a convolution turn its accumulator sub-tiles into int8 data tiles, one ActRegular per
// sub-tile reading its channel group's parameter block, joined per group when the accumulator
// memory is cut into sub-tiles.
#include <array>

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
using instructions::ActRegular;

}  // namespace

void CompileVisitor::operator()(const ir::ActRegular& node) {
  const auto p = parameter::GetParam<parameter::ActRegularParameter>(params, node.output.id);
  const auto layout = act_internal::LayOutBlock<5>({
      Section{p.has_bias, kBiasRows},
      Section{p.has_act, kActRows},
      Section{p.has_req0, kRequantRows},
      Section{p.has_req1, kRequantRows},
      Section{p.has_leaky, kLeakyRows},
  });
  ActRegular::ActRegularImpl impl;
  impl.activationType = p.act_type;
  impl.input0_zp = p.input0_zp;
  impl.output0_zp = p.output0_zp;
  impl.input1_zp = p.input1_zp;
  impl.output1_zp = p.output1_zp;
  impl.signed_output = node.output.type == ir::DataType::Int8;
  impl.bias_off = layout.offsets[0];
  impl.act_off = layout.offsets[1];
  impl.req0_off = layout.offsets[2];
  impl.req1_off = layout.offsets[3];
  impl.leaky_offset = layout.offsets[4];
  act_internal::EmitActivations(
      *this, emitter.act_regular, node.output.id, outputs.at(node.input.id), p.offset, p.group_size,
      layout.rows,
      [&](int32_t group, const TileMap& tile_map, buffer::ABuf acc, buffer::WBuf weights) {
        return act_internal::NewActRegular(*this, node.output, group, tile_map, acc, weights, impl);
      });
}

// The first-generation block has a single requantisation section.
void CompileVisitorOrvik1::operator()(const ir::ActRegular& node) {
  const auto p = parameter::GetParam<parameter::ActRegularOrvik1Parameter>(params, node.output.id);
  const auto layout = act_internal::LayOutBlock<4>({
      Section{p.has_bias, kBiasRows},
      Section{p.has_act, kActRows},
      Section{p.has_req, kRequantRows},
      Section{p.has_leaky, kLeakyRows},
  });
  ActRegular::ActRegularOrvik1Impl impl;
  impl.activationType = p.act_type;
  impl.input_zp = p.input_zp;
  impl.output_zp = p.output_zp;
  impl.signed_output = node.output.type == ir::DataType::Int8;
  impl.bias_off = layout.offsets[0];
  impl.act_off = layout.offsets[1];
  impl.req_off = layout.offsets[2];
  impl.leaky_offset = layout.offsets[3];
  act_internal::EmitActivations(
      *this, emitter.act_regular, node.output.id, outputs.at(node.input.id), p.offset, p.group_size,
      layout.rows,
      [&](int32_t group, const TileMap& tile_map, buffer::ABuf acc, buffer::WBuf weights) {
        return act_internal::NewActRegular(*this, node.output, group, tile_map, acc, weights, impl);
      });
}

}  // namespace nyra::compile
