// The bf16 pass pipelines: the cast of a float module to bf16, the fusion and decomposition
// into the operators of the bf16 IP path (a convolutional and a matrix-multiply branch), and
// the whole IP list ending with block layout padding. They only sequence passes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "arch.h"
#include "ir/graph.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::compile {

// One named step of a pipeline.
struct Bf16PassStep {
  std::string name;
  std::function<ir::InternalModule(const ir::InternalModule&)> run;
};

// True when no graph input (Var) of any function has a 'C' in its layout: a transformer-style
// network. A module without functions or inputs counts as one.
bool IsMatMulGraph(const ir::InternalModule& mod);

// The steps of RunNyraPassesForBf16Cast, in order.
std::vector<Bf16PassStep> Bf16CastSteps();

// The steps of RunNyraPassesForIntBF16 for the matrix-multiply branch or the convolutional one,
// in order; the last restores `order`, which must outlive the steps.
std::vector<Bf16PassStep> IntBf16Steps(bool matmul_graph, const InputOrderMap& order);

// Stage 1: duplicate shared float constants, cast to bf16, fold the constant casts, validate.
ir::InternalModule RunNyraPassesForBf16Cast(const ir::InternalModule& mod);

// Stage 2, on a cast module: the branch is chosen once by IsMatMulGraph of `mod`; the graph
// inputs end in the recorded order.
ir::InternalModule RunNyraPassesForIntBF16(const ir::InternalModule& mod,
                                           const InputOrderMap& order);

// Stages 1 and 2, then block layout padding for `arch` and, for a matrix-multiply graph, the
// memory repairs the decomposed transformer layers need on the IP. `function` is not used.
ir::InternalModule RunNyraPassesForIpBF16(const ir::InternalModule& mod, const Arch& arch,
                                          const std::string& function, const InputOrderMap& order);

}  // namespace nyra::compile
