// The member definitions of SimulatorFrame, included by the one file of each generation that
// instantiates its frame.
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "ip_translate/sim_check.h"
#include "ip_translate/simulator_frame.h"

namespace nyra::sim {

namespace frame_internal {

// The number of units of a kind the architecture has.
template <typename Mod>
int32_t UnitCount(const axo::Arch& arch, Mod mod) {
  switch (mod) {
    case Mod::Convolution:
      return arch.convolution_unit_count;
    case Mod::DepthwiseConv:
      return arch.depthwise_conv_unit_count;
    case Mod::Act:
      return arch.act_unit_count;
    case Mod::StoreTile:
      return arch.tile_store_unit_count;
    case Mod::LoadTile:
      return arch.tile_load_unit_count;
    case Mod::LoadWeight:
      return arch.weight_load_unit_count;
  }
  return 0;
}

template <typename Mod>
constexpr Mod kMods[] = {Mod::Convolution, Mod::DepthwiseConv, Mod::Act,
                         Mod::StoreTile,   Mod::LoadTile,      Mod::LoadWeight};

}  // namespace frame_internal

template <typename Derived, typename Ip>
SimulatorFrame<Derived, Ip>::SimulatorFrame(const axo::Arch& arch)
    : arch_(arch),
      reduction_groups_(arch.reduction_chain_length >= 2
                            ? arch.convolution_unit_count / arch.reduction_chain_length
                            : 0),
      unit_names_{{Mod::Convolution, "conv"},
                  {Mod::DepthwiseConv, "depthwise_conv"},
                  {Mod::Act, "act"},
                  {Mod::StoreTile, "tilestoredma"},
                  {Mod::LoadTile, "tileloaddma"},
                  {Mod::LoadWeight, "weightloaddma"}},
      chain_(static_cast<size_t>(std::max(arch.convolution_unit_count, 0))) {}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::BuildPorts(int64_t acc_region) {
  using Mem = typename Ip::Mem;
  const int64_t banks_per_region = acc_region / arch_.acc_mem_bank_size;
  const int64_t paired_units = arch_.convolution_unit_count / arch_.act_unit_count +
                               arch_.depthwise_conv_unit_count / arch_.act_unit_count;
  for (int64_t k = 0; k < arch_.act_unit_count; ++k) {
    for (int64_t b = 0; b < 2 * paired_units; ++b) {
      ports_left_[{Mem::AccMem, static_cast<uint32_t>(k * banks_per_region + b)}] = 1;
    }
  }
  const uint32_t ports = arch_.memory_porting == axo::Arch::OnePort ? 1 : 2;
  for (int32_t b = 0; b < arch_.data_mem_banks; ++b) {
    ports_left_[{Mem::DataMem, static_cast<uint32_t>(b)}] = ports;
  }
  for (int32_t b = 0; b < arch_.weight_mem_banks; ++b) {
    ports_left_[{Mem::WeightMem, static_cast<uint32_t>(b)}] = ports;
  }
  port_count_ = ports_left_;
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::ResizeDataBuffer(int bytes) {
  data_buffer_.resize(static_cast<size_t>(bytes));
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::ResizeWeightBuffer(int bytes) {
  weight_buffer_.resize(static_cast<size_t>(bytes));
}

template <typename Derived, typename Ip>
uint8_t* SimulatorFrame<Derived, Ip>::DataBufferPtr() {
  return data_buffer_.data();
}

template <typename Derived, typename Ip>
uint8_t* SimulatorFrame<Derived, Ip>::WeightBufferPtr() {
  return weight_buffer_.data();
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::SetInstructions(
    const compile::Unit& unit, const std::vector<std::vector<uint8_t>>& records) {
  const Unit ip_unit = Ip::Translate(unit);
  auto queue = KeptPrograms<Unit, Instruction>::Decoded(records, Ip::Decode);
  Module& module = modules_[ip_unit];
  module_order_stale_ = true;
  module.queue = ProgramQueue<Instruction>(std::move(queue));
  module.head.valid = false;
}

template <typename Derived, typename Ip>
int SimulatorFrame<Derived, Ip>::KeepProgram(const UnitRecords& records) {
  return programs_.Keep(records, Ip::Translate, Ip::Decode);
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::LoadProgram(int program) {
  programs_.Load(program, [this](const Unit& ip_unit, ProgramQueue<Instruction> queue) {
    Module& module = modules_[ip_unit];
    module_order_stale_ = true;
    module.queue = std::move(queue);
    module.head.valid = false;
  });
}

template <typename Derived, typename Ip>
bool SimulatorFrame<Derived, Ip>::Restart() {
  if (!queue_.empty()) return false;
  for (Lanes8* lanes : {&data_mem_, &weight_mem_}) {
    for (auto& lane : *lanes) std::fill(lane.begin(), lane.end(), uint8_t{0});
  }
  derived().RestartModel();
  act_states_.clear();
  for (int32_t k = 0; k < arch_.act_unit_count; ++k) act_states_.emplace_back(arch_);
  ports_left_ = port_count_;
  trace_dir_.clear();
  trace_transactions_ = false;
  active_unit_ = Unit{};
  active_id_ = -1;
  modules_.clear();
  module_order_.clear();
  module_order_stale_ = true;
  sema_.clear();
  queue_ = EventQueue();
  std::fill(chain_.begin(), chain_.end(), 0);
  return true;
}

template <typename Derived, typename Ip>
int SimulatorFrame<Derived, Ip>::GetElapsedLatency() {
  return Now();
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::SetTraceTransactions(const std::filesystem::path& dir,
                                                       const UnitRecords& records) {
  std::set<Unit> busy;
  for (const auto& [unit, list] : records) {
    const Unit ip_unit = Ip::Translate(unit);
    for (const std::vector<uint8_t>& record : list) {
      Ip::Decode(record);
      busy.insert(ip_unit);
    }
  }
  trace_dir_ = dir;
  trace_transactions_ = true;
  for (Mod mod : frame_internal::kMods<Mod>) {
    for (int32_t i = 0; i < frame_internal::UnitCount(arch_, mod); ++i) {
      const std::filesystem::path unit_dir = trace_dir_ / (unit_names_.at(mod) + std::to_string(i));
      std::filesystem::create_directories(unit_dir);
      if (busy.count(Unit{mod, static_cast<uint32_t>(i)}) == 0) {
        std::ofstream(unit_dir / "blank");
      }
      for (int32_t lane = 0; lane < arch_.channels; ++lane) {
        std::ofstream(unit_dir / ("ch" + std::to_string(lane) + ".hex"));
      }
    }
  }
}

// --- the event loop ---

template <typename Derived, typename Ip>
bool SimulatorFrame<Derived, Ip>::DoIt(int run) {
  const auto where = [this] { return Streamed("instruction ", active_id_, " of ", active_unit_); };
  return ReportingRunErrors(
      run,
      [&] {
        queue_.Serve([&] { StartReadyInstructions(run); });
        if (LockedUp(modules_)) {
          derived().DumpLockedState();
          return false;
        }
        CheckSemaphoresSettled(sema_, [](int32_t count) { return count; });
        return true;
      },
      where);
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::StartReadyInstructions(int run) {
  using Chain = typename Ip::ChainPosition;
  // Chain candidates: the position of every ready chained head, by convolution unit index.
  std::fill(chain_.begin(), chain_.end(), 0);
  uint32_t candidates = 0;
  for (const auto& [unit, module_of] : ModuleOrder()) {
    const Module& module = *module_of;
    if (module.running || module.queue.empty()) continue;
    if (!Ready(unit, module, ReadyFilter::Chained)) continue;
    chain_.at(unit.index) =
        std::get<typename Ip::Convolution>(module.queue.front().instruction).chain_position;
    ++candidates;
  }
  // A run is a first member, any middles and a last on consecutive units of one group of
  // reduction_chain_length units; the last group ends at the last convolution unit. A chain
  // length below 2 forms none, so chained heads stay queued until the lock-up dump reports them.
  const uint32_t conv_units = static_cast<uint32_t>(chain_.size());
  const int64_t length = arch_.reduction_chain_length;
  if (candidates >= 2 && length >= 2) {
    const auto group_length = static_cast<uint32_t>(length);
    uint32_t i = 0;
    while (i < conv_units) {
      if (chain_[i] != Chain::ChainFirst) {
        ++i;
        continue;
      }
      const uint32_t end = std::min((i / group_length + 1) * group_length, conv_units);
      uint32_t j = i + 1;
      while (j != end && chain_[j] == Chain::ChainMiddle) ++j;
      if (j == end || chain_[j] != Chain::ChainLast) {
        i = j;
        continue;
      }
      if (!RunReady(i, j)) {
        i = j + 1;
        continue;
      }
      StartReductionRun(i, j);
      // The run took semaphores and ports: later candidates may no longer be ready.
      uint32_t still_ready = 0;
      for (uint32_t k = j + 1; k < conv_units; ++k) {
        if (chain_[k] == 0) continue;
        const Unit unit{Mod::Convolution, k};
        const size_t known = modules_.size();
        const Module& module = modules_[unit];
        if (modules_.size() != known) module_order_stale_ = true;
        if (module.running || module.queue.empty() || !Ready(unit, module, ReadyFilter::Chained)) {
          chain_[k] = 0;
        } else {
          ++still_ready;
        }
      }
      if (still_ready < 2) break;
      i = j + 1;
    }
  }
  // Single starts in unit order: a start changes semaphores and ports, so when two units
  // compete for the last of either, the unit that sorts first wins.
  for (const auto& [unit, module] : ModuleOrder()) {
    if (module->running || module->queue.empty()) continue;
    if (Ready(unit, *module, ReadyFilter::NotChained)) StartInstruction(unit, *module, run);
  }
}

template <typename Derived, typename Ip>
const std::vector<std::pair<typename Ip::Unit, typename SimulatorFrame<Derived, Ip>::Module*>>&
SimulatorFrame<Derived, Ip>::ModuleOrder() {
  if (module_order_stale_) {
    module_order_.clear();
    for (auto& [unit, module] : modules_) module_order_.emplace_back(unit, &module);
    module_order_stale_ = false;
  }
  return module_order_;
}

template <typename Derived, typename Ip>
bool SimulatorFrame<Derived, Ip>::Ready(const Unit& unit, const Module& module,
                                        ReadyFilter filter) {
  using Chain = typename Ip::ChainPosition;
  const Instruction& head = module.queue.front();
  active_unit_ = unit;
  active_id_ = head.location.instr_id;
  if (filter != ReadyFilter::Any) {
    const auto* conv = std::get_if<typename Ip::Convolution>(&head.instruction);
    const bool chained = conv != nullptr && conv->chain_position != Chain::NotChained;
    if (chained != (filter == ReadyFilter::Chained)) return false;
  }
  typename Module::HeadLookups& found = module.head;
  if (!found.valid) {
    found.waits.clear();
    found.counts.clear();
    for (const auto& [sema, on] : Ip::Decs(head)) {
      if (on) found.waits.push_back(&sema);
    }
    Ip::Banks(arch_, head, found.banks);
    found.banks_reached = 0;
    found.claims.clear();
    found.failed = false;
    found.valid = true;
  }
  // Counts and ports have only fallen since the head failed: it fails again, at lookups already
  // made.
  if (found.failed && found.failed_at == releases_) return false;
  const auto fail = [&] {
    found.failed = true;
    found.failed_at = releases_;
    return false;
  };
  // Each lookup is made when a test first reaches it, as when every test made them all: a
  // semaphore enters the table then. Claims are found once every wait is met; a lazy test
  // stops at the first bank without its ports, so that an unknown bank throws only once the
  // banks before it have theirs, an eager one claims every bank before testing any.
  for (size_t n = 0; n < found.waits.size(); ++n) {
    if (n == found.counts.size()) found.counts.push_back(&sema_[*found.waits[n]]);
    if (*found.counts[n] <= 0) return fail();
  }
  for (const auto& [left, taken] : found.claims) {
    if (*left < taken) return fail();
  }
  const BankList& banks = found.banks;
  const size_t tested = found.claims.size();
  while (found.banks_reached < banks.size()) {
    const size_t b = found.banks_reached;
    const BankKey& bank = banks[b];
    ++found.banks_reached;
    const auto first = banks.begin() + static_cast<std::ptrdiff_t>(b);
    if (std::find(banks.begin(), first, bank) != first) continue;
    // A bank named by two addresses takes two ports, but never more than it has.
    const auto listed = static_cast<uint32_t>(std::count(first, banks.end(), bank));
    uint32_t* left;
    uint32_t taken;
    if constexpr (Ip::kLazyBankTest) {
      left = &ports_left_.at(bank);
      taken = std::min(listed, port_count_.at(bank));
    } else {
      taken = std::min(listed, port_count_.at(bank));
      left = &ports_left_.at(bank);
    }
    found.claims.emplace_back(left, taken);
    if (Ip::kLazyBankTest && *left < taken) return fail();
  }
  for (size_t n = tested; n < found.claims.size(); ++n) {
    if (*found.claims[n].first < found.claims[n].second) return fail();
  }
  return true;
}

template <typename Derived, typename Ip>
std::pair<int32_t, int32_t> SimulatorFrame<Derived, Ip>::EventTimes(
    int latency, int release_delay, const Instruction& instr) const {
  const int64_t completion = int64_t{Now()} + latency;
  const int64_t release = completion + release_delay;
  // Records come from artifact bytes: a latency that wraps below 0 or a time past the 32-bit
  // clock is refused before the start changes anything.
  if (latency < 0 || (Ip::kRefuseNegativeReleaseDelay && release_delay < 0) ||
      release > std::numeric_limits<int32_t>::max()) {
    std::ostringstream message;
    message << "The simulated time passes 2^31 - 1 cycles: a start at cycle " << Now()
            << " with latency " << static_cast<uint32_t>(latency) << " and release delay "
            << release_delay << " of ";
    std::visit([&](const auto& i) { message << i; }, instr.instruction);
    throw std::overflow_error(message.str());
  }
  return {static_cast<int32_t>(completion), static_cast<int32_t>(release)};
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::StartInstruction(const Unit& unit, Module& module, int run) {
  if constexpr (Ip::kCountStartFirst) ++module.started;
  const int32_t now = Now();
  const Instruction& head = module.queue.front();
  const auto [completion, release] =
      EventTimes(derived().Latency(head), derived().ReleaseDelay(head), head);

  active_unit_ = unit;
  active_id_ = head.location.instr_id;
  derived().TraceStart(unit, head, now, run);
  if constexpr (!Ip::kCountStartFirst) ++module.started;

  // The head passed Ready just now: its lookups name every semaphore it waits on and every
  // claim it makes.
  const typename Module::HeadLookups& found = module.head;
  CHECK(found.valid && found.counts.size() == found.waits.size() &&
        found.banks_reached == found.banks.size());
  for (int32_t* count : found.counts) {
    SimCheck(*count > 0, "sema_.at(sema) > 0");
    --*count;
  }
  InFlight& flight = Occupy();
  for (const auto& [left, ports] : found.claims) {
    for (uint32_t n = 0; n < ports; ++n) {
      SimCheck(*left > 0, "ports_left_.at(bank) > 0");
      --*left;
    }
    flight.claims.emplace_back(left, ports);
  }
  module.running = true;
  flight.unit = unit;
  flight.module = &module;
  flight.is_run = false;
  flight.run.instructions.push_back(&head);
  flight.programs.push_back(module.queue.program());
  module.queue.pop_front();
  module.head.valid = false;
  flight_.Schedule(queue_, flight, completion, release);
}

template <typename Derived, typename Ip>
typename SimulatorFrame<Derived, Ip>::InFlight& SimulatorFrame<Derived, Ip>::Occupy() {
  // A reused slot keeps the capacity of its lists.
  InFlight& flight = flight_.Occupy();
  flight.run.instructions.clear();
  flight.claims.clear();
  flight.programs.clear();
  return flight;
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::Complete(InFlight& flight) {
  if (!flight.is_run) {
    active_unit_ = flight.unit;
    active_id_ = flight.run.instructions.front()->location.instr_id;
    flight.module->running = false;
    derived().Apply(flight.unit, *flight.run.instructions.front());
    return;
  }
  if constexpr (Ip::kNameRunOnCompletion) {
    active_unit_ = flight.unit;
    active_id_ = flight.run.instructions.front()->location.instr_id;
  }
  derived().Execute(flight.run);
  for (uint32_t id = flight.run.first; id <= flight.run.last; ++id) {
    modules_.at(Unit{Mod::Convolution, id}).running = false;
  }
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::Release(InFlight& flight) {
  ++releases_;
  for (const Instruction* instr : flight.run.instructions) {
    for (const auto& [sema, on] : Ip::Incs(*instr)) {
      if (on) ++sema_[sema];
    }
  }
  for (const auto& [left, ports] : flight.claims) *left += ports;
  flight.programs.clear();
}

template <typename Derived, typename Ip>
template <typename Heads>
void SimulatorFrame<Derived, Ip>::WriteLockedState(std::ostream& os, const Heads& heads) const {
  const std::ios_base::fmtflags flags = os.flags();
  const auto semaphores = [this](std::ostream& out) {
    for (const auto& [sema, count] : sema_) out << sema << " = " << count << "\n";
  };
  const auto ports = [this](std::ostream& out) {
    for (const auto& [bank, left] : ports_left_) {
      out << std::get<0>(bank) << ":" << std::get<1>(bank) << " = " << left << "\n";
    }
  };
  WriteLockUpReport(os, heads, semaphores, ports);
  os.flags(flags);
}

// --- reduction runs ---

template <typename Derived, typename Ip>
bool SimulatorFrame<Derived, Ip>::RunReady(uint32_t first, uint32_t last) {
  // Semaphores that several members wait on need that many counts; banks that several use
  // give one port to the whole run.
  std::vector<std::pair<Sema, int32_t>> waits;
  BankList claims;
  for (uint32_t id = first; id <= last; ++id) {
    const Instruction& head = modules_.at(Unit{Mod::Convolution, id}).queue.front();
    for (const auto& [sema, on] : Ip::Decs(head)) {
      if (!on) continue;
      const Sema& wanted = sema;
      auto it = std::find_if(waits.begin(), waits.end(),
                             [&wanted](const auto& w) { return w.first == wanted; });
      if (it == waits.end()) {
        waits.emplace_back(sema, 1);
      } else {
        ++it->second;
      }
    }
    Ip::Banks(arch_, head, banks_);
    for (const BankKey& bank : banks_) {
      if (std::find(claims.begin(), claims.end(), bank) == claims.end()) claims.push_back(bank);
    }
  }
  for (const auto& [sema, needed] : waits) {
    if (sema_[sema] < needed) return false;
  }
  for (const BankKey& bank : claims) {
    if (ports_left_.at(bank) == 0) return false;
  }
  return true;
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::StartReductionRun(uint32_t first, uint32_t last) {
  using Mode = typename Ip::ReductMode;
  CHECK(reduction_groups_);
  const int32_t now = Now();
  // The run lasts as long as its first Convolution, whatever its length.
  const Instruction& lead = modules_.at(Unit{Mod::Convolution, first}).queue.front();
  const auto [completion, release] =
      EventTimes(derived().Latency(lead), derived().ReleaseDelay(lead), lead);

  InFlight& flight = Occupy();
  flight.unit = Unit{Mod::Convolution, first};
  flight.is_run = true;
  flight.run.first = first;
  flight.run.last = last;
  std::vector<uint32_t> input_addrs;
  std::vector<uint32_t> weight_addrs;
  uint32_t reduct_mode = 0;
  for (uint32_t id = first; id <= last; ++id) {
    const Unit unit{Mod::Convolution, id};
    Module& module = modules_[unit];
    SimCheck(!(module.running || module.queue.empty()), Ip::kRunMemberIdle);
    const Instruction& head = module.queue.front();
    active_unit_ = unit;
    active_id_ = head.location.instr_id;
    derived().TraceStart(unit, head, now, 0);
    flight.run.instructions.push_back(&head);
    flight.programs.push_back(module.queue.program());
    module.queue.pop_front();
    module.head.valid = false;
    ++module.started;
    module.running = true;

    const auto& instr = std::get<typename Ip::Convolution>(head.instruction);
    if (id == first) {
      reduct_mode = instr.reduct_mode;
    } else {
      SimCheck(instr.reduct_mode == reduct_mode, "instr.reduct_mode == reduct_mode");
    }
    switch (reduct_mode) {
      case Mode::SharedData:
      case Mode::SharedWeight:
        SimCheck(instr.reduct_sync_fix == last - id, "instr.reduct_sync_fix == last - id");
        break;
      case Mode::WideInput:
        SimCheck(instr.reduct_sync_fix == 0, "instr.reduct_sync_fix == 0");
        break;
      case Mode::WideKernel:
        SimCheck(instr.reduct_sync_fix == last - first, "instr.reduct_sync_fix == last - first",
                 std::to_string(instr.reduct_sync_fix));
        break;
      default:
        FailCheck("0", "Unhandled reduction mode");
    }
    const uint32_t input_key = instr.input_addr + instr.input_width;
    if (std::find(input_addrs.begin(), input_addrs.end(), input_key) == input_addrs.end()) {
      input_addrs.push_back(input_key);
    }
    if (std::find(weight_addrs.begin(), weight_addrs.end(), instr.weight_addr) ==
        weight_addrs.end()) {
      weight_addrs.push_back(instr.weight_addr);
    }
    for (const auto& [sema, on] : instr.decs) {
      if (!on) continue;
      SimCheck(sema_.at(sema) > 0, "sema_.at(sema) > 0");
      --sema_.at(sema);
    }
    // A bank several members share is claimed once for the whole run.
    Ip::Banks(arch_, head, banks_);
    for (const BankKey& bank : banks_) {
      uint32_t* left = &ports_left_.at(bank);
      const auto charged = [&](const HeldPorts& c) { return c.first == left; };
      if (std::any_of(flight.claims.begin(), flight.claims.end(), charged)) continue;
      if (*left == 0) {
        FailCheck("ports_left_.at(bank)", Streamed("No ports left for ", std::get<0>(bank), ':',
                                                   std::get<1>(bank), " for ", instr));
      }
      --*left;
      flight.claims.emplace_back(left, 1);
    }
  }
  flight_.Schedule(queue_, flight, completion, release);

  const size_t run_len = last + 1 - first;
  switch (reduct_mode) {
    case Mode::SharedData:
      SimCheck(weight_addrs.size() == run_len && input_addrs.size() == 1, Ip::kRunInputsSharedData);
      break;
    case Mode::SharedWeight:
      SimCheck(input_addrs.size() == run_len && weight_addrs.size() == 1,
               Ip::kRunInputsSharedWeight);
      break;
    case Mode::WideInput:
      SimCheck(input_addrs.size() == run_len && weight_addrs.size() == run_len,
               Ip::kRunInputsWideInput);
      break;
    case Mode::WideKernel:
      SimCheck(input_addrs.size() == 1 && weight_addrs.size() == run_len, Ip::kRunInputsWideKernel);
      break;
  }
}

}  // namespace nyra::sim
