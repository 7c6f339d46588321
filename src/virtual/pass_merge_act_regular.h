// Regular activation merge: each quantized convolution's post-processing chain (BiasAdd,
// Requantize and an optional clip, cast and activation) becomes one ActRegular node, the node
// the activation unit executes after a convolution.
#pragma once

#include <optional>
#include <string>

#include "config/arch.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "virtual/pattern_matching.h"

namespace nyra::compile {

// The smallest hard-swish scale that every IP generation serves: the generic activation unit
// holds round(3 / scale) and round(6 / scale) as 9-bit signed constants (at most 255). The
// quantizer keeps hard-swish outputs at or above it, so one calibrated module runs on every
// preset.
inline constexpr float kHardSwishMinScale = 6.0f / 255.0f;

// The largest hard-swish scale the generic activation unit serves: its gate bounds the value at
// round(6 / scale) steps and the result is rescaled by scale / 6, so the part at or above 3
// keeps its own value only while round(6 / scale) * scale is 6. At 6 the bound is one step;
// above it the part above 3 is scaled up (twice at 12), and past 12 the bound rounds to 0 and
// every result is 0. The quantizer keeps hard-swish outputs at or below it, saturating larger
// values as any domain does.
inline constexpr float kHardSwishMaxScale = 6.0f;

// Throws std::runtime_error naming the hard swish `node`, its `scale` and kHardSwishMinScale
// when round(6 / scale) does not fit the generic activation unit's 9-bit constants.
void CheckHardSwishScale(const std::string& node, float scale);

// The ActRegular of one chain and its record, named after the chain's last node `last` (whose
// output it takes): input and bias from the BiasAdd, input scale and zero point from the
// Requantize, output scale and zero point from the LeakyReLU or HSwish when there is one (else
// from the Requantize); clip bounds from the Clip truncated toward zero (else the full range of
// the output type: -128..127 for Int8, 0..255 otherwise); act_type 2, or 7 with an HSwish (0 and
// 1 on the first-generation chip), scale_factor 1/6 with an HSwish. At most one of `leaky_relu`
// and `hswish` is given. The record's inputs are input, bias, input scale and zero point,
// output scale and zero point.
NodeDef BuildActRegular(const ir::Requantize& requantize, const ir::BiasAdd& bias_add,
                        const std::optional<ir::Clip>& clip,
                        const std::optional<ir::LeakyReLU>& leaky_relu,
                        const std::optional<ir::HSwish>& hswish, const NodeDef& last,
                        const Arch& arch);

// One matcher sweep per function for one chain shape (convolution = QuantizedConv2d or
// QuantizedTransConv2d, listed producer first); `changed` is set when a chain was fused and
// never cleared. A fused chain is replaced, where its last node stood, by the convolution and
// its ActRegular. A chain whose inner node is read outside it throws std::runtime_error("Nodes
// are not preserved"). A LeakyReLU of slope 0 is a ReLU in its output domain: its ActRegular
// clips from the output's zero point to the type's top, as the unit applies no slope of 0.
// convolution, BiasAdd, Requantize, HSwish
ir::InternalModule MatchHSwish(const ir::InternalModule& module, const Arch& arch, bool& changed);
// convolution, BiasAdd, Requantize, Clip, Cast, LeakyReLU
ir::InternalModule MatchClipCastLeakyReLU(const ir::InternalModule& module, const Arch& arch,
                                          bool& changed);
// convolution, BiasAdd, Requantize, LeakyReLU
ir::InternalModule MatchLeakyReLU(const ir::InternalModule& module, const Arch& arch,
                                  bool& changed);
// convolution, BiasAdd, Requantize, Clip, Cast, Clip (bounds of the last Clip)
ir::InternalModule MatchClipCastClip(const ir::InternalModule& module, const Arch& arch,
                                     bool& changed);
// convolution, BiasAdd, Requantize, Clip, Cast
ir::InternalModule MatchClipCast(const ir::InternalModule& module, const Arch& arch, bool& changed);
// convolution, BiasAdd, Requantize, Clip
ir::InternalModule MatchClip(const ir::InternalModule& module, const Arch& arch, bool& changed);
// convolution, BiasAdd, Requantize
ir::InternalModule MatchNoClip(const ir::InternalModule& module, const Arch& arch, bool& changed);

// Runs the seven matchers in the order declared above, each until a run fuses nothing, so that a
// longer chain is fused before a shorter one could take its front part. The graphs are returned
// in dependency order (a stable sort: no node is dropped, also no constant that nothing reads
// any more), with an empty quantisation map and a zero counter. For the generic IP a hard swish
// whose output scale its constants cannot hold is refused (CheckHardSwishScale).
ir::InternalModule passMergeRegularActivation(const ir::InternalModule& module, const Arch& arch);

}  // namespace nyra::compile
