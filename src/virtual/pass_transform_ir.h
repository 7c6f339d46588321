// Module passes shared by every compile path: conversion between the host's IR and the
// internal IR, input-order bookkeeping, input validation and the early clean-up rewrites.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ir/graph.h"

namespace nyra::compile {

// Function name -> output ids of that function's Var nodes, in graph order.
using InputOrderMap = std::map<std::string, std::vector<std::string>>;

// Converts the host's module into the internal form: every node keeps its struct and
// fields, only the variant alternative changes. Quantisation maps are copied.
ir::InternalModule passTransformToInternalIr(const ir::Module& mod);

// Records, per function, the output ids of its Var nodes in graph order. Functions
// without any Var get no entry.
InputOrderMap GetInputOrder(const ir::Module& mod);

// Rebuilds every graph with the recorded inputs first, in recorded order, followed by the
// other nodes in their previous order. Throws std::runtime_error naming the id when a
// recorded input has no Var node or a Var is missing from the record. A function without a
// record reads as one with no inputs: a graph with no Var keeps its order (GetInputOrder gives
// such a graph no entry), one with a Var throws as above. The result carries no quantisation
// map.
ir::InternalModule PassPreserveInputOrder(const ir::InternalModule& mod,
                                          const InputOrderMap& order);

// Replaces the quantisation map of the single graph of `mod` by `qmap`, whole.
ir::InternalModule PassAttachQuantizationInfo(const ir::InternalModule& mod,
                                              const ir::QuantizationParamMap& qmap);

// Topologically re-sorts every graph; nodes the OutputNode does not depend on are dropped.
ir::InternalModule PassTopoSort(const ir::InternalModule& mod);

// Structural checks of an internal graph.
class IrChecker {
 public:
  // Throws std::runtime_error unless `a` and `b` have the same extent in dimension `dim`
  // (0 batch, 1 channel, 2 height, 3 width).
  static void CheckTensorTile(const ir::Tensor& a, const ir::Tensor& b, int dim);
};

// Checks that a one-function module is sound: every data input has a producer of the same
// type and every concatenation joins four-dimensional tensors along the channel axis.
// Returns a copy of `mod`; throws std::runtime_error with the first fault found.
ir::InternalModule PassValidateInputIr(const ir::InternalModule& mod);

// Refuses a graph output of type Int8 that the host's module quantises: both integer executors
// read quantised outputs back as UInt8 codes. Such an output shares the signed domain of
// another reader of its tensor (the input of a transposed convolution). Throws
// std::invalid_argument naming the output's node; returns a copy of `mod` otherwise.
ir::InternalModule PassRefuseSignedQuantisedOutputs(const ir::InternalModule& mod);

// Turns one internal node into the external node holding the same struct; ends the
// process for nodes that only the compiler knows and for an empty node.
ir::NodeVariant CastToExternal(const ir::InternalNodeVariant& node);

// Converts an internal module back into the host's form (quantisation maps included).
ir::Module passTransformToExternalIr(const ir::InternalModule& mod);

// Replaces every quantized SiLU by a hard swish over the same tensors.
ir::InternalModule PassMapSiLUToHSwish(const ir::InternalModule& mod);

// Divides the batch extent of every activation tensor of the single graph by
// `batch_factor`. Throws std::runtime_error for a factor below 1, a tensor without extents
// or a batch that is not a multiple of the factor.
ir::InternalModule PassLimitBatchDimension(const ir::InternalModule& mod,
                                           std::int64_t batch_factor);

// Divides the batch extent of the graph inputs and outputs of a host graph by
// `batch_factor` (no multiple check). Throws std::runtime_error for a factor below 1 or
// an input or output without extents.
ir::Graph PassLimitBatchDimension(const ir::Graph& graph, std::int64_t batch_factor);

// Flattens nested concatenations: a Concatenate read only by one Concatenate along the
// same axis is absorbed into it.
ir::InternalModule PassMergeCats(const ir::InternalModule& mod);

// Removes, repeatedly, every node other than the OutputNode whose output nobody reads.
ir::InternalModule PassPruneGraph(const ir::InternalModule& mod);

// PassPruneNopQuantize applied to the result of PassFoldQuantizeChains.
ir::InternalModule PassFoldQuantize(const ir::InternalModule& mod);

// Collapses every chain of Requantize nodes, each the only reader of the one before, into
// one Requantize. Throws std::runtime_error when a link's input quantisation differs from
// the output quantisation of the link before it.
ir::InternalModule PassFoldQuantizeChains(const ir::InternalModule& mod);

// Lets concatenations read past Requantize nodes whose input and output quantisation are
// identical, and drops those nodes when only concatenations read them.
ir::InternalModule PassPruneNopQuantize(const ir::InternalModule& mod);

}  // namespace nyra::compile
