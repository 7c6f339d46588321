// Add replacement: a plain AddOp whose result is requantised becomes a BiasAdd, the form the
// regular activation merge matches.
#pragma once

#include "ir/graph.h"

namespace nyra::compile {

// One matcher sweep per function (Requantize over AddOp), in ascending name order: the AddOp
// becomes a BiasAdd with data = lhs and bias = rhs, whatever they are, whose output is the add's
// output id followed by "_replaced"; the Requantize reads it and keeps its own output. An AddOp
// also read by another node throws std::runtime_error("Nodes are not preserved"). The graphs
// have an empty quantisation map and a zero counter.
ir::InternalModule PassReplaceAdd(const ir::InternalModule& module);

}  // namespace nyra::compile
