// Compiler driver: the checks and queries of a compile's inputs (configuration, architecture,
// host module and graph) shared by the entry points and the internal compile pipeline.
#pragma once

#include <string_view>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"

namespace nyra::compile {

// InterpreterHwBf16, InterpreterBf16 and SimulatorBf16.
bool IsBf16Target(ExecutionTarget target);

// Checks the configuration against the architecture before anything is compiled. Throws
// std::invalid_argument naming the offending options; warns about an accumulator tile
// area below the bank size.
void Validate(const Arch& arch, const CCfg& cfg);

// Refuses, for the targets that take a network's whole batch at once (InterpreterHw,
// InterpreterHwBf16) or lay out its input and output areas for one chunk of it without cutting
// the batch of their code (SimulatorBf16), a graph input whose batch (its first extent) is no
// multiple of `batch_cutting_factor`, as the integer road's batch limiting refuses it: such an
// artifact would run its chunk's areas `batch_cutting_factor` times over a batch that does not
// cut into them, or compute a batch the simulated road refuses. Throws std::invalid_argument
// naming the input, its batch and the factor.
void CheckBatchCutting(const ir::Module& mod, const CCfg& cfg);

// The batch cutting factors finer than `factor` that the batch of every graph input (its first
// extent) allows, coarsest first: each is a multiple of `factor`, so each of its chunks of
// images splits a chunk of `factor`. Empty for a batch that no finer factor divides.
std::vector<int> FinerBatchCuttings(const ir::Module& mod, int factor);

// A copy of the quantisation parameters of the host module's one function. Throws
// std::invalid_argument for a module without exactly one function.
ir::QuantizationParamMap GetQuantizationInfo(const ir::Module& mod);

// Refuses, for every target and before any pass runs, a module that is no graph every road can
// read, naming the function, the node (its id and short kind) and the tensor, and ending with
// the text the validation of the internal form gives where it has one. As the validation did,
// it throws std::runtime_error for a module without exactly one function (ending with
// `more_functions`, the entry point's text for more than one), a node that reads a tensor no
// node produces or reads it as another type than its producer's, a quantised tensor whose
// scale or zero point is no float or int32 constant or holds no value, a constant of fewer
// values than its extents need, and a QuantizedMul, which no target compiles. It throws
// std::invalid_argument for an empty node, a tensor that two nodes produce, a graph without
// one OutputNode, and a scale or zero point that names no tensor; std::runtime_error for an
// OutputNode that is not the graph's last node and a graph input or output of more than one
// quantisation parameter.
void CheckGraphEdges(const ir::InternalModule& mod, std::string_view more_functions);

// Refuses a graph in which a node reads a tensor that a later node produces, naming the node,
// the tensor, its producer and `target_name`: the bf16 roads take the nodes in the order given.
// The graph must have passed CheckGraphEdges.
void CheckEvaluationOrder(const ir::InternalModule& mod, std::string_view target_name);

// Refuses, for every target and before any pass runs, a host graph whose declared extents its
// nodes cannot produce: a graph input of rank 4 not declared NCHW; a convolution or max pooling
// without positive strides, dilations, kernel or groups; a node whose output extents differ
// from those its input and attributes give (convolutions, max pooling, the element-wise
// nodes); a bias of another length than its data's channels (columns of a matrix); a sum whose
// second operand neither matches nor broadcasts to its first. The std::invalid_argument names
// the node, its kind, the tensor, and the declared and expected extents. A concatenation whose
// inputs and output do not fit together throws std::runtime_error, as the validation of the
// internal form did, with that validation's text after the node's name.
void CheckNodeExtents(const ir::Module& mod);

// True unless a graph input (`Var`) or output (`OutputNode`) has a channel axis: such a
// matrix-layout graph is never cut into subgraphs.
bool IsNonConvGraph(const ir::InternalGraph& graph);

}  // namespace nyra::compile
