// Compiler driver: the host's entry points, which nyra/compile.h declares, the compile road's
// record-level entry points (CompileToLow, CompileToBytestream) and the process's logging setup.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "nyra/compile.h"
#include "virtual/code/func_low.h"

namespace nyra {

// Sets glog up once per process: the log directory from GLOG_log_dir when set, messages
// also on standard error, INFO and above, program name "nyra-axo". Each of these that the host
// set through glog's own variable (GLOG_alsologtostderr, GLOG_logtostderr, GLOG_minloglevel;
// GLOG_stderrthreshold keeps messages below it off standard error) keeps the host's value.
// Later calls, also from other threads at the same time, do nothing.
void InitLoggingConfig();

}  // namespace nyra

namespace nyra::compile {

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
