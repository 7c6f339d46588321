// Memory placement repairs of a matrix-multiply graph on the way to the second-generation IP,
// once its LayerNorm and Attention nodes are decomposed into matrix operators.
#pragma once

#include "ir/graph.h"

namespace nyra::compile {

// The activation merge places operands and inserts copies before the transformer layers are
// decomposed, so the MatMul and ActInternal nodes that replace a LayerNorm (or an Attention)
// can want a tensor in another memory than the merge chose; a pre-norm block x + f(LN(x)) is the
// common case. This rewrite, with the memory destinations of the graph as it stands:
// 1. a Float32 graph input read through Casts that want different memories is loaded once, for
//    its first Cast in graph order; every Cast that wants another memory becomes a copy through
//    the activation unit (an ActInternal without operation, writing the Cast's output tensor)
//    of the first Cast's output;
// 2. every MatMul or ActInternal operand held in the wrong memory is read through a copy
//    "<id>_<n>_mem_fix" inserted just before its consumer, like the merge's own copies.
// The node order is otherwise kept (the graph inputs stay in the host's order); a graph that
// needs neither repair comes back unchanged.
ir::InternalGraph ResolveDecomposedMemoryConflicts(const ir::InternalGraph& graph);

// ResolveDecomposedMemoryConflicts on every function.
ir::InternalModule PassResolveDecomposedMemoryConflicts(const ir::InternalModule& mod);

}  // namespace nyra::compile
