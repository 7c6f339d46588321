// Constant folding of the int8 pass lists: every operator whose arguments are all constants is
// evaluated on the host by the quantized interpreter and replaced by a constant of its result.
#pragma once

#include "ir/graph.h"
#include "ir/node_variant.h"
#include "ir/tensor.h"

namespace nyra::compile {

// True for the three constant kinds: FloatVecConstant, Int32VecConstant and Int8VecConstant.
bool OpIsConstant(const ir::InternalNodeVariant& node);

// A constant holding `tensor.shape.size` elements copied from `data`, with `tensor` as its
// output: an Int8VecConstant for an Int8 tensor, an Int32VecConstant for an Int32 one. Any other
// type throws std::logic_error("Not supported constant type").
ir::InternalNodeVariant WrapAsConstant(const void* data, const ir::Tensor& tensor);

// Folds every function of `module`, in ascending name order, in sweeps until one folds nothing.
// A sweep evaluates, with a fresh quantized interpreter on the "AXOK160R0001" preset whatever
// the target, each node whose argument producers (as the sweep's first index records them) are
// all constants, and puts a constant of the result under the node's id; a constant loses one of
// its uses per sweep in which a reader of it was folded, and leaves the graph when none is left.
// So a chain of k foldable operators takes k sweeps, plus one that folds nothing.
// A node kind that the quantized interpreter cannot evaluate stays as it is. The returned graphs
// have an empty quantisation map and a zero name counter. A folded result of a type other than
// Int8 or Int32 throws std::logic_error; an argument without a producer std::out_of_range.
ir::InternalModule ExecuteConstants(const ir::InternalModule& module);

}  // namespace nyra::compile
