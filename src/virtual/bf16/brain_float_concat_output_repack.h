// Gapless channels on the bf16 IP road: block layout padding pads every part of a channel
// concatenation to whole blocks of h = channels / 2, so a concatenation whose leading parts are
// not multiples of h holds padding gaps between its parts, while the caller receives its real
// channels back to back and a depthwise convolution reads channel c of its input at the gapless
// position c. Where such a concatenation reaches a graph output or a depthwise convolution
// (directly or through nodes that keep its channel positions: a cast, a pad, an upsampling, a
// max-pool), this pass lets a pointwise identity convolution and a plain activation (zero bias,
// no function) repack it: the convolution's padded weights map each real channel to its caller
// position, so the value read is the concatenation, gapless, and each value exactly (one
// product by 1, the rest by 0, added to a zero bias).
#pragma once

#include "arch.h"
#include "ir/graph.h"

namespace nyra::compile {

// Before PassBlockLayoutPaddingBf16. The concatenation's output is renamed (suffix "_parts")
// and the activation takes its old id, so every reader sees the repacked tensor; other graphs
// come back unchanged.
ir::InternalModule PassRepackConcatOutputsBf16(const ir::InternalModule& mod, const Arch& arch);

}  // namespace nyra::compile
