// Compiler driver: the checks and queries of a compile's inputs (configuration, architecture,
// host module and graph) shared by the entry points and the internal compile pipeline.
#pragma once

#include "arch.h"
#include "ccfg.h"
#include "ir/graph.h"

namespace nyra::compile {

// InterpreterHwBf16, InterpreterBf16 and SimulatorBf16.
bool IsBf16Target(ExecutionTarget target);

// Checks the configuration against the architecture before anything is compiled. Throws
// std::invalid_argument naming the offending options; warns about an accumulator tile
// area below the bank size.
void Validate(const Arch& arch, const CCfg& cfg);

// A copy of the quantisation parameters of the host module's one function. Throws
// std::invalid_argument for a module without exactly one function.
ir::QuantizationParamMap GetQuantizationInfo(const ir::Module& mod);

// Refuses, for every target and before any pass runs, a host graph whose declared extents its
// nodes cannot produce: a graph input of rank 4 not declared NCHW; a convolution or max pooling
// without positive strides, dilations, kernel or groups; and a node whose output extents differ
// from those its input and attributes give (convolutions, max pooling, the element-wise
// nodes). The std::invalid_argument names the node, its kind, the tensor, and the declared and
// expected extents.
void CheckNodeExtents(const ir::Module& mod);

// True unless a graph input (`Var`) or output (`OutputNode`) has a channel axis: such a
// matrix-layout graph is never cut into subgraphs.
bool IsNonConvGraph(const ir::InternalGraph& graph);

}  // namespace nyra::compile
