// The unit model every scheduling, allocation and trace component shares: how many units of
// each module the IP has, in which order they are walked, which convolution units feed which
// act unit, and which units an instruction may be given under the scheduler's unit limits.
#pragma once

#include <array>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "virtual/code.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

// The canonical walk order of the modules that have units; MERGE and PERMUTATOR are not walked.
inline constexpr std::array<Module, 6> kAllModules = {Module::ACTIVATION,     Module::CONVOLUTION,
                                                      Module::DW_CONVOLUTION, Module::LOAD_TILE,
                                                      Module::STORE_TILE,     Module::LOAD_WEIGHT};

// The unit count of a module. MERGE and values outside the enum throw std::runtime_error
// "Unknown Module provided.".
int CountOf(const Arch& arch, Module module);

// Convolution units per act unit: CountOf(conv_type) / CountOf(ACTIVATION). A depthwise module
// on an architecture without depthwise units counts the convolution units instead. conv_type
// must be CONVOLUTION or DW_CONVOLUTION (fatal check); an architecture without act units throws
// std::invalid_argument naming act_unit_count.
int CountPerAct(const Arch& arch, Module conv_type);

// Whether act unit act_unit.index owns conv_unit: with k = CountPerAct(conv_unit.type), act unit
// a owns the convolution units a*k to a*k + k - 1. act_unit.type is not looked at.
bool ConvBelongsTo(const Arch& arch, const Unit& conv_unit, const Unit& act_unit);

// The act unit that owns conv_unit, a unit of the super convolution kind conv_type: index
// conv_unit.index / CountPerAct(conv_type), the one ConvBelongsTo names. A unit past the last
// whole block (unit 4 of 5 on 2 act units) gets index act_unit_count, which names no act unit.
// Fewer units of the kind than act units leave every act unit without a block:
// std::invalid_argument naming both counts, as does an architecture without act units
// (CountPerAct).
Unit ActUnitOf(const Arch& arch, Module conv_type, const Unit& conv_unit);

// ActUnitOf for a count_per_act taken from CountPerAct of the kind and found to be at least 1,
// for loops that derive many act units and look the count up once.
inline Unit ActUnitOf(const Unit& conv_unit, int count_per_act) {
  return Unit{Module::ACTIVATION, conv_unit.index / count_per_act};
}

// Calls f(Unit) for every unit of one module, by ascending index.
template <typename F>
void ForEachUnit(const Arch& arch, Module module, F&& f) {
  const int count = CountOf(arch, module);
  for (int i = 0; i < count; ++i) f(Unit{module, i});
}

// Calls f(Unit) for every unit of every module, modules in kAllModules order.
template <typename F>
void ForEachUnit(const Arch& arch, F&& f) {
  for (Module module : kAllModules) ForEachUnit(arch, module, f);
}

// The units of a module the scheduler may use, by ascending index: CONVOLUTION and ACTIVATION
// units within the configured limits [lower, upper], every unit of any other module. Inverted
// limits of a module that has units throw std::invalid_argument whose message is the violated
// condition followed by both limits, upper first.
std::vector<Unit> AllUnits(const Arch& arch, const SchedulerConfig& config, Module module);

// The units to which an instruction of the module may be assigned: weight loads fall back to the
// tile-load units and depthwise convolutions to the limited convolution units when the
// architecture has none of their own; otherwise as AllUnits.
std::vector<Unit> AssignableToUnits(const Arch& arch, const SchedulerConfig& config, Module module);

// Convolution, DWConvolution or MatMul.
bool IsConv(const instructions::InstructionVariant& instr);
// The same for an instruction of a code; an id the code does not hold throws std::out_of_range.
bool IsConv(const instructions::CodeEmitter<instructions::InstructionVariant>& code,
            instructions::InstrId id);
// ActRegular or ActResidual (instructions::IsAct); ids the code does not hold throw as above.
bool IsAct(const instructions::CodeEmitter<instructions::InstructionVariant>& code,
           instructions::InstrId id);

}  // namespace nyra::compile::schedule
