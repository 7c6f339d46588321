// Compiler driver: the internal compile pipeline and the checks and queries of the compile road
// it shares with the entry points, which nyra/compile.h declares for the host.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arch.h"
#include "ccfg.h"
#include "func_low.h"
#include "ir/graph.h"
#include "nyra/compile.h"
#include "virtual/graph/graph_code_emit.h"

namespace nyra {

// Sets glog up once per process: the log directory from GLOG_log_dir when set, messages
// also on standard error, INFO and above, program name "nyra-axo". Later calls do nothing.
void InitLoggingConfig();

}  // namespace nyra

namespace nyra::compile {

// The back half of the compile road: graph passes of the integer or the bf16 road (chosen by
// the target alone), node parameters, cutting, emission, I/O areas and merging on the calling
// thread, then one task per merged subgraph on a pool of `compiler_workers` threads that
// schedules, allocates, places spills, lowers and synchronises it. `mod` is left holding the
// graph after the last pass. When a task fails, the others are asked to stop, every task is
// waited for and std::runtime_error carries the first failure's message (in submission order).
std::map<std::string, FuncLow> InternalCompile(
    const ir::Module& host, const std::map<std::string, std::vector<std::string>>& order,
    ir::InternalModule& mod, const Arch& arch, const CCfg& cfg);

// Cuts one function graph into subgraphs by `cutting_type`; a matrix-layout graph comes back
// whole. `name` is not used.
std::vector<ir::InternalGraph> SubgraphCutting(const ir::InternalGraph& graph,
                                               const std::string& name, const Arch& arch,
                                               const CCfg& cfg, const SubgraphCompiler& compiler);

// The InterpreterHw preparation of the internal module: the integer fusion passes in their
// fixed order, then the recorded input order and the host's quantisation map.
ir::InternalModule RunNyraPassesForIntHw(
    const ir::InternalModule& mod, const Arch& arch,
    const std::map<std::string, std::vector<std::string>>& order,
    const ir::QuantizationParamMap& qmap);

// InterpreterHwBf16, InterpreterBf16 and SimulatorBf16.
bool IsBf16Target(ExecutionTarget target);

// Checks the configuration against the architecture before anything is compiled. Throws
// std::invalid_argument naming the offending options; warns about an accumulator tile
// area below the bank size.
void Validate(const Arch& arch, const CCfg& cfg);

// A copy of the quantisation parameters of the host module's one function. Throws
// std::invalid_argument for a module without exactly one function.
ir::QuantizationParamMap GetQuantizationInfo(const ir::Module& mod);

// True unless a graph input (`Var`) or output (`OutputNode`) has a channel axis: such a
// matrix-layout graph is never cut into subgraphs.
bool IsNonConvGraph(const ir::InternalGraph& graph);

}  // namespace nyra::compile
