// The first-generation simulator: construction of its memories and ports, the external
// buffers, the unit queues, the trace preparation, the event loop with its readiness test,
// instruction starts and reduction runs. The plug-in's simulator factory is in
// plugin_factories_orvik1.cc.
#include "ip_translate/orvik_1/simulator_core_orvik1.h"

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
#include <utility>
#include <variant>

#include "ip_translate/orvik_1/unit_translation.h"
#include "ip_translate/sim_check.h"

namespace nyra::sim {
inline namespace orvik1 {
namespace {

namespace o1 = axo::orvik1;

// Negative counts become 0, because a direct cast to size_t would turn -1 into an enormous
// allocation.
size_t Size(int32_t value) { return static_cast<size_t>(std::max(value, 0)); }

int32_t UnitCount(const axo::Arch& arch, o1::Mod mod) {
  switch (mod) {
    case o1::Mod::Convolution:
      return arch.convolution_unit_count;
    case o1::Mod::DepthwiseConv:
      return arch.depthwise_conv_unit_count;
    case o1::Mod::Act:
      return arch.act_unit_count;
    case o1::Mod::StoreTile:
      return arch.tile_store_unit_count;
    case o1::Mod::LoadTile:
      return arch.tile_load_unit_count;
    case o1::Mod::LoadWeight:
      return arch.weight_load_unit_count;
  }
  // Reached only by a value that is no enumerator; such a kind counts as having no units.
  return 0;
}

constexpr o1::Mod kMods[] = {o1::Mod::Convolution, o1::Mod::DepthwiseConv, o1::Mod::Act,
                             o1::Mod::StoreTile,   o1::Mod::LoadTile,      o1::Mod::LoadWeight};

// A chained convolution starts only inside a reduction run.
bool IsChained(const SimInstruction& instr) {
  // get_if gives null for every other instruction kind, so those count as unchained.
  const auto* conv = std::get_if<o1::Convolution>(&instr.instruction);
  return conv != nullptr && conv->chain_position != o1::NotChained;
}

// Returns a reference into `instr`. The lambda spells out its return type because a deduced one
// would copy the map and leave the reference dangling; Ready also keeps pointers to this map's
// keys.
const o1::SemaMap& Decs(const o1::Orvik1Instruction& instr) {
  return std::visit([](const auto& i) -> const o1::SemaMap& { return i.decs; }, instr);
}

const o1::SemaMap& Incs(const o1::Orvik1Instruction& instr) {
  return std::visit([](const auto& i) -> const o1::SemaMap& { return i.incs; }, instr);
}

std::ostream& operator<<(std::ostream& os, const o1::Orvik1Instruction& instr) {
  std::visit([&](const auto& i) { os << i; }, instr);
  return os;
}

std::ostream& PrintBank(std::ostream& os, const BankKey& bank) {
  return os << std::get<0>(bank) << ":" << std::get<1>(bank);
}

// Whether `bank` appears in banks[0, end).
bool ListedBefore(const BankList& banks, size_t end, const BankKey& bank) {
  // Only the entries before `end` are searched, so asking about position b itself tells whether b
  // is the bank's first listing.
  return std::find(banks.begin(), banks.begin() + static_cast<std::ptrdiff_t>(end), bank) !=
         banks.begin() + static_cast<std::ptrdiff_t>(end);
}

}  // namespace

// The DMA cost uses integer division: 16 channels of 8 bits on a 64-bit bus give 128 / 64 = 2, and
// on a 256-bit bus 0. Chain lengths below 2 give no reduction groups, which also avoids dividing
// by a zero length.
Simulator::Simulator(const axo::Arch& arch, const std::map<std::string, void*>& named_buffers,
                     const std::map<std::string, ir::Shape>& named_shapes)
    : arch_(arch),
      dma_cost_(arch.channels * arch.a_width / arch.axi_data_width),
      reduction_groups_(arch.reduction_chain_length >= 2
                            ? arch.convolution_unit_count / arch.reduction_chain_length
                            : 0),
      unit_names_{{o1::Mod::Convolution, "conv"},
                  {o1::Mod::DepthwiseConv, "depthwise_conv"},
                  {o1::Mod::Act, "act"},
                  {o1::Mod::StoreTile, "tilestoredma"},
                  {o1::Mod::LoadTile, "tileloaddma"},
                  {o1::Mod::LoadWeight, "weightloaddma"}},
      buffers_(named_buffers),
      shapes_(named_shapes) {
  // Each act unit's accumulators take 2^act_acc_addr_bits entries of every lane.
  if (arch_.act_acc_addr_bits > 30) {
    // Thrown before any memory is sized, and before the shift below could leave its range.
    throw std::invalid_argument("The accumulator memory of one act unit, " +
                                std::to_string(arch_.acc_mem_size_per_act_unit) +
                                " entries, is outside the simulator's range");
  }
  // The shift is done in 64 bits so that multiplying the region by the number of act units does
  // not overflow 32 bits.
  const int64_t region = int64_t{1} << arch_.act_acc_addr_bits;
  const size_t acc_entries =
      static_cast<size_t>(std::max<int64_t>(arch_.act_unit_count, 0) * region);
  data_mem_.resize(Size(arch_.channels));
  weight_mem_.resize(Size(arch_.channels));
  acc_mem_.resize(Size(arch_.channels));
  for (size_t c = 0; c < data_mem_.size(); ++c) {
    // Each lane is one flat array with its banks end to end, so bank b starts at b times the bank
    // size.
    data_mem_[c].assign(Size(arch_.data_mem_banks) * Size(arch_.data_mem_bank_size), 0);
    weight_mem_[c].assign(Size(arch_.weight_mem_banks) * Size(arch_.weight_mem_bank_size), 0);
    acc_mem_[c].assign(acc_entries, 0);
  }
  for (int32_t k = 0; k < arch_.act_unit_count; ++k) act_states_.emplace_back(arch_);

  // Each act unit serves its share of convolution and depthwise units, one pair of
  // single-ported accumulator banks per unit, from the start of its region.
  const int64_t banks_per_region = region / arch_.acc_mem_bank_size;
  // Each quotient is rounded down on its own. With 4 convolution, 2 depthwise and 2 act units this
  // is 2 + 1 = 3, so each act unit gets 6 accumulator banks.
  const int64_t paired_units = arch_.convolution_unit_count / arch_.act_unit_count +
                               arch_.depthwise_conv_unit_count / arch_.act_unit_count;
  for (int64_t a = 0; a < arch_.act_unit_count; ++a) {
    for (int64_t b = 0; b < 2 * paired_units; ++b) {
      // Regions of 4096 entries with banks of 512 hold 8 banks each; with 3 paired units, act unit
      // 1 gets banks 8 to 13. Banks 6 and 7 stay out of the table, and an instruction naming one
      // makes the port lookup throw.
      ports_left_[{o1::Mem::AccMem, static_cast<uint32_t>(a * banks_per_region + b)}] = 1;
    }
  }
  const uint32_t ports = arch_.memory_porting == axo::Arch::OnePort ? 1 : 2;
  for (int32_t b = 0; b < arch_.data_mem_banks; ++b) {
    ports_left_[{o1::Mem::DataMem, static_cast<uint32_t>(b)}] = ports;
  }
  for (int32_t b = 0; b < arch_.weight_mem_banks; ++b) {
    ports_left_[{o1::Mem::WeightMem, static_cast<uint32_t>(b)}] = ports;
  }
  // Copied once the table is complete: Restart restores the free ports from it, and PortsTaken
  // uses it as each bank's capacity.
  ports_ = ports_left_;
  chain_.resize(Size(arch_.convolution_unit_count));
}

Simulator::~Simulator() = default;

// Growing the buffer may move it, so a pointer taken earlier from DataBufferPtr must be fetched
// again; the weight buffer behaves the same way.
void Simulator::ResizeDataBuffer(int bytes) { data_buffer_.resize(static_cast<size_t>(bytes)); }

void Simulator::ResizeWeightBuffer(int bytes) { weight_buffer_.resize(static_cast<size_t>(bytes)); }

uint8_t* Simulator::DataBufferPtr() { return data_buffer_.data(); }

uint8_t* Simulator::WeightBufferPtr() { return weight_buffer_.data(); }

void Simulator::SetInstructions(const compile::Unit& unit,
                                const std::vector<std::vector<uint8_t>>& records) {
  const o1::Unit ip_unit = compile::orvik1::TranslateUnit(unit);
  // Translation and decoding both come before modules_ is touched, so an exception from either
  // leaves the existing queues in place.
  auto queue = Programs::Decoded(records, DecodeSerDes);
  Module& module = modules_[ip_unit];
  module.queue = ProgramQueue<SimInstruction>(std::move(queue));
  // The cached lookups point into the old head instruction. Without this reset, Ready would judge
  // the new head by the semaphores and banks of the old one.
  module.head.valid = false;
}

int Simulator::KeepProgram(const UnitRecords& records) {
  return programs_.Keep(
      records, [](const compile::Unit& unit) { return compile::orvik1::TranslateUnit(unit); },
      DecodeSerDes);
}

void Simulator::LoadProgram(int program) {
  // The callback installs an already decoded queue and, like SetInstructions, drops the cached
  // head lookups. The module's `running` and `started` are left as they are.
  programs_.Load(program, [this](const o1::Unit& ip_unit, ProgramQueue<SimInstruction> queue) {
    Module& module = modules_[ip_unit];
    module.queue = std::move(queue);
    module.head.valid = false;
  });
}

// Brings the simulator back to its constructed state, except for the external buffers and kept
// programs, which survive. The unit queues are dropped, so a program must be loaded again before
// the next run.
bool Simulator::Restart() {
  // A pending event refers to a flight slot, and its release would add ports and semaphore counts
  // to the fresh state, so a restart is refused until none is left.
  if (!queue_.empty()) return false;
  for (Lanes8* lanes : {&data_mem_, &weight_mem_}) {
    for (auto& lane : *lanes) std::fill(lane.begin(), lane.end(), uint8_t{0});
  }
  for (auto& lane : acc_mem_) std::fill(lane.begin(), lane.end(), 0);
  act_states_.clear();
  for (int32_t k = 0; k < arch_.act_unit_count; ++k) act_states_.emplace_back(arch_);
  // Assigning the map may replace its nodes, which head lookups point to; clearing modules_ below
  // removes those pointers before another readiness test can follow them.
  ports_left_ = ports_;
  trace_dir_.clear();
  trace_transactions_ = false;
  active_unit_ = o1::Unit{};
  active_id_ = -1;
  modules_.clear();
  // Cached lookups also hold pointers to these counts, so semaphores and modules have to be
  // cleared together.
  sema_.clear();
  // A new queue also resets the clock that Now and GetElapsedLatency read.
  queue_ = EventQueue();
  std::fill(chain_.begin(), chain_.end(), 0);
  return true;
}

void Simulator::DumpInstructionTrace(const std::filesystem::path&) {
  LOG(WARNING) << "Performance tracer is not supported on this simulator";
}

int Simulator::GetElapsedLatency() { return Now(); }

void Simulator::SetTraceTransactions(const std::filesystem::path& dir, const UnitRecords& records) {
  std::set<o1::Unit> busy;
  for (const auto& [unit, list] : records) {
    const o1::Unit ip_unit = compile::orvik1::TranslateUnit(unit);
    for (const std::vector<uint8_t>& record : list) {
      // The decoded result is dropped; the call is there to throw on a malformed record before the
      // trace is switched on or the file system changes.
      DecodeSerDes(record);
      // Inserted per record, so a unit listed with an empty record list still counts as idle and
      // gets its "blank" file.
      busy.insert(ip_unit);
    }
  }
  trace_dir_ = dir;
  trace_transactions_ = true;
  for (o1::Mod mod : kMods) {
    for (int32_t i = 0; i < UnitCount(arch_, mod); ++i) {
      const std::filesystem::path unit_dir = trace_dir_ / (unit_names_.at(mod) + std::to_string(i));
      std::filesystem::create_directories(unit_dir);
      if (busy.count(o1::Unit{mod, static_cast<uint32_t>(i)}) == 0) {
        // Opening the temporary stream creates the file or truncates an old one, and its
        // destructor closes it at once. The lane files below rely on the same effect.
        std::ofstream(unit_dir / "blank");
      }
      for (int32_t lane = 0; lane < arch_.channels; ++lane) {
        std::ofstream(unit_dir / ("ch" + std::to_string(lane) + ".hex"));
      }
    }
  }
}

int Simulator::Latency(const SimInstruction& instr) const {
  return sim::Latency(arch_, dma_cost_, instr.instruction);
}

int Simulator::ReleaseDelay(const SimInstruction& instr) const {
  return sim::ReleaseDelay(arch_, instr.instruction);
}

BankList Simulator::Banks(const SimInstruction& instr) const {
  return sim::Banks(arch_, instr.instruction);
}

// --- the event loop ---

bool Simulator::DoIt(int run) {
  // A lambda rather than a finished string, so the text names the instruction active when it is
  // called, not the one active when DoIt began.
  const auto where = [this] { return Streamed("instruction ", active_id_, " of ", active_unit_); };
  return ReportingRunErrors(
      run,
      [&] {
        queue_.Serve([&] { StartReadyInstructions(); });
        // Once no event is pending, nothing can raise a semaphore or free a port any more, so an
        // instruction still queued can never start.
        if (LockedUp(modules_)) {
          DumpLockedState();
          return false;
        }
        // Tested only after a complete run, since a locked one may stop with counts legitimately
        // outstanding. The table holds plain counts, so the accessor returns its argument.
        CheckSemaphoresSettled(sema_, [](int32_t state) { return state; });
        return true;
      },
      where);
}

// Starts in two passes: chained convolutions as whole runs first, then single instructions in unit
// order. Runs therefore take contested ports and semaphores ahead of single instructions.
void Simulator::StartReadyInstructions() {
  // The scan reads 0 as a unit with no startable chained head; positions left from an earlier
  // cycle would form runs out of instructions that have already gone.
  std::fill(chain_.begin(), chain_.end(), 0);
  int32_t candidates = 0;
  for (auto& [unit, module] : modules_) {
    if (module.running || module.queue.empty() || !Ready(unit, module, ReadyFilter::Chained)) {
      continue;
    }
    // Passing Ready with the Chained filter proves that the head is a Convolution, so std::get
    // cannot throw. The checked index refuses a convolution unit that the architecture does not
    // have.
    chain_.at(unit.index) = static_cast<int32_t>(
        std::get<o1::Convolution>(module.queue.front().instruction).chain_position);
    ++candidates;
  }

  // A run is a first member, any middles and a last on consecutive units of one group of
  // reduction_chain_length units; the last group ends at the last convolution unit. Without
  // groups of two or more units no run can start, and chained heads wait for the lock report.
  const uint32_t length = static_cast<uint32_t>(std::max(arch_.reduction_chain_length, 0));
  const uint32_t size = static_cast<uint32_t>(chain_.size());
  // The shortest run has a first and a last member, so fewer than two candidates cannot form one.
  // The length test also protects the division by `length` below.
  if (candidates >= 2 && length >= 2) {
    uint32_t i = 0;
    while (i < size) {
      if (chain_[i] != o1::ChainFirst) {
        ++i;
        continue;
      }
      // With groups of 4, a first member on unit 5 gives (5 / 4 + 1) * 4 = 8, so its run must end
      // by unit 7. With only 6 units the limit drops to 6, and the run has no room for a last
      // member.
      const uint32_t end = std::min((i / length + 1) * length, size);
      uint32_t j = i + 1;
      while (j != end && chain_[j] == o1::ChainMiddle) ++j;
      if (j == end || chain_[j] != o1::ChainLast) {
        // Resumes at the unit that broke the chain and not after it, because that unit may itself
        // be a first member: for first, middle, first, last, the scan restarts at the third unit
        // and finds a run there.
        i = j;
        continue;
      }
      // Members that are each ready alone may still need more counts of a shared semaphore than
      // exist. Such a run is skipped as a whole, and later runs may still start this cycle.
      if (!RunReady(i, j)) {
        i = j + 1;
        continue;
      }
      StartReductionRun(i, j);
      int32_t still_ready = 0;
      // The started run has used up ports and semaphore counts, so heads found ready before it may
      // no longer be. Only units after j are tested again, because the scan never goes back.
      for (uint32_t k = j + 1; k < size; ++k) {
        if (chain_[k] == 0) continue;
        const o1::Unit unit{o1::Mod::Convolution, k};
        Module& module = modules_[unit];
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

  // Unit order decides who wins a port or a semaphore that several heads want this cycle.
  for (auto& [unit, module] : modules_) {
    if (module.running || module.queue.empty() || !Ready(unit, module, ReadyFilter::Unchained)) {
      continue;
    }
    ++module.started;
    // The start must come before the pop, as it reads the queue's front and the cached lookups.
    // Taking its ports and counts at once makes the next units in this loop see what is left.
    StartInstruction(unit, module);
    module.queue.pop_front();
    module.head.valid = false;
  }
}

uint32_t Simulator::PortsTaken(const BankKey& bank, size_t count) const {
  // The cap lets an instruction that names a bank more often than it has ports start at all: three
  // listings of a two-port bank take 2.
  return static_cast<uint32_t>(std::min<size_t>(count, ports_.at(bank)));
}

// Tests without taking anything; StartInstruction takes what is found here. Head lookups are
// cached because a waiting head is tested again and again, while the counts behind the cached
// pointers are read afresh each time.
bool Simulator::Ready(const o1::Unit& unit, const Module& module, ReadyFilter filter) {
  const SimInstruction& head = module.queue.front();
  // Set before the tests so that an error raised by them, such as one for an unknown bank, names
  // this head.
  active_unit_ = unit;
  active_id_ = head.location.instr_id;
  // A rejected head returns before any lookup, so it adds no semaphore to the table and fills no
  // cache.
  if (filter != ReadyFilter::Any && (filter == ReadyFilter::Chained) != IsChained(head)) {
    return false;
  }
  Module::HeadLookups& found = module.head;
  if (!found.valid) {
    found.waits.clear();
    found.counts.clear();
    for (const auto& [sema, flag] : Decs(head.instruction)) {
      // Points at the key inside the head's own map, so it is usable only while that instruction
      // lives; hence each change of head clears `valid`.
      if (flag) found.waits.push_back(&sema);
    }
    sim::Banks(arch_, head.instruction, found.banks);
    found.banks_reached = 0;
    found.claims.clear();
    found.valid = true;
  }
  // Each lookup is made when a test first reaches it, as when every test made them all: a
  // semaphore enters the table then, and an unknown bank throws only once the banks before
  // it have their ports.
  for (size_t n = 0; n < found.waits.size(); ++n) {
    // The lookup creates a missing semaphore with count 0. Pointers to std::map values stay valid
    // when other keys are inserted, so the address can be kept.
    if (n == found.counts.size()) found.counts.push_back(&sema_[*found.waits[n]]);
    if (*found.counts[n] <= 0) return false;
  }
  // Claims found by earlier calls are compared again, because other starts and releases change the
  // free ports between calls.
  for (const auto& [left, taken] : found.claims) {
    if (*left < taken) return false;
  }
  const BankList& banks = found.banks;
  while (found.banks_reached < banks.size()) {
    const size_t b = found.banks_reached;
    // The checked lookup comes before the position advances, so an unknown bank throws again on
    // the next test instead of being passed over.
    uint32_t* left = &ports_left_.at(banks[b]);
    ++found.banks_reached;
    // Repeats were already counted at the first listing. For banks A, B, A with two ports each, A
    // claims 2, B claims 1 and the third entry adds nothing.
    if (ListedBefore(banks, b, banks[b])) continue;
    const size_t count = static_cast<size_t>(std::count(banks.begin(), banks.end(), banks[b]));
    // Recorded before the comparison, so that when this bank blocks the head, the next call tests
    // it in the claims loop above and resumes after it.
    found.claims.emplace_back(left, PortsTaken(banks[b], count));
    if (*left < found.claims.back().second) return false;
  }
  return true;
}

std::pair<int32_t, int32_t> Simulator::EventTimes(const SimInstruction& instr) const {
  const int latency = Latency(instr);
  const int release_delay = ReleaseDelay(instr);
  // Added in 64 bits so that the sum cannot overflow before it is tested. At cycle 2147483000,
  // latency 600 and release delay 100 give a release at 2147483700, past the limit of 2147483647,
  // and the start is refused.
  const int64_t done = int64_t{Now()} + latency;
  const int64_t release = done + release_delay;
  // Records come from artifact bytes: a latency that wraps below 0 or a time past the 32-bit
  // clock is refused before the start changes anything.
  if (latency < 0 || release > std::numeric_limits<int32_t>::max()) {
    std::ostringstream message;
    // The latency is printed as unsigned so that a wrapped value appears as a large number: -1
    // reads 4294967295.
    message << "The simulated time passes 2^31 - 1 cycles: a start at cycle " << Now()
            << " with latency " << static_cast<uint32_t>(latency) << " and release delay "
            << release_delay << " of " << instr.instruction;
    throw std::overflow_error(message.str());
  }
  return {static_cast<int32_t>(done), static_cast<int32_t>(release)};
}

// Empties the lists but leaves `unit`, `is_run` and `instr` from the previous use. Both starting
// methods set the first two, and `instr` is read only for a single instruction, whose start sets
// it.
Simulator::InFlight& Simulator::Occupy() {
  // A reused slot keeps the capacity of its lists.
  InFlight& flight = flight_.Occupy();
  flight.run.instructions.clear();
  flight.run.banks.clear();
  flight.programs.clear();
  flight.claims.clear();
  return flight;
}

// Applies the effect on the memories and frees the units. Ports and semaphore increments wait for
// Release, so a unit may start its next instruction while the last one still holds its ports.
void Simulator::Complete(InFlight& flight) {
  if (flight.is_run) {
    Execute(flight.run);
    for (uint32_t id = flight.run.first; id <= flight.run.last; ++id) {
      modules_[o1::Unit{o1::Mod::Convolution, id}].running = false;
    }
    return;
  }
  modules_[flight.unit].running = false;
  // Other heads have been tested since this instruction started, so the active pair is set again
  // for errors thrown by Apply.
  active_unit_ = flight.unit;
  active_id_ = flight.instr->location.instr_id;
  Apply(flight.unit, *flight.instr);
}

void Simulator::Release(InFlight& flight) {
  if (flight.is_run) {
    for (const SimInstruction* instr : flight.run.instructions) {
      for (const auto& [sema, flag] : Incs(instr->instruction)) {
        // Each member raises its own semaphores, so two members naming the same one add 2. A
        // semaphore not seen before enters the table at 0 first.
        if (flag) ++sema_[sema];
      }
    }
    // One port per listed bank matches what StartReductionRun took; a single instruction may hold
    // several ports of a bank and returns the recorded number instead.
    for (const BankKey& bank : flight.run.banks) ++ports_left_.at(bank);
  } else {
    for (const auto& [sema, flag] : Incs(flight.instr->instruction)) {
      if (flag) ++sema_[sema];
    }
    for (const auto& [left, taken] : flight.claims) *left += taken;
  }
  // Must come last: the instruction pointers read above point into these programs, and dropping
  // the final reference would free them.
  flight.programs.clear();
}

void Simulator::StartInstruction(const o1::Unit& unit, Module& module) {
  // Computed before a slot is occupied, so an overflow leaves no half-filled flight and no port or
  // count taken.
  const auto [done, release] = EventTimes(module.queue.front());
  InFlight& flight = Occupy();
  flight.unit = unit;
  flight.is_run = false;
  // The slot keeps the head's program until its release: the queue drops the head after this
  // call.
  flight.instr = &module.queue.front();
  // Shares ownership of the program, which keeps `flight.instr` valid even if the unit's queue is
  // replaced before completion.
  flight.programs.push_back(module.queue.program());
  active_unit_ = unit;
  active_id_ = flight.instr->location.instr_id;
  // The head passed Ready just now: its lookups name every semaphore it waits on and every
  // port it takes.
  const Module::HeadLookups& found = module.head;
  CHECK(found.valid && found.counts.size() == found.waits.size() &&
        found.banks_reached == found.banks.size());
  for (int32_t* count : found.counts) {
    SimCheck(*count > 0, "sema_.at(sema) > 0");
    --*count;
  }
  for (const auto& [left, taken] : found.claims) {
    // Taken one at a time so that each step is tested before the unsigned count goes down and
    // could wrap below 0.
    for (uint32_t n = taken; n > 0; --n) {
      SimCheck(*left > 0, "ports_left_.at(bank) > 0");
      --*left;
    }
    // Copied into the flight because the module's lookups are refilled for the next head, which
    // can happen before this instruction releases its ports.
    flight.claims.emplace_back(left, taken);
  }
  module.running = true;
  // Registers both events of the start: Complete at `done` and Release at `release`.
  flight_.Schedule(queue_, flight, done, release);
}

// Adds up the needs of all members, which Ready judged one by one. Every unit in the range must
// have a queued head; the scan ensures this by accepting only units marked in chain_.
bool Simulator::RunReady(uint32_t first, uint32_t last) {
  std::map<o1::Sema, int32_t> waits;
  BankList claims;
  for (uint32_t id = first; id <= last; ++id) {
    const SimInstruction& head = modules_.at(o1::Unit{o1::Mod::Convolution, id}).queue.front();
    for (const auto& [sema, flag] : Decs(head.instruction)) {
      // Three members waiting on one semaphore need a count of 3, though each passes Ready with a
      // count of 1.
      if (flag) ++waits[sema];
    }
    sim::Banks(arch_, head.instruction, banks_);
    for (const BankKey& bank : banks_) {
      // A bank is listed once however many members use it, since the run takes a single port of
      // it.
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

void Simulator::StartReductionRun(uint32_t first, uint32_t last) {
  CHECK(reduction_groups_);
  // The run lasts as long as its first convolution, whatever its length.
  const auto [done, release] =
      EventTimes(modules_.at(o1::Unit{o1::Mod::Convolution, first}).queue.front());
  InFlight& flight = Occupy();
  flight.unit = o1::Unit{o1::Mod::Convolution, first};
  flight.is_run = true;
  SimReductionRun* run = &flight.run;
  run->first = first;
  run->last = last;
  uint32_t reduct_mode = 0;
  std::set<uint32_t> input_addrs;
  std::set<uint32_t> weight_addrs;
  for (uint32_t id = first; id <= last; ++id) {
    Module& module = modules_[o1::Unit{o1::Mod::Convolution, id}];
    ProgramQueue<SimInstruction>& queue = module.queue;
    // Repeats what the scan established, since a busy or empty unit here would corrupt the run.
    SimCheck(!(module.running || queue.empty()), "!(module.running || queue.empty())");
    active_unit_ = o1::Unit{o1::Mod::Convolution, id};
    active_id_ = queue.front().location.instr_id;
    // The address is taken before the pop, and the program stored next keeps the instruction alive
    // until the release.
    run->instructions.push_back(&queue.front());
    flight.programs.push_back(queue.program());
    queue.pop_front();
    module.head.valid = false;
    ++module.started;
    module.running = true;
    const o1::Convolution& instr = std::get<o1::Convolution>(run->instructions.back()->instruction);
    if (id == first) {
      // The first member fixes the mode, and every later one must agree with it.
      reduct_mode = instr.reduct_mode;
    } else {
      SimCheck(instr.reduct_mode == reduct_mode, "instr.reduct_mode == reduct_mode");
    }
    switch (reduct_mode) {
      case o1::SharedData:
      case o1::SharedWeight:
        // The value counts down to 0 at the last member: units 4 to 7 must carry 3, 2, 1, 0. For
        // WideKernel all four would carry 3.
        SimCheck(instr.reduct_sync_fix == last - id, "instr.reduct_sync_fix == last - id");
        break;
      case o1::WideInput:
        SimCheck(instr.reduct_sync_fix == 0, "instr.reduct_sync_fix == 0");
        break;
      case o1::WideKernel:
        SimCheck(instr.reduct_sync_fix == last - first, "instr.reduct_sync_fix == last - first",
                 std::to_string(instr.reduct_sync_fix));
        break;
      default:
        FailCheck("0", "Unhandled reduction mode");
    }
    // Members share an input when address plus width agree, so these sets count distinct sums and
    // distinct weight addresses for the checks after the loop.
    input_addrs.insert(instr.input_addr + instr.input_width);
    weight_addrs.insert(instr.weight_addr);
    for (const auto& [sema, flag] : instr.decs) {
      if (!flag) continue;
      // Tested again per member because earlier members of this run may already have lowered the
      // same semaphore.
      SimCheck(sema_.at(sema) > 0, "sema_.at(sema) > 0");
      --sema_.at(sema);
    }
    // A bank several members share is claimed once for the whole run.
    sim::Banks(arch_, run->instructions.back()->instruction, banks_);
    for (const BankKey& bank : banks_) {
      if (std::find(run->banks.begin(), run->banks.end(), bank) != run->banks.end()) continue;
      if (ports_left_.at(bank) == 0) {
        FailCheck("ports_left_.at(bank)", Streamed("No ports left for ", std::get<0>(bank), ':',
                                                   std::get<1>(bank), " for ", instr));
      }
      --ports_left_.at(bank);
      run->banks.push_back(bank);
    }
  }
  flight_.Schedule(queue_, flight, done, release);
  // A run on units 4 to 6 has length 3: SharedData then needs three different weight addresses and
  // one input sum, SharedWeight the reverse. Other modes were already refused inside the loop.
  const size_t run_len = last - first + 1;
  switch (reduct_mode) {
    case o1::SharedData:
      SimCheck(weight_addrs.size() == run_len && input_addrs.size() == 1,
               "weight_addrs.size() == run_len && input_addrs.size() == 1");
      break;
    case o1::SharedWeight:
      SimCheck(input_addrs.size() == run_len && weight_addrs.size() == 1,
               "input_addrs.size() == run_len && weight_addrs.size() == 1");
      break;
    case o1::WideInput:
      SimCheck(input_addrs.size() == run_len && weight_addrs.size() == run_len,
               "input_addrs.size() == run_len && weight_addrs.size() == run_len");
      break;
    case o1::WideKernel:
      SimCheck(input_addrs.size() == 1 && weight_addrs.size() == run_len,
               "input_addrs.size() == 1 && weight_addrs.size() == run_len");
      break;
  }
}

void Simulator::DumpLockedState() {
  const auto heads = [this](std::ostream& out) {
    for (auto& [unit, module] : modules_) {
      if (module.queue.empty()) continue;
      const SimInstruction& head = module.queue.front();
      // The Any filter judges a chained head on its own semaphores and banks, so one shown as
      // READY may be waiting for the rest of its run.
      const bool ready = !module.running && Ready(unit, module, ReadyFilter::Any);
      WriteUnitColumn(out, unit);
      // `started` counts the instructions already begun, so adding 1 gives the head's position in
      // the unit's sequence, counted from 1.
      out << (ready ? "     READY " : " NOT READY ") << " " << std::setw(3) << module.started + 1
          << " " << head.instruction << "\n  banks: ";
      const BankList banks = Banks(head);
      for (size_t b = 0; b < banks.size(); ++b) {
        if (b != 0) out << ", ";
        PrintBank(out, banks[b]);
      }
      out << "\n";
    }
  };
  const auto semaphores = [this](std::ostream& out) {
    for (const auto& [sema, state] : sema_) out << sema << " = " << state << "\n";
  };
  const auto ports = [this](std::ostream& out) {
    // Prints free ports, not capacities, so a bank still held by a start shows fewer than it has.
    for (const auto& [bank, left] : ports_left_) PrintBank(out, bank) << " = " << left << "\n";
  };
  WriteLockUpReport(std::cerr, heads, semaphores, ports);
}

}  // namespace orvik1
}  // namespace nyra::sim
