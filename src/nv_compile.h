// Compiler driver: checks and queries of the compile road shared by the entry points and
// the internal compile pipeline.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arch.h"
#include "ccfg.h"
#include "ir/graph.h"

namespace nyra {

// Sets glog up once per process: the log directory from GLOG_log_dir when set, messages
// also on standard error, INFO and above, program name "nyra-axo". Later calls do nothing.
void InitLoggingConfig();

}  // namespace nyra

namespace nyra::compile {

// Compiles the host module for the configuration's target and returns the artifact. On the
// interpreter road (Interpreter, InterpreterHw, Quantizer, InterpreterHwBf16, InterpreterBf16)
// the module is brought into the internal form, prepared for the target (the Quantizer target's
// graph gets its calibration observers) and stored with the two texts as given; a Graphviz file
// "<graph>_int_initial.dot" is written into the working directory, and for InterpreterHwBf16 a
// second one, "<graph>_bf16.dot", of the prepared module. A configuration or architecture text
// that does not parse throws std::runtime_error naming it; a target whose road is not part of
// this build throws std::invalid_argument naming the target.
std::vector<std::uint8_t> Compile(const ir::Module& mod, std::string arch_text,
                                  std::string cfg_text);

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
