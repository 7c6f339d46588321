// The compile entry of matrix-layout subgraphs (tensors without a channel axis).
#pragma once

#include <cstdint>

#include "ir/relations.h"
#include "virtual/code.h"
#include "virtual/compile/compile_visitor.h"

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::compile {

class CCfg;

// The virtual program of one matrix-layout subgraph, numbered from `id_base`: the matrix
// tiling of the subgraph, then for every node in graph order (the OutputNode skipped) and every
// tile dependency of it, the bf16 matrix-layout visitor's CompileMM and StoreOutputs. The shape
// maps are not read. Throws std::logic_error "Call this flow only for BF16+orvik2c for now"
// for an architecture without `has_axo2`, before any tiling; a node without tiling entry is
// fatal.
instructions::CodeEmitter<instructions::InstructionVariant> CompileMatMul(
    const Arch& arch, const CCfg& ccfg, Relations& relations, const NodeParameterMap& params,
    IoOffsetMap io_offset, IoOffsetMap io_output_offset, const ShapeMap& input_shapes,
    const ShapeMap& output_shapes, int64_t id_base);

}  // namespace nyra::compile
