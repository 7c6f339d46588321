// The generic IP's simulator: construction of its memories and ports, the external buffers,
// the unit queues and the trace preparation, the event loop that plays the queues against
// semaphores, bank ports and latencies, and the reduction runs. The effects of the instructions
// are in functional_model.cc, the plug-in's simulator factory in plugin_factories.cc.
#include "ip_translate/latest/simulator_core.h"

#include <glog/logging.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "ip_translate/latest/unit_translation.h"
#include "ip_translate/power_up_noise.h"
#include "ip_translate/sim_check.h"

namespace nyra::sim {
inline namespace latest {
namespace {

size_t Size(int32_t value) { return static_cast<size_t>(value); }

// The number of units of a kind the architecture has.
int32_t UnitCount(const axo::Arch& arch, axo::Mod mod) {
  switch (mod) {
    case axo::Mod::Convolution:
      return arch.convolution_unit_count;
    case axo::Mod::DepthwiseConv:
      return arch.depthwise_conv_unit_count;
    case axo::Mod::Act:
      return arch.act_unit_count;
    case axo::Mod::StoreTile:
      return arch.tile_store_unit_count;
    case axo::Mod::LoadTile:
      return arch.tile_load_unit_count;
    case axo::Mod::LoadWeight:
      return arch.weight_load_unit_count;
  }
  return 0;
}

constexpr axo::Mod kMods[] = {axo::Mod::Convolution, axo::Mod::DepthwiseConv, axo::Mod::Act,
                              axo::Mod::StoreTile,   axo::Mod::LoadTile,      axo::Mod::LoadWeight};

// The semaphores an instruction waits on and those it signals.
const axo::SemaMap& Decs(const SimInstruction& instr) {
  return std::visit([](const auto& i) -> const axo::SemaMap& { return i.decs; }, instr.instruction);
}
const axo::SemaMap& Incs(const SimInstruction& instr) {
  return std::visit([](const auto& i) -> const axo::SemaMap& { return i.incs; }, instr.instruction);
}

// Differences of unsigned fields, read as signed.
bool in_range(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// Whether a member of a reduction run agrees with the run's last Convolution `z` in every field
// the run's mode shares. Outputs, chain positions and semaphores are never compared.
bool SharesReductFields(const axo::Convolution& conv, const axo::Convolution& z) {
  const bool common = conv.output_height == z.output_height &&
                      conv.output_width == z.output_width && conv.input_height == z.input_height &&
                      conv.input_stride == z.input_stride && conv.top_pad == z.top_pad &&
                      conv.kernel_height == z.kernel_height &&
                      conv.kernel_width == z.kernel_width && conv.x_stride == z.x_stride &&
                      conv.y_stride == z.y_stride && conv.zero_point == z.zero_point &&
                      conv.signed_input == z.signed_input && conv.is_small == z.is_small &&
                      conv.wait_for_idle == z.wait_for_idle && conv.reduct_mode == z.reduct_mode;
  const bool same_columns = conv.input_width == z.input_width && conv.left_pad == z.left_pad;
  switch (static_cast<axo::ReductMode>(z.reduct_mode)) {
    case axo::SharedData:
      return common && same_columns && conv.input_addr == z.input_addr &&
             conv.accumulate == z.accumulate;
    case axo::SharedWeight:
      return common && same_columns && conv.weight_addr == z.weight_addr &&
             conv.accumulate == z.accumulate;
    case axo::WideInput:
      return common && same_columns && conv.reduct_sync_fix == z.reduct_sync_fix;
    case axo::WideKernel:
      return common && conv.input_addr + conv.input_width == z.input_addr + z.input_width &&
             conv.reduct_sync_fix == z.reduct_sync_fix;
  }
  LOG(FATAL) << "Check failed: false unsupported ip::ReductMode";
}

}  // namespace

Simulator::ActState::ActState(const axo::Arch& arch)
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
    : arch_(arch),
      dma_beats_per_pixel_(arch.channels * arch.a_width / arch.axi_data_width),
      reduction_groups_(arch.reduction_chain_length > 1
                            ? arch.convolution_unit_count / arch.reduction_chain_length
                            : 0),
      unit_names_{{axo::Mod::Convolution, "conv"},
                  {axo::Mod::DepthwiseConv, "depthwise_conv"},
                  {axo::Mod::Act, "act"},
                  {axo::Mod::StoreTile, "tilestoredma"},
                  {axo::Mod::LoadTile, "tileloaddma"},
                  {axo::Mod::LoadWeight, "weightloaddma"}},
      named_buffers_(named_buffers),
      named_shapes_(named_shapes) {
  // The accumulator words of one act unit (acc_mem_size_per_act_unit) take L address bits
  // (act_acc_addr_bits); each act unit's region is 2^L words.
  // Negative unit counts in a full description make the size negative (64 address bits).
  if (arch_.act_acc_addr_bits > 30) {
    throw std::invalid_argument("The accumulator memory of one act unit, " +
                                std::to_string(arch_.acc_mem_size_per_act_unit) +
                                " words, is outside the simulator's range");
  }
  const int64_t region = int64_t{1} << arch_.act_acc_addr_bits;
  const size_t acc_words = static_cast<size_t>(arch_.act_unit_count * region);
  data_mem_.resize(Size(arch_.channels));
  weight_mem_.resize(Size(arch_.channels));
  acc_mem_.resize(Size(arch_.channels));
  for (size_t c = 0; c < Size(arch_.channels); ++c) {
    data_mem_[c].assign(Size(arch_.data_mem_banks) * Size(arch_.data_mem_bank_size), 0);
    weight_mem_[c].assign(Size(arch_.weight_mem_banks) * Size(arch_.weight_mem_bank_size), 0);
    acc_mem_[c].resize(acc_words);
  }
  // Accumulators hold whatever the hardware left there: programs write before they read.
  power_up_ = FillWithProcessNoise(acc_mem_);
  for (int32_t k = 0; k < arch_.act_unit_count; ++k) act_states_.emplace_back(arch_);

  // Each act unit serves its share of convolution and depthwise units, one pair of
  // single-ported accumulator banks per unit, from the start of its region.
  const int64_t banks_per_region = region / arch_.acc_mem_bank_size;
  const int64_t paired_units = arch_.convolution_unit_count / arch_.act_unit_count +
                               arch_.depthwise_conv_unit_count / arch_.act_unit_count;
  for (int64_t k = 0; k < arch_.act_unit_count; ++k) {
    for (int64_t b = 0; b < 2 * paired_units; ++b) {
      ports_left_[{axo::Mem::AccMem, static_cast<uint32_t>(k * banks_per_region + b)}] = 1;
    }
  }
  const uint32_t ports = arch_.memory_porting == axo::Arch::OnePort ? 1 : 2;
  for (int32_t b = 0; b < arch_.data_mem_banks; ++b) {
    ports_left_[{axo::Mem::DataMem, static_cast<uint32_t>(b)}] = ports;
  }
  for (int32_t b = 0; b < arch_.weight_mem_banks; ++b) {
    ports_left_[{axo::Mem::WeightMem, static_cast<uint32_t>(b)}] = ports;
  }
  port_count_ = ports_left_;
}

Simulator::~Simulator() = default;

void Simulator::ResizeDataBuffer(int bytes) { data_buffer_.resize(static_cast<size_t>(bytes)); }

void Simulator::ResizeWeightBuffer(int bytes) { weight_buffer_.resize(static_cast<size_t>(bytes)); }

uint8_t* Simulator::DataBufferPtr() { return data_buffer_.data(); }

uint8_t* Simulator::WeightBufferPtr() { return weight_buffer_.data(); }

void Simulator::SetInstructions(const compile::Unit& unit,
                                const std::vector<std::vector<uint8_t>>& records) {
  const axo::Unit ip_unit = compile::TranslateUnit(unit);
  auto queue = Programs::Decoded(records, DecodeSerDes);
  Module& module = modules_[ip_unit];
  module.queue = ProgramQueue<SimInstruction>(std::move(queue));
  module.head.valid = false;
}

int Simulator::KeepProgram(const UnitRecords& records) {
  return programs_.Keep(
      records, [](const compile::Unit& unit) { return compile::TranslateUnit(unit); },
      DecodeSerDes);
}

void Simulator::LoadProgram(int program) {
  programs_.Load(program, [this](const axo::Unit& ip_unit, ProgramQueue<SimInstruction> queue) {
    Module& module = modules_[ip_unit];
    module.queue = std::move(queue);
    module.head.valid = false;
  });
}

bool Simulator::Restart() {
  if (!queue_.empty()) return false;
  for (auto& lane : data_mem_) std::fill(lane.begin(), lane.end(), uint8_t{0});
  for (auto& lane : weight_mem_) std::fill(lane.begin(), lane.end(), uint8_t{0});
  PowerUpNoise noise = power_up_;
  noise.Fill(acc_mem_);
  act_states_.clear();
  for (int32_t k = 0; k < arch_.act_unit_count; ++k) act_states_.emplace_back(arch_);
  ports_left_ = port_count_;
  trace_dir_.clear();
  trace_transactions_ = false;
  active_unit_ = axo::Unit{};
  active_id_ = -1;
  modules_.clear();
  sema_.clear();
  queue_ = EventQueue();
  tracer_ = decltype(tracer_)("sim");
  return true;
}

void Simulator::DumpInstructionTrace(const std::filesystem::path& path) {
  tracer_.Dump(path, Now());
  tracer_.Reset();
}

int Simulator::GetElapsedLatency() { return Now(); }

void Simulator::SetTraceTransactions(const std::filesystem::path& dir, const UnitRecords& records) {
  std::set<axo::Unit> busy;
  for (const auto& [unit, list] : records) {
    const axo::Unit ip_unit = compile::TranslateUnit(unit);
    for (const std::vector<uint8_t>& record : list) {
      DecodeSerDes(record);
      busy.insert(ip_unit);
    }
  }
  trace_dir_ = dir;
  trace_transactions_ = true;
  for (axo::Mod mod : kMods) {
    for (int32_t i = 0; i < UnitCount(arch_, mod); ++i) {
      const std::filesystem::path unit_dir = trace_dir_ / (unit_names_.at(mod) + std::to_string(i));
      std::filesystem::create_directories(unit_dir);
      if (busy.count(axo::Unit{mod, static_cast<uint32_t>(i)}) == 0) {
        std::ofstream(unit_dir / "blank");
      }
      for (int32_t lane = 0; lane < arch_.channels; ++lane) {
        std::ofstream(unit_dir / ("ch" + std::to_string(lane) + ".hex"));
      }
    }
  }
}

// --- the event loop ---

bool Simulator::DoIt(int run) {
  const auto where = [this] { return Streamed("instruction ", active_id_, " of ", active_unit_); };
  return ReportingRunErrors(
      run,
      [&] {
        queue_.Serve([&] { StartReadyInstructions(run); });
        if (LockedUp(modules_)) {
          DumpLockedState();
          return false;
        }
        CheckSemaphoresSettled(sema_, [](int32_t count) { return count; });
        return true;
      },
      where);
}

void Simulator::StartReadyInstructions(int run) {
  const uint32_t conv_units = static_cast<uint32_t>(std::max(arch_.convolution_unit_count, 0));
  // Chain candidates: the position of every ready chained head, by convolution unit index.
  chain_candidates_.assign(conv_units, 0);
  uint32_t candidates = 0;
  for (auto& [unit, module] : modules_) {
    if (module.running || module.queue.empty()) continue;
    if (!Ready(unit, module, ReadyFilter::Chained)) continue;
    chain_candidates_.at(unit.index) =
        std::get<axo::Convolution>(module.queue.front().instruction).chain_position;
    ++candidates;
  }
  // A chain needs at least two units; a chain length below 2 forms none, so chained heads stay
  // queued until the lock-up dump reports them.
  const int64_t length = arch_.reduction_chain_length;
  if (candidates >= 2 && conv_units != 0 && length >= 2) {
    const auto group_length = static_cast<uint32_t>(length);
    uint32_t i = 0;
    while (i < conv_units) {
      if (chain_candidates_[i] != axo::ChainFirst) {
        ++i;
        continue;
      }
      const uint32_t end = std::min((i / group_length + 1) * group_length, conv_units);
      uint32_t j = i + 1;
      while (j != end && chain_candidates_[j] == axo::ChainMiddle) ++j;
      if (j == end || chain_candidates_[j] != axo::ChainLast) {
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
        if (chain_candidates_[k] == 0) continue;
        const axo::Unit unit{axo::Mod::Convolution, k};
        const Module& module = modules_[unit];
        if (module.running || module.queue.empty() || !Ready(unit, module, ReadyFilter::Chained)) {
          chain_candidates_[k] = 0;
        } else {
          ++still_ready;
        }
      }
      if (still_ready <= 1) break;
      i = j + 1;
    }
  }
  // Single starts in unit order: a start changes semaphores and ports, so when two units
  // compete for the last of either, the unit that sorts first wins.
  for (auto& [unit, module] : modules_) {
    if (module.running || module.queue.empty()) continue;
    if (Ready(unit, module, ReadyFilter::NotChained)) StartInstruction(unit, module, run);
  }
}

bool Simulator::Ready(const axo::Unit& unit, const Module& module, ReadyFilter filter) {
  const SimInstruction& head = module.queue.front();
  active_unit_ = unit;
  active_id_ = head.location.instr_id;
  if (filter != ReadyFilter::Any) {
    const auto* conv = std::get_if<axo::Convolution>(&head.instruction);
    const bool chained = conv != nullptr && conv->chain_position != axo::NotChained;
    if (chained != (filter == ReadyFilter::Chained)) return false;
  }
  Module::HeadLookups& found = module.head;
  if (!found.valid) {
    found.waits.clear();
    found.counts.clear();
    found.claims_found = false;
    for (const auto& [sema, on] : Decs(head)) {
      if (on) found.waits.push_back(&sema);
    }
    found.valid = true;
  }
  // Each lookup is made when a test first reaches it, as when every test made them all: a
  // semaphore enters the table then, and the claims are found once every wait is met.
  for (size_t n = 0; n < found.waits.size(); ++n) {
    if (n == found.counts.size()) found.counts.push_back(&sema_[*found.waits[n]]);
    if (*found.counts[n] == 0) return false;
  }
  if (!found.claims_found) {
    ClaimsOf(head, claims_);
    found.claims.clear();
    for (const auto& [bank, ports] : claims_)
      found.claims.emplace_back(&ports_left_.at(bank), ports);
    found.claims_found = true;
  }
  for (const auto& [left, ports] : found.claims) {
    if (*left < ports) return false;
  }
  return true;
}

void Simulator::ClaimsOf(const SimInstruction& instr, ClaimList& claims) {
  sim::Banks(arch_, instr, banks_);
  claims.clear();
  for (size_t n = 0; n < banks_.size(); ++n) {
    const BankKey& bank = banks_[n];
    const auto seen = [&](const Claim& c) { return c.first == bank; };
    if (std::any_of(claims.begin(), claims.end(), seen)) continue;
    const auto listed = static_cast<uint32_t>(std::count(banks_.begin() + n, banks_.end(), bank));
    // A bank named by two addresses takes two ports, but never more than it has.
    claims.emplace_back(bank, std::min(listed, port_count_.at(bank)));
  }
}

std::pair<int32_t, int32_t> Simulator::EventTimes(int latency, int release_delay,
                                                  const SimInstruction& instr) const {
  const int64_t completion = int64_t{Now()} + latency;
  const int64_t release = completion + release_delay;
  if (latency < 0 || release_delay < 0 || release > std::numeric_limits<int32_t>::max()) {
    std::ostringstream message;
    message << "The simulated time passes 2^31 - 1 cycles: a start at cycle " << Now()
            << " with latency " << static_cast<uint32_t>(latency) << " and release delay "
            << release_delay << " of ";
    std::visit([&](const auto& i) { message << i; }, instr.instruction);
    throw std::overflow_error(message.str());
  }
  return {static_cast<int32_t>(completion), static_cast<int32_t>(release)};
}

void Simulator::StartInstruction(const axo::Unit& unit, Module& module, int run) {
  const int32_t now = Now();
  const SimInstruction& head = module.queue.front();
  const int latency = Latency(head);
  const auto [completion, release] = EventTimes(latency, ReleaseDelay(head), head);

  const compile::instructions::InstrId id(head.location.instr_id);
  active_unit_ = unit;
  active_id_ = head.location.instr_id;
  tracer_.RecordStart(unit.type, unit, id, now, run, 0);
  tracer_.RecordEnd(unit.type, unit, id, now + latency);
  tracer_.RecordDataLatency(unit.type, unit, id, now + latency + 1);
  ++module.started;

  // The head passed Ready just now: its lookups name every semaphore it waits on and every
  // claim it makes.
  const Module::HeadLookups& found = module.head;
  CHECK(found.valid && found.claims_found && found.counts.size() == found.waits.size());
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
  flight.is_run = false;
  flight.run.instructions.push_back(&head);
  flight.programs.push_back(module.queue.program());
  module.queue.pop_front();
  module.head.valid = false;
  flight_.Schedule(queue_, flight, completion, release);
}

Simulator::InFlight& Simulator::Occupy() {
  // A reused slot keeps the capacity of its lists.
  InFlight& flight = flight_.Occupy();
  flight.run.instructions.clear();
  flight.claims.clear();
  flight.programs.clear();
  return flight;
}

void Simulator::Complete(InFlight& flight) {
  active_unit_ = flight.unit;
  active_id_ = flight.run.instructions.front()->location.instr_id;
  if (!flight.is_run) {
    modules_.at(flight.unit).running = false;
    Apply(flight.unit, *flight.run.instructions.front());
    return;
  }
  Execute(flight.run);
  for (uint32_t id = flight.run.first; id <= flight.run.last; ++id) {
    modules_.at(axo::Unit{axo::Mod::Convolution, id}).running = false;
  }
}

void Simulator::Release(InFlight& flight) {
  for (const SimInstruction* instr : flight.run.instructions) {
    for (const auto& [sema, on] : Incs(*instr)) {
      if (on) ++sema_[sema];
    }
  }
  for (const auto& [left, ports] : flight.claims) *left += ports;
  flight.programs.clear();
}

void Simulator::DumpLockedState() {
  std::ostream& os = std::cerr;
  const std::ios_base::fmtflags flags = os.flags();
  const auto heads = [this](std::ostream& out) {
    for (const auto& [unit, module] : modules_) {
      if (module.queue.empty()) continue;
      const SimInstruction& head = module.queue.front();
      WriteUnitColumn(out, unit);
      const bool ready = !module.running && Ready(unit, module, ReadyFilter::Any);
      out << (ready ? "     READY " : " NOT READY ");
      out << " " << std::setw(3) << module.started + 1 << "/" << std::setw(3) << module.total << " "
          << compile::instructions::InstrId(head.location.instr_id) << " ";
      std::visit([&](const auto& i) { out << i; }, head.instruction);
      out << "\n  banks: ";
      const BankList banks = Banks(head);
      for (size_t n = 0; n < banks.size(); ++n) {
        if (n > 0) out << ", ";
        out << std::get<0>(banks[n]) << ":" << std::get<1>(banks[n]);
      }
      out << "\n";
    }
  };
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

bool Simulator::RunReady(uint32_t first, uint32_t last) {
  // Semaphores that several members wait on need that many counts; banks that several use
  // give one port to the whole run.
  std::vector<std::pair<axo::Sema, int32_t>> waits;
  ClaimList claims;
  for (uint32_t id = first; id <= last; ++id) {
    const SimInstruction& head = modules_.at(axo::Unit{axo::Mod::Convolution, id}).queue.front();
    for (const auto& [sema, on] : Decs(head)) {
      if (!on) continue;
      const axo::Sema key = sema;
      auto it =
          std::find_if(waits.begin(), waits.end(), [&](const auto& w) { return w.first == key; });
      if (it == waits.end()) {
        waits.emplace_back(key, 1);
      } else {
        ++it->second;
      }
    }
    sim::Banks(arch_, head, banks_);
    for (const BankKey& bank : banks_) {
      const auto seen = [&](const Claim& c) { return c.first == bank; };
      if (std::none_of(claims.begin(), claims.end(), seen)) claims.emplace_back(bank, 1);
    }
  }
  for (const auto& [sema, needed] : waits) {
    if (sema_[sema] < needed) return false;
  }
  for (const auto& [bank, ports] : claims) {
    if (ports_left_.at(bank) < ports) return false;
  }
  return true;
}

void Simulator::StartReductionRun(uint32_t first, uint32_t last) {
  CHECK(reduction_groups_);
  const int32_t now = Now();
  // The run lasts as long as its first Convolution, whatever its length.
  const SimInstruction& lead = modules_.at(axo::Unit{axo::Mod::Convolution, first}).queue.front();
  const int latency = Latency(lead);
  const auto [completion, release] = EventTimes(latency, ReleaseDelay(lead), lead);

  InFlight& flight = Occupy();
  flight.unit = axo::Unit{axo::Mod::Convolution, first};
  flight.is_run = true;
  flight.run.first = first;
  flight.run.last = last;
  std::vector<uint32_t> input_addrs;
  std::vector<uint32_t> weight_addrs;
  uint32_t reduct_mode = 0;
  for (uint32_t id = first; id <= last; ++id) {
    const axo::Unit unit{axo::Mod::Convolution, id};
    Module& module = modules_[unit];
    const auto& queue = module.queue;
    SimCheck(!(module.running || queue.empty()), "!(module.running || queue.empty ())");
    const SimInstruction& head = module.queue.front();
    active_unit_ = unit;
    active_id_ = head.location.instr_id;
    const int head_latency = Latency(head);
    const compile::instructions::InstrId id_of(head.location.instr_id);
    tracer_.RecordStart(unit.type, unit, id_of, now, 0, 0);
    tracer_.RecordEnd(unit.type, unit, id_of, now + head_latency);
    tracer_.RecordDataLatency(unit.type, unit, id_of, now + 1 + head_latency);
    flight.run.instructions.push_back(&head);
    flight.programs.push_back(module.queue.program());
    module.queue.pop_front();
    module.head.valid = false;
    ++module.started;
    module.running = true;

    const auto& instr = std::get<axo::Convolution>(head.instruction);
    if (id == first) {
      reduct_mode = instr.reduct_mode;
      SimCheck(reduct_mode <= axo::WideKernel, "0", "Unhandled reduction mode");
    } else {
      SimCheck(instr.reduct_mode == reduct_mode, "instr.reduct_mode == reduct_mode");
    }
    if (reduct_mode == axo::WideInput) {
      SimCheck(instr.reduct_sync_fix == 0, "instr.reduct_sync_fix == 0");
    } else if (reduct_mode == axo::WideKernel) {
      SimCheck(instr.reduct_sync_fix == last - first, "instr.reduct_sync_fix == last - first",
               std::to_string(instr.reduct_sync_fix));
    } else {
      SimCheck(instr.reduct_sync_fix == last - id, "instr.reduct_sync_fix == last - id");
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
    banks_.clear();
    AppendBanks(arch_, instr, banks_);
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
  switch (static_cast<axo::ReductMode>(reduct_mode)) {
    case axo::SharedData:
      SimCheck(weight_addrs.size() == run_len && input_addrs.size() == 1,
               "weight_addrs.size() == run_len && input_addrs.size() == 1");
      break;
    case axo::SharedWeight:
      SimCheck(input_addrs.size() == run_len && weight_addrs.size() == 1,
               "input_addrs.size() == run_len && weight_addrs.size() == 1");
      break;
    case axo::WideInput:
      SimCheck(input_addrs.size() == run_len && weight_addrs.size() == run_len,
               "input_addrs.size () == run_len && weight_addrs.size () == run_len");
      break;
    case axo::WideKernel:
      SimCheck(input_addrs.size() == 1 && weight_addrs.size() == run_len,
               "input_addrs.size () == 1 && weight_addrs.size () == run_len");
      break;
  }
}

void Simulator::Execute(const SimReductionRun& run) {
  const auto& z = std::get<axo::Convolution>(run.instructions.back()->instruction);
  const bool true_reduction = z.reduct_mode == axo::WideInput || z.reduct_mode == axo::WideKernel;
  const bool interconnect_only =
      z.reduct_mode == axo::SharedData || z.reduct_mode == axo::SharedWeight;
  SimCheck(true_reduction || interconnect_only, "true_reduction || interconnect_only");
  if (z.reduct_mode == axo::WideKernel) {
    // One kernel column per unit, the input shifted by one column from unit to unit.
    const auto* prev_conv = &std::get<axo::Convolution>(run.instructions.front()->instruction);
    SimCheck(prev_conv->kernel_width == 1, "prev_conv->kernel_width == 1");
    for (size_t n = 1; n < run.instructions.size(); ++n) {
      const auto* conv = &std::get<axo::Convolution>(run.instructions[n]->instruction);
      SimCheck(in_range(conv->left_pad - prev_conv->left_pad, -1, 0),
               "in_range(conv->left_pad - prev_conv->left_pad, -1, 0)");
      SimCheck(in_range(conv->input_width - prev_conv->input_width, -1, 0),
               "in_range(conv->input_width - prev_conv->input_width, -1, 0)");
      SimCheck(in_range(conv->input_addr - prev_conv->input_addr, 0, 1),
               "in_range(conv->input_addr - prev_conv->input_addr, 0, 1)");
      prev_conv = conv;
    }
  }
  const auto ok_for_reduct_mode = [&](const axo::Convolution& conv) {
    return SharesReductFields(conv, z);
  };
  for (size_t n = 0; n < run.instructions.size(); ++n) {
    const SimInstruction& member = *run.instructions[n];
    const auto& conv = std::get<axo::Convolution>(member.instruction);
    const bool is_last = n + 1 == run.instructions.size();
    if (!is_last) SimCheck(ok_for_reduct_mode(conv), "ok_for_reduct_mode(conv)");
    const axo::Unit unit{axo::Mod::Convolution, run.first + static_cast<uint32_t>(n)};
    if (interconnect_only) {
      Execute(unit, conv, member.location, false);
      continue;
    }
    // Every partial sum lands in the last unit's output; the first starts it as the last
    // member would, the others add to it. Only the last member's writes are traced.
    axo::Convolution partial = conv;
    partial.output_addr = z.output_addr;
    partial.accumulate = n == 0 ? z.accumulate : true;
    Execute(unit, partial, member.location, !is_last);
  }
}

int Simulator::Latency(const SimInstruction& instr) const {
  return sim::Latency(arch_, dma_beats_per_pixel_, instr);
}

int Simulator::ReleaseDelay(const SimInstruction& instr) const {
  return sim::ReleaseDelay(arch_, instr);
}

BankList Simulator::Banks(const SimInstruction& instr) const { return sim::Banks(arch_, instr); }

}  // namespace latest
}  // namespace nyra::sim
