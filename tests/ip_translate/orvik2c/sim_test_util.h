// Fixtures of the orvik2c simulator tests: the presets as records, semaphores between units,
// programs given to a simulator as the translator's simulator records, and a simulator that
// notes every completion.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "ip_translate/orvik2c/axo_simulator.h"
#include "ip_translate/orvik2c/serdes_instruction.h"
#include "ip_translate/orvik2c/sim_serdes.h"

namespace nyra::sim::testing {

inline axo::Arch MainPreset() { return axo::Arch::FromString("arch: AXOM180R0003").value(); }
inline axo::Arch ReshaperPreset() { return axo::Arch::FromString("arch: AXOM180R0003_R").value(); }

inline axo::Unit Ip(axo::Mod mod, uint32_t index) { return axo::Unit{mod, index}; }

// A semaphore about the data memory (bank 0) from one unit to another.
inline axo::Sema DataSema(axo::Unit from, axo::Unit to, bool war = false) {
  return axo::Sema{from, to, axo::Mem{axo::Mem::DataMem, 0}, war ? 1u : 0u};
}

// A LoadTile (StoreTile) of `depth` channels of an 8 x 8 tile at data address `addr`: 64
// cycles and 8 more until its release with 64 channels when depth is 16.
inline axo::LoadTile Load(uint32_t addr = 0, uint32_t depth = 16) {
  axo::LoadTile r;
  r.local_addr = {addr};
  r.tile_height = 8;
  r.tile_width = 8;
  r.tile_depth = depth;
  return r;
}
inline axo::StoreTile Store(uint32_t addr = 0, uint32_t depth = 16) {
  axo::StoreTile r;
  r.local_addr = addr;
  r.tile_height = 8;
  r.tile_width = 8;
  r.tile_depth = depth;
  return r;
}

// A program per IP unit, handed over as the translator writes it for the simulator.
template <typename S = axo::IpSerDesVariant>
class SimProgram {
 public:
  // Appends to the unit's list; the instruction gets the id 1.<n>, n counting from 1.
  template <typename T>
  SimProgram& Add(axo::Unit unit, T record) {
    compile::SerDesInstruction<S> entry{S(std::move(record)), debug::Location{}};
    entry.location.instr_id = (int64_t{1} << 32) | ++count_;
    lists_[unit].push_back(std::move(entry));
    return *this;
  }

  compile::TranslatorEncoder::SimRecords Records() const {
    return compile::SerializeSimRecords(lists_);
  }

  // SetInstructions for every unit of the program.
  void GiveTo(SimulatorCoreBase& simulator) const {
    for (const auto& [unit, records] : Records()) simulator.SetInstructions(unit, records);
  }

 private:
  std::map<axo::Unit, std::vector<compile::SerDesInstruction<S>>> lists_;
  int64_t count_ = 0;
};

// An AxoSimulator that notes, without allocating, the unit and time of every completion, and
// leaves the memories alone: it probes the engine's timing, not the functional model.
class ProbeSimulator : public AxoSimulator {
 public:
  explicit ProbeSimulator(const axo::Arch& arch = MainPreset()) : AxoSimulator(arch, {}, {}) {
    completions_.reserve(1 << 15);
  }

  void Execute_(axo::Unit unit, const MainIpInstruction&, const debug::Location&) override {
    completions_.emplace_back(unit, GetElapsedLatency());
  }

  const std::vector<std::pair<axo::Unit, int>>& completions() const { return completions_; }

 private:
  std::vector<std::pair<axo::Unit, int>> completions_;
};

}  // namespace nyra::sim::testing
