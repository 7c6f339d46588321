// Rewrites the transformer layers of a matrix-multiply graph into the operators the bf16 matrix
// path compiles: every LayerNorm into a chain of matrix products, ActInternal steps and
// constants, every Attention through DecomposeAttention; everything else is copied.
#pragma once

#include <cstdint>

#include "ir/graph.h"
#include "ir/nodes.h"
#include "virtual/bf16/attention_decomposition.h"

namespace nyra::compile {

// The bf16 pattern of 1e-5 rounded to nearest (0x3728), added under the square root of the
// variance; computed once, on first use, safely from any thread.
std::uint16_t LayerNormEpsilonBits();

// Appends the ten (without bias) or eleven (with bias) nodes that normalise `n.input` over its
// last axis; new tensors are named n.output.id plus a fixed suffix, the last node writes
// n.output. An input that does not unpack as N, H, W throws std::runtime_error first.
void DecomposeLayerNorm(const ir::LayerNorm& n, const AppendNodeFn& append);

// One graph: LayerNorm and Attention nodes replaced by their chains, a LayerNorm's unread bias
// constant dropped, every other node copied; the result in dependency order without what the
// output does not need, with an empty quantisation map. A FloatVecConstant with other than one
// reader throws std::runtime_error "... Constants can only have a single consumer".
ir::InternalGraph DecomposeTransformerNodes(const ir::InternalGraph& graph);

// DecomposeTransformerNodes on every function of the module.
ir::InternalModule PassDecomposeTransformerNodes(const ir::InternalModule& mod);

}  // namespace nyra::compile
