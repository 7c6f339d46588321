// The compile entry of matrix-layout subgraphs: the matrix tiling, then every tile dependency
// of every node, in graph order, through the bf16 matrix-layout visitor.
#include "virtual/compile/compile_matmul.h"

#include <glog/logging.h>

#include <stdexcept>
#include <string>

#include "config/arch.h"
#include "virtual/bf16/brain_float_matmul_visitor.h"
#include "virtual/cached_code_emitter.h"
#include "virtual/mm_data_deps.h"

namespace nyra::compile {

// Walks the subgraph with one visitor and one caching emitter, both living for the whole call, so
// the instructions of all nodes gather in the single `code` that is returned.
instructions::CodeEmitter<instructions::InstructionVariant> CompileMatMul(
    const Arch& arch, const CCfg& ccfg, Relations& relations, const NodeParameterMap& params,
    IoOffsetMap io_offset, IoOffsetMap io_output_offset, const ShapeMap& /*input_shapes*/,
    const ShapeMap& /*output_shapes*/, int64_t id_base) {
  instructions::CodeEmitter<instructions::InstructionVariant> code(id_base);
  instructions::CachedCodeEmitter emitter(code);
  if (!arch.has_axo2) throw std::logic_error("Call this flow only for BF16+orvik2c for now");
  const MMTilingMap tiling = mm::MMComputeTiling(relations, arch);
  CompileVisitorMatMulBf16 visitor(arch, ccfg, relations, params, emitter, io_offset,
                                   io_output_offset, tiling);
  for (const std::string& name : relations.op_ids) {
    const ir::InternalNodeVariant& node = relations.ops.at(name);
    // Skipped ahead of the tiling check, so an output node needs no tiling entry.
    if (node.is<ir::OutputNode>()) continue;
    // Ends the process with the node's name, where `tiling.at` alone would throw a
    // std::out_of_range without it.
    CHECK(tiling.contains(name)) << "No tiling info for node " << name;
    for (const mm::MMTileDependency& d : tiling.at(name)) {
      // Compile and store alternate per tile: a node with two dependencies runs CompileMM,
      // StoreOutputs, CompileMM, StoreOutputs.
      visitor.CompileMM(d);
      visitor.StoreOutputs(d);
    }
  }
  return code;
}

}  // namespace nyra::compile
