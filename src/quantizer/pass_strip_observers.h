// Removal of the calibration observers before the quantize transform: every former reader of
// an observer reads the observed tensor again.
#pragma once

#include "ir/graph.h"
#include "ir/tensor.h"

namespace nyra::quantizer {

// Drops a trailing "_observed" from t's id; any other id is left alone.
void RedirectInput(ir::Tensor& t);

// A module with the single function of `mod` under the same name, without its observer nodes
// and with RedirectInput applied to every data input of the other nodes. Node order and
// output ids stay; the quantisation map is empty and the name counter 0.
//
// Throws std::runtime_error for a module without exactly one function and for a node type the
// quantizer has no rule for, or an empty node ("Observer stripping for node ", the mangled
// type name, " not supported").
ir::InternalModule PassStripObservers(const ir::InternalModule& mod);

}  // namespace nyra::quantizer
