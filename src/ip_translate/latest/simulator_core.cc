// The generic IP's simulator: construction of its memories and ports, the instruction trace,
// and the lock-up report, on the engine it shares with the first generation (simulator_frame.h),
// which also plays the reduction runs. The effects of the instructions are in functional_model.cc,
// the plug-in's simulator factory in plugin_factories.cc.
#include "ip_translate/latest/simulator_core.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <variant>

#include "ip_translate/latest/unit_translation.h"
#include "ip_translate/power_up_noise.h"
#include "ip_translate/sim_check.h"
#include "ip_translate/simulator_frame_impl.h"

namespace nyra::sim {
// Gives the shared engine what is particular to the generic IP: decoding, unit translation, timing
// rules, memory set-up and reports. A run goes through SimulatorFrame::DoIt, with sums held back
// meanwhile and settled on exit. Starts are only noted as they happen and reach the tracer at a
// dump. Pending sums, kept tiles and the start list are state that run, restart and dump must
// leave consistent.
inline namespace latest {
namespace {

size_t Size(int32_t value) { return static_cast<size_t>(value); }

}  // namespace

axo::Unit EngineTypes::Translate(const compile::Unit& unit) { return compile::TranslateUnit(unit); }

SimInstruction EngineTypes::Decode(const std::vector<uint8_t>& record) {
  return DecodeSerDes(record);
}

void EngineTypes::Banks(const axo::Arch& arch, const axo::LatestIpInstruction& instr,
                        BankList& banks) {
  sim::Banks(arch, instr, banks);
}

// Both dimensions get tables of the same length, so one bound serves either: tile limits of 64 by
// 48 give 64 entries in the column tables and in the row tables.
ActState::ActState(const axo::Arch& arch)
    : bias(Size(arch.channels)),
      activation_max(Size(arch.channels)),
      activation_offset(Size(arch.channels)),
      table_size(std::max(arch.max_tile_height, arch.max_tile_width)) {
  for (int s = 0; s < kSlots; ++s) {
    multiplier[s].resize(Size(arch.channels));
    shift[s].resize(Size(arch.channels));
  }
  for (int d = 0; d < kDimensions; ++d) {
    scale_source[d].resize(Size(table_size));
    scale_weight[d].resize(Size(table_size));
    scale_shift[d].resize(Size(table_size));
  }
}

Simulator::Simulator(const axo::Arch& arch, const std::map<std::string, void*>& named_buffers,
                     const std::map<std::string, ir::Shape>& named_shapes)
    : SimulatorFrame(arch, named_buffers, named_shapes) {
  BuildMemories("words", [](int64_t count) { return static_cast<size_t>(count); });
  // Accumulators hold whatever the hardware left there: programs write before they read.
  FillWithProcessNoise(acc_mem_);
  // The copy has to follow the fill, as RestartModel restores exactly these words.
  power_up_ = acc_mem_;
}

Simulator::~Simulator() = default;

bool Simulator::DoIt(int run) {
  // The pending sums are added however the run ends.
  struct Settle {
    // The destructor runs on return and on unwinding alike. Sums are settled before the flag
    // drops, so none is left waiting once the run is over.
    Simulator& s;
    ~Settle() {
      s.SettleSums();
      s.ForgetTiles();
      s.defer_sums_ = false;
    }
  } settle{*this};
  ForgetTiles();
  defer_sums_ = true;
  return SimulatorFrame::DoIt(run);
}

void Simulator::RestartModel() {
  // Settling comes before the copy: a sum still pending would otherwise be added later on top of
  // the restored power-up words.
  SettleSums();
  ForgetTiles();
  for (size_t lane = 0; lane < acc_mem_.size(); ++lane) {
    std::copy(power_up_[lane].begin(), power_up_[lane].end(), acc_mem_[lane].begin());
  }
  tracer_ = decltype(tracer_)("sim");
  // Starts noted before the restart would otherwise show up in the next dump, on the new tracer's
  // timeline.
  traced_starts_.clear();
}

void Simulator::DumpInstructionTrace(const std::filesystem::path& path) {
  for (const TracedStart& start : traced_starts_) {
    // A start at 100 with latency 20 is recorded with end 120, and 121 as the time after it.
    const int end = start.now + start.latency;
    tracer_.Record(start.unit.type, start.unit, compile::instructions::InstrId(start.instr_id),
                   start.now, end, end + 1, start.run, 0);
  }
  traced_starts_.clear();
  tracer_.Dump(path, Now());
  tracer_.Reset();
}

void Simulator::TraceStart(const axo::Unit& unit, int64_t instr_id, int latency, int32_t now,
                           int run) {
  traced_starts_.push_back({unit, instr_id, now, latency, run});
}

void Simulator::DumpLockedState() {
  const auto heads = [this](std::ostream& out) {
    for (const auto& [unit, module] : modules()) {
      // Head needs a queued record, so units with nothing left are passed over and do not appear
      // in the report.
      if (module.queue.empty()) continue;
      const SimRecordRef head = Head(module);
      WriteUnitColumn(out, unit);
      // A unit that is still running shows NOT READY whatever its head record needs, because Ready
      // is not asked then.
      const bool ready = !module.running && Ready(unit, module, ReadyFilter::Any);
      out << (ready ? "     READY " : " NOT READY ");
      // The position counts from one: with 4 started of 9, the head is shown as 5/9.
      out << " " << std::setw(3) << module.started + 1 << "/" << std::setw(3) << module.total << " "
          << compile::instructions::InstrId(head.location.instr_id) << " ";
      std::visit([&](const auto& i) { out << i; }, head.instruction);
      out << "\n  banks: ";
      const BankList banks = Banks(head.instruction);
      for (size_t n = 0; n < banks.size(); ++n) {
        if (n > 0) out << ", ";
        out << std::get<0>(banks[n]) << ":" << std::get<1>(banks[n]);
      }
      out << "\n";
    }
  };
  WriteLockedState(std::cerr, heads);
}

int Simulator::Latency(const axo::LatestIpInstruction& instr) const {
  // The sim:: prefix is needed here and in the next two methods: the bare name would find the
  // member, which hides the free function.
  return sim::Latency(arch_, dma_beats_per_pixel_, instr);
}

int Simulator::ReleaseDelay(const axo::LatestIpInstruction& instr) const {
  return sim::ReleaseDelay(arch_, instr);
}

BankList Simulator::Banks(const axo::LatestIpInstruction& instr) const {
  return sim::Banks(arch_, instr);
}

}  // namespace latest

// Stands outside the inline namespace because SimulatorFrame is a template of nyra::sim, and
// matches the extern declaration in the header.
template class SimulatorFrame<latest::Simulator, latest::EngineTypes>;

}  // namespace nyra::sim
