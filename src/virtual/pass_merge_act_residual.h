// Residual activation merge: a QuantizedAdd, the ActRegular producing one of its operands and
// an optional Clip after it become one ActResidual; the other operand is its second input.
#pragma once

#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/relations.h"
#include "virtual/pattern_matching.h"

namespace nyra::compile {

// The records that replace one match of a residual pattern (the add at the root, or under a
// follower root when `follower`), appended to `new_nodes`. The lhs producer is absorbed when it
// is no Var, has at most one reader and none of its non-constant inputs has another reader,
// or when it is an ActRegular only the add reads and the rhs producer cannot be absorbed: it is
// no ActRegular only the add reads, or its convolution's accumulators have another reader from
// which the lhs is computed (the block would hold them until its residual is ready); else the
// rhs producer. When the absorbed ActRegular cannot go below 0 (a ReLU clip, or its
// zero point at the bottom of the output type), the block clips its branch before the residual
// is added: clip_min the sum's zero point, clip_max the branch's upper bound in levels of the
// sum. A Clip follower is fused: its output, and, unless the branch clips, its bounds truncated
// toward zero with add_before_act; with a clipped branch the Clip may repeat no more than the
// output type's range. A branch with an activation of its own (a hard swish, a leaky slope)
// keeps it before the sum: the Clip may then repeat no more than the output type's range, which
// the block's saturation gives (no clip, no add_before_act). A branch whose Clip after the sum
// clips further gives way to the other operand where that one is an ActRegular the block can
// absorb with the Clip (and the branch has the type of the result, which the block reads its
// residual in); else the branch's ActRegular stays a block of its own, its result stored, and
// the sum's block reads that result through an identity depthwise 1x1 convolution (unit
// weights, input zero point 0, bias minus the operand's zero point, the operand's scale) — or
// the other operand so, the branch being its residual, where the branch's scale is the coarser
// and its type the result's — with the Clip's bounds and add_before_act and no activation of
// its own. Another
// follower is kept and re-emitted first. A generic hard swish (code 7) works in the residual's
// scale, which CheckHardSwishScale checks. Then the residual operand's
// producer and the ActResidual, named after the Clip or the add. When the absorbed producer is
// no ActRegular the match cannot be fused: its records are re-emitted unchanged and the result
// is false.
bool Transform(const NodeMatch& match, const Relations& relations, std::vector<NodeDef>* new_nodes,
               bool follower);

// One matcher sweep of `pattern` over `graph`: whether some match was fused, and the graph
// rebuilt from the records (empty quantisation map, zero counter).
std::pair<bool, ir::InternalGraph> ApplyTransform(const ir::InternalGraph& graph,
                                                  const OpTypePattern& pattern, bool follower);

// Per function, in ascending name order: one sweep with a follower (QuantizedConv2d, Clip,
// OutputNode or QuantizedTransConv2d) over adds of ActRegular, Var, MaxPool2d or Upsampling
// operands, one sweep without, then the same two with ActResidual operands admitted (so chains
// of residual blocks fuse one after another), each repeated until it fuses nothing. Then nodes
// no one reads (the OutputNode excepted) are dropped and the graph is topologically sorted. A
// fused node read outside its match throws std::runtime_error("Nodes are not preserved").
ir::InternalModule passMergeResidualActivation(const ir::InternalModule& module);

}  // namespace nyra::compile
