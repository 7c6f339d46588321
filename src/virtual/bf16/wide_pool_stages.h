// Global means over planes larger than a tile, on the bf16 roads.
#pragma once

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"

namespace nyra::compile {

// Rewrites every depthwise Conv2d of the merged bf16 graph that averages a whole plane (stride
// 1, no padding, a 1 x 1 output, a constant weight of 1 / (H * W) read by it alone) whose
// window no tile of `arch` and `config` holds, into stages of equal windows: each stage but the
// last a depthwise convolution of kh x kw windows at stride (kh, kw), weights 1 / (kh * kw),
// whose means an ActRegularBf16 without bias or activation rounds to bf16; the last the original
// convolution, with the plane the stages leave as its window and its output tensor unchanged.
// Every window holds as many pixels, so the staged mean is the mean of the plane. A plane that
// no stages of windows within the limits divide (a side with a prime factor past them) and every
// other node are left as they are; so is the module when the limits cannot be had.
ir::InternalModule PassStageWidePoolsBf16(const ir::InternalModule& mod, const Arch& arch,
                                          const CCfg& config);

}  // namespace nyra::compile
