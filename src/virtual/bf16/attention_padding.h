// Pads the width of every attention head to a multiple of 32 columns, the matrix path's block:
// the projections feeding an Attention get zero rows and zero bias entries, the Attention works
// on the padded width, and a selection product brings its output back.
#pragma once

#include "ir/graph.h"

namespace nyra::compile {

// For every Attention whose dim D is not a multiple of 32, with Dp = D rounded up to 32 and
// Ep = Dp * num_heads: the BiasAdd and MatMul projections of its three inputs are widened to Ep
// on W (weights on H), head h's D entries moved to h*Dp (a projection that another node also
// reads, a graph output say, stays as it is for that reader, and its widened copies are the
// tensors "<id>_pad" beside it); the Attention writes
// "<output>_pad" of width Ep, a MatMul with the selection matrix "<output>_red_w" [E, Ep] writes
// "<output>_unpad", and an identity ActInternal writes the Attention's own output. A module
// whose first function has no Attention is returned as it is; otherwise it must have one
// function. Faults a network can carry throw std::runtime_error with the check's text
// (std::out_of_range for values missing from a constant); the input is never changed.
ir::InternalModule PassPadAttention(const ir::InternalModule& mod);

}  // namespace nyra::compile
