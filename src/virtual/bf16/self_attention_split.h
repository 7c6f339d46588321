// Undoes fused attention projections: where an Attention reads its value, key (and query) as
// blocks of one wide matrix product, every sliced input gets a projection of its own.
#pragma once

#include "ir/graph.h"

namespace nyra::compile {

// For every Attention with a non-zero slice in the single function of `mod`: the producer of
// its value (a BiasAdd over a MatMul, or a Cast of a MatMul) is the fused projection, whose
// weight constant stacks 3 (value, key, query) or 2 (value, key) blocks of E x E, E = dim *
// num_heads. Each sliced input gets a MatMul with its own block of the weights into
// "<input id><suffix>_mmul" and a BiasAdd with its block of the biases (or, for the Cast form,
// an identity ActInternal) into "<input id><suffix>" of shape [N of the input, seq_length, E];
// the suffixes are "_value", "_key" and, with three blocks, "_query". The Attention reads the
// new tensors with every slice 0. The result is pruned and topologically sorted. Every fault a
// network can carry throws std::runtime_error with the check's text (std::out_of_range for a
// block past the constants' values); the input module is never changed.
ir::InternalModule PassSplitSelfAttention(const ir::InternalModule& mod);

}  // namespace nyra::compile
