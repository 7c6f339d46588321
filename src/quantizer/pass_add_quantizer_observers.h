// The last graph pass of the Quantizer target: observers in front of every tensor that the
// quantize transform will quantize, so that calibration through the float32 interpreter
// records their statistics.
#pragma once

#include "ir/graph.h"

namespace nyra::quantizer {

// A copy of the module's single function in which every data input of a convolution, sum,
// pooling, float activation or graph output reads a HistogramObserver (per tensor, UInt8
// asymmetric with reduced range; Int8 symmetric with the full range for a transposed
// convolution's input) and every convolution weight a MinMaxObserver (per channel along axis
// 0, Int8 symmetric). A leaky ReLU observes its input where a sum or a concatenation makes it,
// since neither gets a domain otherwise. Each observed tensor X gets one observer, placed right
// before the first node that reads it, which writes X + "_observed"; the observing readers read
// that id, all other readers keep X. Pooling results are never observed. The result has an empty
// quantisation map and a zero name counter.
//
// Throws std::runtime_error for a module without exactly one function ("Received more than 1
// IR functions in the module"), for a node type the quantizer has no rule for ("Unsupported
// node: " and the node's mangled type name) and for an empty node ("Received empty variant");
// std::out_of_range "map::at" for an input no node produces.
ir::InternalModule PassAddQuantizerObservers(const ir::InternalModule& mod);

}  // namespace nyra::quantizer
