// Fixtures of the compile visitor tests: an architecture of 16 lanes, a fused int8 graph with
// its relations and I/O area maps, and a visitor or a whole Compile call over them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/relations.h"
#include "support/fused_int8_graph.h"
#include "virtual/cached_code_emitter.h"
#include "virtual/code.h"
#include "virtual/compile/compile.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/data_deps.h"

namespace nyra::compile::test {

using instructions::CachedCodeEmitter;
using instructions::CodeEmitter;
using instructions::DBuf;
using instructions::InstrId;
using instructions::InstructionVariant;

// A generic IP of `channels` lanes: neither the first-generation chip nor a second-generation
// IP, so Compile picks the integer visitor.
inline Arch IntegerArch(int32_t channels = 16, int32_t a_width = 8) {
  Arch arch = Arch::FromString("arch: AXOK145T0001").value();
  arch.channels = channels;
  arch.a_width = a_width;
  return arch;
}

inline CCfg Config(const std::string& yaml = "") {
  return yaml.empty() ? CCfg() : CCfg::FromString(yaml).value();
}

// A graph input of shape {batch, channels, height, width}.
inline ir::Tensor BatchInput(nyra::test::FusedInt8GraphBuilder& b, const std::string& id,
                             int32_t batch, int32_t channels, int32_t height, int32_t width,
                             ir::DataType type = ir::DataType::Int8) {
  return b.Push(ir::Var{
      nyra::test::FusedInt8GraphBuilder::Activation(id, type, {batch, channels, height, width})});
}

// A graph and what the subgraph compiler hands Compile for it: inputs laid out one after the
// other from element 0, outputs from element `kOutputBase` on.
struct Subgraph {
  static constexpr int32_t kOutputBase = 1 << 20;

  explicit Subgraph(const ir::InternalGraph& g) : graph(g), relations(g) {
    int32_t next_input = 0;
    int32_t next_output = kOutputBase;
    for (const ir::InternalNodeVariant& node : graph.operators) {
      if (const auto* var = node.get<ir::Var>()) {
        input_offsets[var->output.id] = next_input;
        input_shapes[var->output.id] = var->output.shape;
        next_input += var->output.shape.size;
      }
      if (const auto* out = node.get<ir::OutputNode>()) {
        for (const ir::Tensor& t : out->outputs) {
          output_offsets[t.id] = next_output;
          output_shapes[t.id] = t.shape;
          next_output += t.shape.size;
        }
      }
    }
  }

  CodeEmitter<InstructionVariant> Compile(const Arch& arch, const CCfg& ccfg, int64_t id_base = 0) {
    return compile::Compile(arch, ccfg, relations, params, input_offsets, output_offsets,
                            input_shapes, output_shapes, id_base, relations);
  }

  ir::InternalGraph graph;
  Relations relations;
  NodeParameterMap params;
  IoOffsetMap input_offsets;
  IoOffsetMap output_offsets;
  ShapeMap input_shapes;
  ShapeMap output_shapes;
};

// One visitor's surroundings, for calling handlers one by one.
struct VisitorRig {
  explicit VisitorRig(const ir::InternalGraph& g, Arch a = IntegerArch())
      : arch(std::move(a)), sub(g) {}

  CompileVisitor Visitor(int32_t batch = 0) {
    return CompileVisitor(arch, ccfg, sub.relations, sub.params, emitter, sub.input_offsets,
                          sub.output_offsets, 1, weight_copy_next, batch, sub.relations);
  }

  // A record of the node named `name` with the given input and output tiles.
  Dependencies Record(const std::string& name, Tile itile, Tile otile) const {
    Dependencies d;
    d.op = sub.relations.ops.at(name);
    d.itile = itile;
    d.otile = otile;
    d.unclamped_itile = itile;
    return d;
  }

  // The program's instructions in program order.
  std::vector<InstructionVariant> Program() const {
    std::vector<InstructionVariant> program;
    for (const InstrId id : code.program_order) program.push_back(code.instructions.at(id).first);
    return program;
  }

  Arch arch;
  CCfg ccfg;
  Subgraph sub;
  CodeEmitter<InstructionVariant> code{0};
  CachedCodeEmitter emitter{code};
  std::map<int32_t, int32_t> weight_copy_next;
};

// The instructions of a program of kind T, in program order.
template <typename T>
std::vector<T> OfKind(const CodeEmitter<InstructionVariant>& code) {
  std::vector<T> found;
  for (const InstrId id : code.program_order) {
    if (const auto* i = std::get_if<T>(&code.instructions.at(id).first)) found.push_back(*i);
  }
  return found;
}

// Two parts of a concatenation in one channel group: buffer 7 held on `held` (its producer's
// output tile, a wider one when a halo reader beside the concatenation asked for more) and
// buffer 9 on the tile its reader asks for.
inline StructuredOutput PartsHeldApart(const Tile& held) {
  Dependencies producer;
  producer.otile = held;
  return StructuredOutput{{Output{DBuf{7}, producer}, Output{DBuf{9}, {}}}, {}, 0, 0};
}

}  // namespace nyra::compile::test
