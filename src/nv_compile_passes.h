// Placeholder until the wide-kernel and spill passes land.
#pragma once

#include <map>
#include <string>

#include "arch.h"
#include "ccfg.h"
#include "func_low.h"
#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/parameter/pass_compute_parameters.h"

namespace nyra::compile {

// Where each spilled buffer lives, keyed by the spill's destination buffer.
struct SpillAreaAllocation {
  std::map<buffer::SBuf, int> offsets;
  // Extent of the whole area without the base, while the offsets include it: base 100 and one tile
  // of 96 give offset 100 and size 96.
  int size = 0;
};

SpillAreaAllocation AllocateSpillAreas(
    int base, const Arch& arch,
    const instructions::CodeEmitter<instructions::InstructionVariant>& code,
    const std::string& subgraph = {});
void TestWideKernelMode(instructions::CodeEmitter<instructions::InstructionVariant>& code,
                        const Arch& arch, const CCfg& cfg);
// Overwrites the params of every function in `result` in place; the map key is the name they are
// packed under.
void PassUpdateSubkernelParams(ParameterContainer& params, std::map<std::string, FuncLow>& result,
                               const Arch& arch, const CCfg& cfg);

}  // namespace nyra::compile
