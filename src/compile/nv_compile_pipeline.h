// Compiler driver: the internal compile pipeline, from the graph passes to one record per merged
// subgraph.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "virtual/code/func_low.h"
#include "virtual/graph/graph_code_emit.h"

namespace nyra::compile {

// The back half of the compile road: graph passes of the integer or the bf16 road (chosen by
// the target alone), node parameters, cutting, emission, I/O areas and merging on the calling
// thread, then one task per merged subgraph on a pool of `compiler_workers` threads that
// schedules, allocates, places spills, lowers and synchronises it. `mod` is left holding the
// graph after the last pass. When a task fails, the others are asked to stop, every task is
// waited for and std::runtime_error carries the first failure's message (in submission order).
//
// With a `sink`, each task hands its record to the sink as soon as it is made (from the task's
// thread, so possibly from several at once) and the result keeps of it only its index, its I/O
// area and spill size, and the wide-kernel weight loads the parameter placement reads: the code
// of one subgraph is freed before the next ones are done.
using SubFunctionSink = std::function<void(const std::string& function, const SubFuncLow& record)>;
std::map<std::string, FuncLow> InternalCompile(
    const ir::Module& host, const std::map<std::string, std::vector<std::string>>& order,
    ir::InternalModule& mod, const Arch& arch, const CCfg& cfg,
    const SubFunctionSink& sink = nullptr);

// Cuts one function graph into subgraphs by `cutting_type`; a matrix-layout graph comes back
// whole. `name` is not used.
std::vector<ir::InternalGraph> SubgraphCutting(const ir::InternalGraph& graph,
                                               const std::string& name, const Arch& arch,
                                               const CCfg& cfg, const SubgraphCompiler& compiler);

}  // namespace nyra::compile
