// Compiler driver: the graph pass pipelines of every road as ordered step tables.
#include "compile/compile_steps.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <glog/logging.h>

#include "config/nyax_flags.h"
#include "ir/ir_printer.h"
#include "virtual/bf16/attention_padding.h"
#include "virtual/bf16/brain_float_block_layout_padding.h"
#include "virtual/bf16/brain_float_concat_output_repack.h"
#include "virtual/bf16/brain_float_graph_passes.h"
#include "virtual/bf16/decomposed_memory_fix.h"
#include "virtual/bf16/self_attention_split.h"
#include "virtual/bf16/transformer_decomposition.h"
#include "virtual/pass_duplicate_nodes.h"
#include "virtual/pass_fix_residuals.h"
#include "virtual/pass_fold_constants.h"
#include "virtual/pass_insert_bias.h"
#include "virtual/pass_merge_act_regular.h"
#include "virtual/pass_merge_act_residual.h"
#include "virtual/pass_merge_pad.h"
#include "virtual/pass_pad_io_channels.h"
#include "virtual/pass_replace_add.h"
#include "virtual/pass_transform_conv.h"
#include "virtual/pass_update_bias.h"

namespace nyra::compile {

StepHook DebugDumpHook() {
  if (!flags::kDebugMode) return [](const PassStep&, const ir::InternalModule&) {};
  return [](const PassStep& step, const ir::InternalModule& result) {
    LOG(INFO) << "After " << step.name << ":\n" << result;
  };
}

ir::InternalModule RunSteps(const ir::InternalModule& mod, const std::vector<PassStep>& steps,
                            const StepHook& after_step) {
  ir::InternalModule working = mod;
  for (const PassStep& step : steps) {
    const auto start = std::chrono::steady_clock::now();
    working = step.run(working);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    VLOG(1) << step.name << " took " << took.count() << " ms";
    after_step(step, working);
  }
  return working;
}

namespace {

// The roads a row of the integer table belongs to.
enum IntegerRoads : unsigned {
  kCompileRoad = 1U << static_cast<unsigned>(IntegerRoad::Compile),
  kInterpreterHwRoad = 1U << static_cast<unsigned>(IntegerRoad::InterpreterHw),
  kBothRoads = kCompileRoad | kInterpreterHwRoad,
};

struct IntegerRow {
  unsigned roads;
  PassStep step;
};

}  // namespace

std::vector<PassStep> IntegerSteps(IntegerRoad road, const IntegerStepInputs& in) {
  const Arch* arch = in.arch;
  const CCfg* cfg = in.cfg;
  const InputOrderMap* order = in.order;
  ParameterContainer* params = in.params;
  const ir::QuantizationParamMap* qmap = in.qmap;
  const std::vector<IntegerRow> rows = {
      // Neither integer executor reads a signed quantised output back: refused before any work,
      // while the graph still holds the host's quantisation map (the batch limit drops it).
      {kBothRoads, {"RefuseSignedQuantisedOutputs", PassRefuseSignedQuantisedOutputs}},
      // A subgraph runs `batch_cutting_factor` images at a time; every later pass sees that batch.
      {kCompileRoad,
       {"LimitBatchDimension",
        [cfg](const ir::InternalModule& m) {
          return PassLimitBatchDimension(m, static_cast<std::int64_t>(cfg->batch_cutting_factor));
        }}},
      // A quantized SiLU becomes a hard swish, which the activation merges below fuse.
      {kBothRoads, {"MapSiLUToHSwish", PassMapSiLUToHSwish}},
      // Quantize chains collapse before the rewrites match the quantized operators they feed.
      {kBothRoads, {"FoldQuantize", PassFoldQuantize}},
      // A requantised add becomes a BiasAdd, the form the regular activation merge matches.
      {kCompileRoad, {"ReplaceAdd", PassReplaceAdd}},
      // Mean, average pooling and dense layers become convolutions, whose constants fold next.
      {kBothRoads,
       {"TransformToConv",
        [arch](const ir::InternalModule& m) { return PassTransformToConv(m, *arch); }}},
      // A concatenation with parts of partial channel groups that an output, a pool, a sum or a
      // grouped convolution reads is repacked by a convolution before the rewrites fuse its
      // chain. The interpreter reads the parts unpadded, so the chain is an identity there, but
      // it takes the same chain: the residual merge then fuses the same operands on both roads.
      {kBothRoads,
       {"RepackConcatOutputs",
        [arch](const ir::InternalModule& m) { return PassRepackConcatOutputs(m, *arch); }}},
      // Operators over constants alone, the new convolution constants among them, become constants.
      {kBothRoads, {"ExecuteConstants", ExecuteConstants}},
      // The converted dense weights, now constants, take the letters the compile road reads.
      {kCompileRoad, {"FcWeightsAsOihw", PassFcWeightsAsOihw}},
      // Each reader gets its own Pad and bias, so that fusing one never changes another's.
      {kBothRoads, {"DuplicateNodes", PassDuplicateNodes}},
      // A Pad whose border the convolution or max pool applies itself folds into it.
      {kBothRoads, {"FusePadAndQConv", passFusePadAndQConv}},
      {kBothRoads, {"FusePadAndMaxPool", passFusePadAndMaxPool}},
      // Every convolution gets its bias before the residual and bias rewrites read it.
      {kBothRoads, {"InsertBias", PassInsertBias}},
      // Adds whose operands the merges could not fuse get an identity chain on the left one.
      {kBothRoads, {"FixResidual", PassFixResidual}},
      // A ReLU or leaky ReLU of a pooled, joined or upsampled value gets an identity chain to fuse
      // into.
      {kBothRoads, {"ChainLoneActivations", PassChainLoneActivations}},
      // The input zero points fold into the biases, once every convolution has its own bias.
      {kCompileRoad, {"UpdateBias", PassUpdateBias}},
      // Activations fuse into their producers, longer chains first; then the residual adds.
      {kBothRoads,
       {"MergeActRegular",
        [arch](const ir::InternalModule& m) { return passMergeRegularActivation(m, *arch); }}},
      {kBothRoads, {"MergeActResidual", passMergeResidualActivation}},
      // Channel extents grow to the IP's channel multiple, on the fused graph's tensors only.
      {kCompileRoad,
       {"PadIoChannels",
        [arch](const ir::InternalModule& m) { return PassPadIoChannels(m, *arch); }}},
      // Producers and consumers agree on types after the rewrites, before parameters are made.
      {kCompileRoad, {"ValidateInputIR", PassValidateInputIr}},
      // Node parameters are packed from the padded graph; the graph itself passes unchanged.
      {kCompileRoad,
       {"ComputeParameters",
        [arch, cfg, params](const ir::InternalModule& m) {
          *params = PassComputeParameters(m, *arch, *cfg);
          return m;
        }}},
      // The rewrites reorder nodes; the host's input order comes back last.
      {kBothRoads,
       {"PreserveInputOrder",
        [order](const ir::InternalModule& m) { return PassPreserveInputOrder(m, *order); }}},
      // The integer interpreter reads the host's quantisation map, which the rewrites dropped.
      {kInterpreterHwRoad,
       {"AttachQuantizationInfo",
        [qmap](const ir::InternalModule& m) { return PassAttachQuantizationInfo(m, *qmap); }}},
  };
  const unsigned wanted = 1U << static_cast<unsigned>(road);
  std::vector<PassStep> steps;
  for (const IntegerRow& row : rows) {
    if ((row.roads & wanted) != 0) steps.push_back(row.step);
  }
  return steps;
}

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

std::vector<PassStep> Bf16CastSteps() {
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

std::vector<PassStep> IntBf16Steps(bool matmul_graph, const InputOrderMap& order) {
  std::vector<PassStep> steps;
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

std::vector<PassStep> IpBf16TailSteps(bool matmul_graph, const Arch& arch) {
  std::vector<PassStep> steps;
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
  return steps;
}

ir::InternalModule RunNyraPassesForIpBF16(const ir::InternalModule& mod, const Arch& arch,
                                          const std::string& /*function*/,
                                          const InputOrderMap& order) {
  const bool matmul_graph = IsMatMulGraph(mod);
  ir::InternalModule working = RunNyraPassesForBf16Cast(mod);
  working = RunNyraPassesForIntBF16(working, order);
  return RunSteps(working, IpBf16TailSteps(matmul_graph, arch));
}

}  // namespace nyra::compile
