/*
 * Lays spill tiles out one after another in program order, and packs each lowered function's
 * parameters into it under the function's name.
 */
#include "nv_compile_passes.h"

namespace nyra::compile {

SpillAreaAllocation AllocateSpillAreas(
    int base, const Arch& arch,
    const instructions::CodeEmitter<instructions::InstructionVariant>& code, const std::string&) {
  SpillAreaAllocation result;
  std::int64_t offset = base;
  for (const instructions::InstrId id : code.program_order) {
    const auto* spill = std::get_if<instructions::SpillTile>(&code.instructions.at(id).first);
    if (!spill) continue;
    result.offsets.emplace(spill->dest_buf, static_cast<int>(offset));
    // Tiles are packed without padding: with base 100, 16 channels and a 2 by 3 tile, the next
    // tile starts at 196. The sum is 64-bit, so only the stored offsets narrow to int.
    offset += static_cast<std::int64_t>(arch.channels) * spill->h * spill->w;
  }
  result.size = static_cast<int>(offset - base);
  return result;
}

void TestWideKernelMode(instructions::CodeEmitter<instructions::InstructionVariant>&, const Arch&,
                        const CCfg&) {}

void PassUpdateSubkernelParams(ParameterContainer& params, std::map<std::string, FuncLow>& result,
                               const Arch&, const CCfg&) {
  for (auto& [name, function] : result) function.params = params.Pack(name);
}

}  // namespace nyra::compile
