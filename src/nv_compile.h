// Compiler driver: the entry points of the compile road.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arch.h"
#include "ccfg.h"
#include "func_low.h"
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

// Compiles the module's one function on the compile road (targets Simulator, IP, Empty,
// VerilatorSimulator and SimulatorBf16) and returns its records: per function the packed
// parameters, one record per merged subgraph and the identities. CompileToLow refuses the
// Interpreter and InterpreterHw targets (std::invalid_argument); the other interpreter targets
// go through the compile pipeline as well. Throws std::runtime_error for a configuration or
// architecture text that does not parse, and for a module without exactly one function.
std::map<std::string, FuncLow> CompileToLow(const ir::Module& mod, const std::string& arch_text,
                                            const std::string& cfg_text);

// The artifact of the compile road for records made by CompileToLow: the Empty artifact when
// the first function has no compiled subgraph, else the Simulator artifact for Simulator and
// SimulatorBf16 and the IP artifact for the other targets. An empty map throws
// std::invalid_argument.
std::vector<std::uint8_t> CompileToBytestream(const std::map<std::string, FuncLow>& functions,
                                              const std::string& arch_text,
                                              const std::string& cfg_text);

}  // namespace nyra::compile
