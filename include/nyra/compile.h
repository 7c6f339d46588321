// The compile side of the host's interface: a host module, an architecture text and a compiler
// configuration text in, the artifact that CreateExecutor runs out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nyra/ir/graph.h"

namespace nyra::compile {

// The compiled form of one function on the compile road: packed parameters and, per subgraph,
// its synchronised program, buffers and I/O areas. Its definition is the compiler's own
// (func_low.h); a host that only compiles and runs needs Compile alone.
struct FuncLow;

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
