// Unit counts, act-unit pairing and the units an instruction may be given.
#include "virtual/scheduling/unit_model.h"

#include <glog/logging.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "virtual/instruction_queries.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstructionVariant;

// A unit limit pair of the configuration, with the condition text its check reports.
struct Limits {
  // Copied as it stands to the front of the error text, so it must keep saying what the test in
  // LimitedUnits does. The values follow it, upper first, for example "(1 vs. 3)".
  const char* condition;
  // Both limits are references into the SchedulerConfig handed to ConvLimits or ActLimits, so a
  // Limits must not outlive that configuration. AllUnits builds one only for the length of a call.
  const ConfigOption<int>& lower;
  const ConfigOption<int>& upper;
  const char* kind;  // the option names' middle part and the unit count's key
};

Limits ConvLimits(const SchedulerConfig& config) {
  return {"config_.limit_conv_units_upper >= config_.limit_conv_units_lower",
          config.limit_conv_units_lower, config.limit_conv_units_upper, "conv"};
}

Limits ActLimits(const SchedulerConfig& config) {
  return {"config_.limit_act_units_upper >= config_.limit_act_units_lower",
          config.limit_act_units_lower, config.limit_act_units_upper, "act"};
}

// The module's units whose index lies within the limits. The limits are validated for every
// index before it is tested, so a module without units never complains.
std::vector<Unit> LimitedUnits(const Arch& arch, Module module, const Limits& limits) {
  std::vector<Unit> units;
  const int count = CountOf(arch, module);
  for (int i = 0; i < count; ++i) {
    // Converting the options to plain ints here lets the comparisons and the message below work on
    // the same two values.
    const int lower = limits.lower;
    const int upper = limits.upper;
    // Equal limits pass and keep a single unit: lower 1 and upper 1 give unit 1 alone.
    if (upper < lower) {
      std::ostringstream text;
      text << limits.condition << " (" << upper << " vs. " << lower << ")";
      throw std::invalid_argument(text.str());
    }
    // Both ends are included. With 4 units, limits 1 and 2 keep units 1 and 2, while limits 2 and
    // 9 keep 2 and 3, because the index stops at count - 1 whatever the upper limit is.
    if (lower <= i && i <= upper) units.push_back(Unit{module, i});
  }
  // Limits that keep none of the units the architecture has leave its work nowhere to run.
  if (count > 0 && units.empty()) {
    // Reached, for example, with limits 4 and 7 on 2 units, where the message ends in "numbered 0
    // to 1". A module with count 0 skips this and returns an empty list instead.
    const std::string kind = limits.kind;
    std::ostringstream text;
    text << "scheduler_config: limit_" << kind << "_units_lower " << static_cast<int>(limits.lower)
         << " and limit_" << kind << "_units_upper " << static_cast<int>(limits.upper)
         << " keep no unit: the architecture has " << count << " " << kind
         << " units, numbered 0 to " << count - 1;
    throw std::invalid_argument(text.str());
  }
  return units;
}

// Looks at no limits, so CONVOLUTION and ACTIVATION have to go through LimitedUnits for the
// configuration to take effect.
std::vector<Unit> EveryUnit(const Arch& arch, Module module) {
  std::vector<Unit> units;
  ForEachUnit(arch, module, [&units](const Unit& u) { units.push_back(u); });
  return units;
}

}  // namespace

int CountOf(const Arch& arch, Module module) {
  // The switch has no default label: MERGE breaks out of it and a value outside the enum matches
  // no case, so both end at the throw below.
  switch (module) {
    case Module::LOAD_WEIGHT:
      return arch.weight_load_unit_count;
    case Module::LOAD_TILE:
      return arch.tile_load_unit_count;
    case Module::STORE_TILE:
      return arch.tile_store_unit_count;
    case Module::CONVOLUTION:
      return arch.convolution_unit_count;
    case Module::DW_CONVOLUTION:
      return arch.depthwise_conv_unit_count;
    case Module::ACTIVATION:
      return arch.act_unit_count;
    case Module::PERMUTATOR:
      return arch.permutator_unit_count;
    case Module::MERGE:
      // Merges are bookkeeping of the compiler and run on no unit.
      break;
  }
  throw std::runtime_error("Unknown Module provided.");
}

int CountPerAct(const Arch& arch, Module conv_type) {
  CHECK(conv_type == Module::CONVOLUTION || conv_type == Module::DW_CONVOLUTION);
  // Only the local copy of conv_type changes. AssignableToUnits makes the same substitution, so
  // depthwise work placed on convolution units is also paired by their count.
  if (conv_type == Module::DW_CONVOLUTION && CountOf(arch, Module::DW_CONVOLUTION) == 0) {
    conv_type = Module::CONVOLUTION;
  }
  // Tested before the division below, which would otherwise divide by zero.
  const int acts = CountOf(arch, Module::ACTIVATION);
  if (acts < 1) {
    throw std::invalid_argument(
        "Convolution units cannot be paired with act units: the architecture has act_unit_count " +
        std::to_string(acts) + ", at least 1 is needed");
  }
  // Integer division drops the remainder: 7 units on 3 act units give 2 and leave unit 6 in no
  // block, and 1 unit on 2 act units gives 0. Callers that divide by the result must rule out 0
  // first.
  return CountOf(arch, conv_type) / acts;
}

Unit ActUnitOf(const Arch& arch, Module conv_type, const Unit& conv_unit) {
  // The two-argument overload called at the end divides by k without testing it, so a k of 0 has
  // to be stopped here.
  const int k = CountPerAct(arch, conv_type);
  if (k < 1) {
    // The kind CountPerAct counted: depthwise units only where the architecture has them.
    const bool dw =
        conv_type == Module::DW_CONVOLUTION && CountOf(arch, Module::DW_CONVOLUTION) != 0;
    const Module kind = dw ? Module::DW_CONVOLUTION : Module::CONVOLUTION;
    throw std::invalid_argument(
        std::string("Convolution units cannot be paired with act units: the architecture has ") +
        (dw ? "depthwise_conv_unit_count " : "convolution_unit_count ") +
        std::to_string(CountOf(arch, kind)) + " for act_unit_count " +
        std::to_string(CountOf(arch, Module::ACTIVATION)) +
        ", at least one per act unit is needed");
  }
  return ActUnitOf(conv_unit, k);
}

bool ConvBelongsTo(const Arch& arch, const Unit& conv_unit, const Unit& act_unit) {
  // The lookup uses the unit's own type, which must be one of the two convolution kinds or the
  // check in CountPerAct is fatal. With k = 2, act unit 1 owns units 2 and 3. With k = 0 the range
  // is empty and the answer is false, where ActUnitOf throws.
  const int k = CountPerAct(arch, conv_unit.type);
  return act_unit.index * k <= conv_unit.index && conv_unit.index < act_unit.index * k + k;
}

std::vector<Unit> AllUnits(const Arch& arch, const SchedulerConfig& config, Module module) {
  if (module == Module::CONVOLUTION) return LimitedUnits(arch, module, ConvLimits(config));
  if (module == Module::ACTIVATION) return LimitedUnits(arch, module, ActLimits(config));
  return EveryUnit(arch, module);
}

std::vector<Unit> AssignableToUnits(const Arch& arch, const SchedulerConfig& config,
                                    Module module) {
  // The units returned here have type LOAD_TILE, so a caller cannot take the type of the result to
  // be the module it asked for.
  if (module == Module::LOAD_WEIGHT && CountOf(arch, Module::LOAD_WEIGHT) == 0) {
    return EveryUnit(arch, Module::LOAD_TILE);
  }
  if (module == Module::DW_CONVOLUTION && CountOf(arch, Module::DW_CONVOLUTION) == 0) {
    // Going through AllUnits keeps the convolution limits in force for depthwise work, including
    // both of its errors about bad limits.
    return AllUnits(arch, config, Module::CONVOLUTION);
  }
  return AllUnits(arch, config, module);
}

bool IsConv(const InstructionVariant& instr) {
  return std::holds_alternative<instructions::Convolution>(instr) ||
         std::holds_alternative<instructions::DWConvolution>(instr) ||
         std::holds_alternative<instructions::MatMul>(instr);
}

bool IsConv(const instructions::CodeEmitter<InstructionVariant>& code, instructions::InstrId id) {
  return IsConv(code.instructions.at(id).first);
}

bool IsAct(const instructions::CodeEmitter<InstructionVariant>& code, instructions::InstrId id) {
  return instructions::IsAct(code.instructions.at(id).first);
}

}  // namespace nyra::compile::schedule
