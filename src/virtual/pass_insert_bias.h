// Bias insertion: every quantized convolution whose result goes straight into a Requantize
// gets a zero Int32 bias and a BiasAdd between the two, the form that the bias update and the
// regular activation merge work on.
#pragma once

#include <vector>

#include "ir/graph.h"
#include "virtual/pattern_matching.h"

namespace nyra::compile {

// Builds the bias of the QuantizedConv2d of `conv` for the Requantize of `consumer`: an
// Int32VecConstant of C zeros (C = extent 1 of the convolution's output) named
// "inserted_biasadd_<out>_bias" and a BiasAdd "inserted_biasadd_<out>_biasadd" over the
// convolution's output; rewires `consumer` (node and first input) to the BiasAdd. Returns the
// records of the constant and the BiasAdd, in that order. An output of fewer than two extents
// throws std::runtime_error naming the convolution.
std::vector<NodeDef> BuildBiasNode(const NodeDef& conv, NodeDef& consumer);

// One matcher sweep per function (Requantize over QuantizedConv2d), in ascending name order: a
// convolution gets one bias, for the first Requantize of it in node order. The graphs are left
// in the matcher's node order, with an empty quantisation map and a zero counter.
ir::InternalModule InsertBias(const ir::InternalModule& module);

// InsertBias, then every graph replaced by its TopologicalSort (only what the outputs depend on,
// producers first). A second run adds nothing.
ir::InternalModule PassInsertBias(const ir::InternalModule& module);

}  // namespace nyra::compile
