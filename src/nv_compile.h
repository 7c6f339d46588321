// Compiler driver: checks and queries of the compile road shared by the entry points and
// the internal compile pipeline.
#pragma once

#include "arch.h"
#include "ccfg.h"

namespace nyra::compile {

// InterpreterHwBf16, InterpreterBf16 and SimulatorBf16.
bool IsBf16Target(ExecutionTarget target);

// Checks the configuration against the architecture before anything is compiled. Throws
// std::invalid_argument naming the offending options; warns about an accumulator tile
// area below the bank size.
void Validate(const Arch& arch, const CCfg& cfg);

}  // namespace nyra::compile
