// The integer subgraph compile driver: turns one cut conv-layout subgraph into its virtual
// instruction stream, tile by tile and batch element by batch element, through the compile
// visitor of the architecture's IP generation.
#pragma once

#include <cstdint>
#include <list>

#include "ir/relations.h"
#include "virtual/code.h"
#include "virtual/compile/compile_visitor.h"

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::compile {

class CCfg;

// True when no input (Var) and no graph output has a channel axis ('C' in its layout):
// such a matrix-layout subgraph is not compiled by Compile. Nodes of other kinds are not
// looked at; a graph with neither kind yields true.
bool IsNonConvGraph(const Relations& relations);

// The visitor class that emits a subgraph's instructions for an architecture.
enum class CompileVisitorKind : int32_t {
  kInteger = 0,  // CompileVisitor
  kOrvik1 = 1,   // CompileVisitorOrvik1: the first-generation chip
  kBf16 = 2,     // CompileVisitorBf16: the second-generation IP
};

// The one place the visitor is chosen: second-generation architectures (`has_axo2`) first,
// then the first-generation chip (by preset name or by its fields), else the integer one.
CompileVisitorKind SelectCompileVisitor(const Arch& arch);

// The virtual program of one subgraph whose tensors have a channel axis. `id_base` seeds the
// program's new id generator (its first instruction and first buffer of each kind are
// id_base + 1); the offset maps are the subgraph I/O area's and are advanced by one batch
// element per batch on Compile's own copies. After the call every instruction's second id
// names the batch-0 instruction it repeats.
//
// Throws std::logic_error for an empty input-shape map, an input without four extents, no
// tile size within the limits ("Cannot satisfy tile constraints: subgraph <n> (nodes '<first>'
// to '<last>') ..."), no dependencies or a
// weight load in a later batch; std::out_of_range for names missing from the maps; the handlers'
// errors. A batch whose instructions differ from batch 0's is fatal.
instructions::CodeEmitter<instructions::InstructionVariant> Compile(
    const Arch& arch, const CCfg& ccfg, Relations& relations, const NodeParameterMap& params,
    IoOffsetMap io_offset, IoOffsetMap io_output_offset, const ShapeMap& input_shapes,
    const ShapeMap& output_shapes, int64_t id_base, const Relations& graph_relations);

// The batch rule, run after batch `batch` was emitted. Batch 0: every instruction's second id
// becomes its own id. A later batch: its instructions, from `first` to the end of the
// program, are matched in order with the program's instructions from the start, weight loads
// skipped, and each takes its counterpart's id as second id. Throws std::logic_error
// "Unexpected LoadWeight in batch <batch>" for a weight load among them; a counterpart
// outside batch 0 or of another kind is fatal.
void LinkBatchToBatchZero(instructions::CodeEmitter<instructions::InstructionVariant>& code,
                          std::list<instructions::InstrId>::iterator first, int32_t batch);

}  // namespace nyra::compile
