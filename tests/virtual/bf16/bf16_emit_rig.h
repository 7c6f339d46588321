// Fixtures of the bf16 convolution-layout visitor tests: a second-generation architecture of 64
// lanes, a builder of small bf16 conv-layout graphs, and a visitor over one graph.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "support/float_graph_builder.h"
#include "virtual/bf16/brain_float_emit_high_code.h"
#include "virtual/cached_code_emitter.h"
#include "virtual/code.h"
#include "virtual/compile/compile_rig.h"

namespace nyra::compile::test {

// The second-generation preset with 64 lanes and 8-bit activations and weights.
inline Arch Orvik2Arch() {
  // The preset is parsed first and three of its fields are then overwritten, so the channel count
  // and both widths hold whatever the preset sets for them. value() needs a successful parse.
  Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  arch.channels = 64;
  arch.a_width = 8;
  arch.w_width = 8;
  return arch;
}

// The arguments run channels, height, width, with the batch last and defaulted, while the shape is
// stored batch first: extents 8, 4, 6 give {1, 8, 4, 6}.
inline ir::Tensor T4(const std::string& id, ir::DataType type, int32_t c, int32_t h, int32_t w,
                     int32_t n = 1) {
  return ir::Tensor{type, ir::Shape({n, c, h, w}, ir::layout::NCHW), id};
}

// A 1 x 1 convolution (or `kernel` x `kernel` without padding) of `out_c` channels over `in`,
// with a zero weight constant "<id>_w" of the node's kind.
template <typename Node = ir::Conv2d>
ir::Tensor AddConv(nyra::test::FloatGraph& g, const std::string& id, const ir::Tensor& in,
                   int32_t out_c, ir::DataType out_type, int32_t groups = 1, int32_t kernel = 1,
                   ir::Dilations dilations = {1, 1}) {
  // Channels are read from index 1 and the spatial extents from 2 and 3, so `in` must be a
  // four-dimensional NCHW tensor.
  const int32_t in_c = in.shape.shape[1];
  // Input channels per group: 64 channels in 64 groups leave 1, a depthwise weight, and in 1 group
  // leave 64. The division truncates, so `groups` should divide the channel count.
  const int32_t wi = groups <= 1 ? in_c : in_c / groups;
  ir::Tensor weight;
  // The weight's type follows the node kind: a quantized convolution takes an Int8 constant,
  // filled here by hand, and the others a bf16 constant from the builder.
  if constexpr (std::is_same_v<Node, ir::QuantizedConv2d>) {
    ir::Int8VecConstant w;
    w.output = ir::Tensor{ir::DataType::Int8,
                          ir::Shape({out_c, wi, kernel, kernel}, ir::layout::OIHW), id + "_w"};
    w.values.assign(static_cast<size_t>(w.output.shape.size), 0);
    weight = g.Add(std::move(w));
  } else {
    weight = g.Const(id + "_w", {out_c, wi, kernel, kernel}, ir::layout::OIHW, {},
                     ir::DataType::BrainFloat16);
  }
  Node conv;
  conv.dilations = dilations;
  conv.strides = {1, 1};
  conv.groups = groups;
  conv.output_channels = out_c;
  conv.input = in;
  conv.weight = weight;
  // Without padding and at stride 1 an extent loses (kernel - 1) * dilation: height 8 with kernel
  // 3 and dilation 2 gives 8 - 4 = 4. A 1 x 1 kernel keeps the size.
  const int32_t h = in.shape.shape[2] - (kernel - 1) * dilations.h;
  const int32_t w = in.shape.shape[3] - (kernel - 1) * dilations.w;
  conv.output = T4(id, out_type, out_c, h, w, in.shape.shape[0]);
  return g.Add(std::move(conv));
}

// The activation's output has `out_c` channels (the input's when 0).
inline ir::Tensor AddActRegular(nyra::test::FloatGraph& g, const std::string& id,
                                const ir::Tensor& in, int32_t out_c = 0,
                                ir::ActApproxBf16Type type = ir::ActApproxBf16Type::ReLU) {
  const int32_t c = out_c > 0 ? out_c : in.shape.shape[1];
  const ir::Tensor bias = g.Const(id + "_b", {c}, ir::layout::C);
  ir::ActRegularBf16 act;
  act.input = in;
  act.bias = bias;
  // Only the channel extent is replaced; batch, height, width and layout follow the input, and the
  // bias has one value per output channel.
  std::vector<int32_t> extents = in.shape.shape;
  extents[1] = c;
  act.output = ir::Tensor{ir::DataType::BrainFloat16, ir::Shape(extents, in.shape.layout), id};
  act.act_type = type;
  return g.Add(std::move(act));
}

// `acc` becomes input0, the operand that bias0 belongs to, and `residual` becomes input1. With
// add_before_act set, the ReLU applies to their sum and not to `acc` alone.
inline ir::Tensor AddActResidual(nyra::test::FloatGraph& g, const std::string& id,
                                 const ir::Tensor& acc, const ir::Tensor& residual,
                                 int32_t out_c = 0) {
  const int32_t c = out_c > 0 ? out_c : acc.shape.shape[1];
  const ir::Tensor bias = g.Const(id + "_b", {c}, ir::layout::C);
  ir::ActResidualBf16 act;
  act.input0 = acc;
  act.input1 = residual;
  act.bias0 = bias;
  std::vector<int32_t> extents = acc.shape.shape;
  extents[1] = c;
  act.output = ir::Tensor{ir::DataType::BrainFloat16, ir::Shape(extents, acc.shape.layout), id};
  act.act_type = ir::ActApproxBf16Type::ReLU;
  act.add_before_act = true;
  return g.Add(std::move(act));
}

// One bf16 visitor's surroundings, for calling handlers one by one.
struct Bf16Rig {
  explicit Bf16Rig(const ir::InternalGraph& g, Arch a = Orvik2Arch())
      : arch(std::move(a)), sub(g) {}

  CompileVisitorBf16 Visitor(int32_t batch = 0) {
    return CompileVisitorBf16(arch, ccfg, sub.relations, sub.params, emitter, sub.input_offsets,
                              sub.output_offsets, 1, weight_copy_next, batch, sub.relations);
  }

  // Looks the node up by id and throws when the graph has none of that name. The unclamped input
  // tile is set equal to the input tile, which describes a tile that no border has cut.
  Dependencies Record(const std::string& name, Tile itile, Tile otile) const {
    Dependencies d;
    d.op = sub.relations.ops.at(name);
    d.itile = itile;
    d.otile = otile;
    d.unclamped_itile = itile;
    return d;
  }

  // Copies the instructions out in program order, which is kept as a list of ids apart from the
  // instructions themselves.
  std::vector<InstructionVariant> Program() const {
    std::vector<InstructionVariant> program;
    for (const InstrId id : code.program_order) program.push_back(code.instructions.at(id).first);
    return program;
  }

  Arch arch;
  CCfg ccfg;
  Subgraph sub;
  // `code` must stay declared before `emitter`: members are initialised in declaration order, and
  // the emitter is constructed from it.
  CodeEmitter<InstructionVariant> code{0};
  CachedCodeEmitter emitter{code};
  std::map<int32_t, int32_t> weight_copy_next;
};

}  // namespace nyra::compile::test
