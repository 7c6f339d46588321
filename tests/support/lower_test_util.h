// Fixture of the lowering tests: a virtual program with a unit per instruction, lowered in one
// call, and the lowered program as a plain vector.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/arch.h"
#include "virtual/code.h"
#include "virtual/code/pass_lower.h"
#include "virtual/instruction_queries.h"

namespace nyra::compile::lower_test {

using namespace instructions;

// Subgraph 3's ids: the high half shows through every printed id.
inline constexpr int64_t kBase = int64_t{3} << 32;
inline constexpr Unit kAct0{Module::ACTIVATION, 0};
inline constexpr Unit kAct1{Module::ACTIVATION, 1};

inline Arch TestArch() {
  Arch arch = Arch::FromString("arch: \"AXOM180R0003\"").value();
  arch.channels = 32;
  return arch;
}

inline debug::Location Loc(const std::string& tensor, ir::DataType type = ir::DataType::Int8) {
  debug::Location loc;
  loc.tensor.id = tensor;
  loc.tensor.type = type;
  loc.b = 1;
  loc.pane = 2;
  loc.off_y = 3;
  loc.off_x = 4;
  return loc;
}

template <typename T>
std::string Text(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

template <typename T>
std::size_t KindOf() {
  return LoweredInstructionVariant(std::in_place_type<T>).index();
}

struct Lowered {
  std::vector<InstrId> order;
  std::vector<LoweredInstructionVariant> program;
  LoweredUnits units;
  CodeEmitter<LoweredInstructionVariant> code;

  template <typename T>
  const T& At(std::size_t k) const {
    return std::get<T>(program.at(k));
  }
  std::vector<std::size_t> Kinds() const {
    std::vector<std::size_t> kinds;
    for (const LoweredInstructionVariant& i : program) kinds.push_back(i.index());
    return kinds;
  }
};

struct VirtualProgram {
  CodeEmitter<InstructionVariant> code{kBase};
  LoweredUnits units;
  std::map<buffer::SBuf, int> spills;
  Arch arch = TestArch();

  // Appends `instr` under a new id on `unit`; returns the id.
  template <typename T>
  InstrId Add(T instr, Unit unit = kAct1) {
    instr.id = code.id_gen->NewInstrId();
    code.insertAt(instr, code.program_order.end());
    units[instr.id] = unit;
    return instr.id;
  }

  Lowered Lower() {
    auto [lowered_units, lowered] = PassLower(code, spills, units, arch);
    Lowered out{{}, {}, std::move(lowered_units), lowered};
    for (InstrId id : lowered.program_order) {
      out.order.push_back(id);
      out.program.push_back(lowered.instructions.at(id).first);
    }
    return out;
  }
};

}  // namespace nyra::compile::lower_test
