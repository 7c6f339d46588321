// Compiler driver: the passes the compile pipeline runs around scheduling: placement of a
// subgraph's spill buffers in external memory, the wide-kernel split of convolutions and the
// packing of each function's parameter bytes.
#pragma once

#include <map>
#include <string>

#include "config/arch.h"
#include "config/ccfg.h"
#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/code/func_low.h"
#include "virtual/parameter/pass_compute_parameters.h"

namespace nyra::compile {

struct SpillAreaAllocation {
  // Byte offset in external memory of every spill buffer of the subgraph.
  std::map<buffer::SBuf, int> offsets;
  // Bytes the spill areas of the subgraph take after `base`.
  int size = 0;
};

// Places the spill buffers of `code` one after the other from `base` (the end of the I/O areas)
// in program order: a buffer starts where its first SpillTile is met, and every SpillTile
// reserves channels * h * w bytes, so that all tiles written into one buffer have room. Offsets
// are summed in 64 bits; one past 2^31 - 1 throws std::runtime_error naming `subgraph`. An id
// without instruction throws std::out_of_range.
SpillAreaAllocation AllocateSpillAreas(
    int base, const Arch& arch,
    const instructions::CodeEmitter<instructions::InstructionVariant>& code,
    const std::string& subgraph = {});

// With scheduler_config.wide_kernel_mode set, splits every convolution of kernel width
// 1 < kw <= reduction_chain_length (stride 1, no dilation, not accumulating, not small, not
// transposed, its weights read by it alone, and for a bf16 one only where the scheduler can run
// its columns as a group, Solution::KernelColumnsCanGroup) into a chain of kw convolutions of
// width one, each after the load of its own kernel column, each accumulating into the next; the
// last one is the original convolution, which keeps its destination. The whole-kernel load is
// removed. Without the mode the stream is left as it is. A whole-kernel weight producer that is
// not a LoadWeight, or a load count not divisible by kw, is a fatal invariant failure.
void SplitWideKernels(instructions::CodeEmitter<instructions::InstructionVariant>& code,
                      const Arch& arch, const CCfg& cfg);

// Stores each function's packed parameter bytes into its `params`. In wide-kernel mode it first
// rearranges, within those bytes, the weights of every column load of a split kernel (wkm_idx
// not 0) so that each kernel column is one contiguous run, and points the load at its run.
// Weights that do not fit the bytes throw std::out_of_range "(Sub)Kernel data is out of range".
void PassUpdateSubkernelParams(ParameterContainer& params, std::map<std::string, FuncLow>& result,
                               const Arch& arch, const CCfg& cfg);

}  // namespace nyra::compile
