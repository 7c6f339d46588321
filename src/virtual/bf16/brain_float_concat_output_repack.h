// Gapless concatenations on the bf16 IP road: block layout padding pads every part of a channel
// concatenation to whole blocks of h = channels / 2, so a concatenation whose leading parts are
// not multiples of h holds padding gaps between its parts. Only a plain convolution (its weights
// padded part by part) and the nodes that carry the part list on (concatenations, spatial
// padding, upsampling) read such a layout; every other reader (a graph output, where the caller
// receives the real channels back to back, a cast, a max pooling, a grouped or depthwise
// convolution, a residual input) takes channel c at position c. Where such a reader reaches a
// gapped concatenation, this pass lets a pointwise identity convolution and a plain activation
// (zero bias, no function) repack it: the convolution's padded weights map each real channel to
// its gapless position, so every reader sees the concatenation gapless, each value exactly (one
// product by 1, the rest by 0, added to a zero bias).
#pragma once

#include "config/arch.h"
#include "ir/graph.h"

namespace nyra::compile {

// Before PassBlockLayoutPaddingBf16. The concatenation's output is renamed (suffix "_parts")
// and the activation takes its old id, so every reader sees the repacked tensor; other graphs
// come back unchanged.
ir::InternalModule PassRepackConcatOutputsBf16(const ir::InternalModule& mod, const Arch& arch);

}  // namespace nyra::compile
