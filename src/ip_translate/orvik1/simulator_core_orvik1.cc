// The first-generation simulator: construction of its memories and ports and its lock-up
// report, on the engine it shares with the generic simulator (simulator_frame.h). The plug-in's
// simulator factory is in plugin_factories_orvik1.cc.
#include "ip_translate/orvik1/simulator_core_orvik1.h"

#include <glog/logging.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <variant>

#include "ip_translate/orvik1/unit_translation.h"
#include "ip_translate/sim_check.h"
#include "ip_translate/simulator_frame_impl.h"

namespace nyra::sim {
// Binds the shared engine to this generation. EngineTypes turns compiler units and record bytes
// into the IP's forms, and Simulator answers timing and bank questions by passing its own
// architecture to the pure functions of the latency model. When the engine locks up, the queue
// heads are printed with their readiness and banks.
inline namespace orvik1 {
namespace {

namespace o1 = axo::orvik1;

std::ostream& operator<<(std::ostream& os, const o1::Orvik1Instruction& instr) {
  std::visit([&](const auto& i) { os << i; }, instr);
  return os;
}

std::ostream& PrintBank(std::ostream& os, const BankKey& bank) {
  return os << std::get<0>(bank) << ":" << std::get<1>(bank);
}

}  // namespace

o1::Unit EngineTypes::Translate(const compile::Unit& unit) {
  return compile::orvik1::TranslateUnit(unit);
}

SimInstruction EngineTypes::Decode(const std::vector<uint8_t>& record) {
  return DecodeSerDes(record);
}

void EngineTypes::Banks(const axo::Arch& arch, const o1::Orvik1Instruction& instr,
                        BankList& banks) {
  // The qualifier picks the free function; a plain Banks would name this member and recurse
  // without end.
  sim::Banks(arch, instr, banks);
}

// The size callback clamps before the cast, since a count of -1 cast directly would become the
// largest size_t.
Simulator::Simulator(const axo::Arch& arch, const std::map<std::string, void*>& named_buffers,
                     const std::map<std::string, ir::Shape>& named_shapes)
    : SimulatorFrame(arch, named_buffers, named_shapes) {
  // Counts below 0 size nothing.
  BuildMemories("entries",
                [](int64_t count) { return static_cast<size_t>(std::max<int64_t>(count, 0)); });
}

Simulator::~Simulator() = default;

// Zeroes the accumulator words in place, so lane sizes stay; the other memories are not touched
// here.
void Simulator::RestartModel() {
  for (auto& lane : acc_mem_) std::fill(lane.begin(), lane.end(), 0);
}

void Simulator::DumpInstructionTrace(const std::filesystem::path&) {
  LOG(WARNING) << "Performance tracer is not supported on this simulator";
}

int Simulator::Latency(const o1::Orvik1Instruction& instr) const {
  return sim::Latency(arch_, dma_beats_per_pixel_, instr);
}

int Simulator::ReleaseDelay(const o1::Orvik1Instruction& instr) const {
  return sim::ReleaseDelay(arch_, instr);
}

BankList Simulator::Banks(const o1::Orvik1Instruction& instr) const {
  return sim::Banks(arch_, instr);
}

void Simulator::DumpLockedState() {
  const auto heads = [this](std::ostream& out) {
    for (const auto& [unit, module] : modules()) {
      if (module.queue.empty()) continue;
      const o1::Orvik1Instruction& head = module.queue.front();
      // Ready is asked only of idle units, as a running one cannot start its head.
      const bool ready = !module.running && Ready(unit, module, ReadyFilter::Any);
      WriteUnitColumn(out, unit);
      out << (ready ? "     READY " : " NOT READY ") << " " << std::setw(3) << module.started + 1
          << " " << head << "\n  banks: ";
      const BankList banks = Banks(head);
      // A bank named by two addresses of the head is printed twice, as Banks lists it.
      for (size_t b = 0; b < banks.size(); ++b) {
        if (b != 0) out << ", ";
        PrintBank(out, banks[b]);
      }
      out << "\n";
    }
  };
  WriteLockedState(std::cerr, heads);
}

}  // namespace orvik1

// Pairs with the header's extern template declaration; without this instantiation, sources that
// rely on that declaration would not link.
template class SimulatorFrame<orvik1::Simulator, orvik1::EngineTypes>;

}  // namespace nyra::sim
