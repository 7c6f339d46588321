// The bf16 pass pipelines as ordered step tables.
#include "brain_float/brain_float_compile.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <glog/logging.h>

#include "brain_float/attention_padding.h"
#include "brain_float/brain_float_block_layout_padding.h"
#include "brain_float/brain_float_concat_output_repack.h"
#include "brain_float/brain_float_graph_passes.h"
#include "brain_float/decomposed_memory_fix.h"
#include "brain_float/self_attention_split.h"
#include "brain_float/transformer_decomposition.h"
#include "virtual/pass_duplicate_nodes.h"

namespace nyra::compile {
namespace {

// Threads one working module through the steps; each result replaces it. The durations go to
// the debug log only.
ir::InternalModule RunSteps(const ir::InternalModule& mod, const std::vector<Bf16PassStep>& steps) {
  ir::InternalModule working = mod;
  for (const Bf16PassStep& step : steps) {
    const auto start = std::chrono::steady_clock::now();
    working = step.run(working);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    VLOG(1) << step.name << " took " << took.count() << " ms";
  }
  return working;
}

}  // namespace

bool IsMatMulGraph(const ir::InternalModule& mod) {
  for (const auto& [name, graph] : mod.functions) {
    for (const ir::InternalNodeVariant& node : graph.operators) {
      const auto* input = node.get<ir::Var>();
      if (input == nullptr) continue;
      const std::vector<char>& letters = input->output.shape.layout.letters;
      if (std::find(letters.begin(), letters.end(), 'C') != letters.end()) return false;
    }
  }
  return true;
}

std::vector<Bf16PassStep> Bf16CastSteps() {
  return {
      // Each consumer gets its own float constant, so that casting one never retypes another's.
      {"DuplicateNodesFp32", PassDuplicateNodesF32},
      {"[BF16] CastToBf16", PassCastToBf16},
      // The casts of constants become bf16 constants.
      {"[BF16] FoldBf16Constants", PassFoldBf16Constants},
      // Producers and consumers agree on the new types and shapes.
      {"ValidateInputIR", PassValidateInputIr},
  };
}

std::vector<Bf16PassStep> IntBf16Steps(bool matmul_graph, const InputOrderMap& order) {
  std::vector<Bf16PassStep> steps;
  if (matmul_graph) {
    // Matrix forms first: the attention passes read the standard shapes.
    steps.push_back({"[BF16] MatMulStandarise", PassStandariseMatMulShapes});
    steps.push_back({"[BF16] SplitSelfAttention", PassSplitSelfAttention});
    steps.push_back({"[Bf16] PadAttention", PassPadAttention});
  }
  // Average pooling becomes a depthwise convolution before the activation merges look for
  // convolutions; the casts it and the caster left in pairs go.
  steps.push_back({"[BF16] TransformToConv", PassTransformToBf16Conv});
  steps.push_back({"[BF16] FoldRedundantCasts", PassFoldRedundantCasts});
  if (matmul_graph) {
    steps.push_back({"[BF16] MergeActMatMul", PassMergeMatMulAct});
    // Layer normalisation and attention left after the merge become matrix operators.
    steps.push_back({"[BF16] DecomposeTransformerNodes", PassDecomposeTransformerNodes});
  } else {
    steps.push_back({"[BF16] MergeActRegular", passMergeRegularActivationBf16});
    steps.push_back({"[BF16] MergeActResidual", passMergeResidualActivationBf16});
  }
  // Graph outputs held in the accumulator are staged through the activation unit.
  steps.push_back({"[BF16] AttachAccMemToOutput", PassAttachAccMemToOutput});
  // The rewrites reorder nodes; the host's input order comes back last.
  steps.push_back({"PreserveInputOrder", [&order](const ir::InternalModule& mod) {
                     return PassPreserveInputOrder(mod, order);
                   }});
  return steps;
}

ir::InternalModule RunNyraPassesForBf16Cast(const ir::InternalModule& mod) {
  return RunSteps(mod, Bf16CastSteps());
}

ir::InternalModule RunNyraPassesForIntBF16(const ir::InternalModule& mod,
                                           const InputOrderMap& order) {
  // Decided once, on the module as it enters: the attention passes do not change the branch.
  return RunSteps(mod, IntBf16Steps(IsMatMulGraph(mod), order));
}

ir::InternalModule RunNyraPassesForIpBF16(const ir::InternalModule& mod, const Arch& arch,
                                          const std::string& /*function*/,
                                          const InputOrderMap& order) {
  const bool matmul_graph = IsMatMulGraph(mod);
  ir::InternalModule working = RunNyraPassesForBf16Cast(mod);
  working = RunNyraPassesForIntBF16(working, order);
  std::vector<Bf16PassStep> steps;
  if (!matmul_graph) {
    // The caller receives a concatenation's channels back to back, without the gaps the
    // padding below leaves between its parts.
    steps.push_back({"[BF16] RepackConcatOutputs", [&arch](const ir::InternalModule& m) {
                       return PassRepackConcatOutputsBf16(m, arch);
                     }});
  }
  steps.push_back({"[BF16] BlockLayoutPadding", [&arch](const ir::InternalModule& m) {
                     return PassBlockLayoutPaddingBf16(m, arch);
                   }});
  if (matmul_graph) {
    // The IP's memories only: the decomposed LayerNorm and Attention nodes can want operands
    // where the activation merge, which ran before them, did not place them. Last, on the
    // final shapes; it keeps the node order, so the graph inputs stay in the host's order.
    steps.push_back(
        {"[BF16] ResolveDecomposedMemoryConflicts", PassResolveDecomposedMemoryConflicts});
  }
  return RunSteps(working, steps);
}

}  // namespace nyra::compile
