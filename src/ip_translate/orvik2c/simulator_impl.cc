// The event engine: the run, the readiness pass, the start of one instruction, its two events
// and the locked-state report.
#include "ip_translate/orvik2c/simulator_impl.h"

#include <glog/logging.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

#include "ip_translate/orvik2c/sim_serdes.h"
#include "ip_translate/orvik2c/unit_translation.h"
#include "ip_translate/sim_check.h"
#include "virtual/instr_id.h"

namespace nyra::sim {
// Runs one instruction queue per IP unit in simulated time. Records are decoded and resolved into
// ProgramIds, flat arrays of semaphore and bank ids indexed by queue position, and queued in one
// Module per unit. DoIt serves the event queue, and the readiness pass starts the heads of idle
// units whose semaphores and bank ports suffice. A start takes both at once and schedules two
// events: Complete frees the unit and executes the instruction, Release gives semaphores and ports
// back. RestartEngine drops the queues but not the kept programs, so a program has to be loaded
// again after it.
inline namespace orvik2c {
namespace {

// StartRecord holds its times as 32-bit values, so later times are refused instead of being
// narrowed.
constexpr int64_t kMaxTime = std::numeric_limits<int32_t>::max();

template <typename V>
std::ostream& PrintInstruction(std::ostream& os, const V& instr) {
  std::visit([&](const auto& r) { os << r; }, instr);
  return os;
}

// An instruction in a streamed message, printed by its kind's printer.
template <typename V>
struct Printed {
  // Borrowed: a Printed is meant to live no longer than the streaming expression it is built in.
  const V& instr;
  friend std::ostream& operator<<(std::ostream& os, const Printed& p) {
    return PrintInstruction(os, p.instr);
  }
};

// The position in a chain of a Convolution or MatMul. Other kinds, and the whole reshaper set,
// yield 0, which Resolve reads as not chained.
template <typename V>
uint32_t ChainPosition(const V& instr) {
  // A compile-time branch, because std::get_if does not compile for a type that is not an
  // alternative of the variant.
  if constexpr (std::is_same_v<V, MainIpInstruction>) {
    if (const auto* conv = std::get_if<axo::Convolution>(&instr)) {
      return static_cast<uint32_t>(conv->chain_position);
    }
    if (const auto* mm = std::get_if<axo::MatMul>(&instr)) {
      return static_cast<uint32_t>(mm->chain_position);
    }
  }
  return 0;
}

// Whether the instruction's timing is a pure function of the record: the one exception logs
// its default latency whenever it is asked.
template <typename V>
bool TimingIsPure(const V& instr) {
  if constexpr (std::is_same_v<V, MainIpInstruction>) {
    return !std::holds_alternative<axo::DataMemToWeightMem>(instr);
  }
  return true;
}

// The semaphores an instruction takes one count from when it starts. The lambda spells out its
// reference return type: without it the map would be copied and the returned reference would
// dangle.
template <typename V>
const axo::SemaMap& Decs(const V& instr) {
  return std::visit([](const auto& r) -> const axo::SemaMap& { return r.decs; }, instr);
}

// The semaphores an instruction adds one count to in Release, returned by reference for the same
// reason as in Decs.
template <typename V>
const axo::SemaMap& Incs(const V& instr) {
  return std::visit([](const auto& r) -> const axo::SemaMap& { return r.incs; }, instr);
}

// How often `bank` occurs in `list`.
uint32_t Occurrences(const BankList& list, const Bank& bank) {
  return static_cast<uint32_t>(std::count(list.begin(), list.end(), bank));
}

}  // namespace

template <typename V>
SimulatorImpl_<V>::SimulatorImpl_(const axo::Arch& arch,
                                  const std::map<std::string, void*>& buffers,
                                  const std::map<std::string, ir::Shape>& shapes)
    : arch_(arch), buffers_(buffers), shapes_(shapes) {
  axo::ValidateForIp(arch_);
  unit_names_ = {
      {axo::Mod::Convolution, "conv"},
      {axo::Mod::DepthwiseConv, "depthwise_conv"},
      {axo::Mod::Act, "act"},
      {axo::Mod::StoreTile, "storeDma"},
      {axo::Mod::LoadTile, "loadDma"},
      {axo::Mod::LoadWeight, "weightLoadDma"},
      {axo::Mod::Permutator, "permutator"},
  };

  // Accumulator banks: each activation unit owns, from its first bank on, the banks of the
  // convolution units and then of the depthwise units it serves; one port each.
  if (arch_.act_unit_count > 0) {
    // Bank numbers are spaced by a power-of-two address space per activation unit, not by the
    // banks in use. With a space of 4096, banks of 1024 and 3 banks per unit, unit 0 owns banks 0
    // to 2 and unit 1 owns 4 to 6; bank 3 gets no entry.
    const int64_t space = int64_t{1} << axo::Log2Ceil(arch_.acc_mem_size);
    const int64_t conv_per_act = arch_.convolution_unit_count / arch_.act_unit_count;
    const int64_t dw_per_act = arch_.depthwise_conv_unit_count / arch_.act_unit_count;
    const int64_t banks_per_act = (conv_per_act + dw_per_act) * arch_.acc_banks_per_conv_unit;
    for (int64_t a = 0; a < arch_.act_unit_count; ++a) {
      auto bank = static_cast<uint32_t>(a * (space / arch_.acc_mem_bank_size));
      for (int64_t i = 0; i < banks_per_act; ++i) ports_left_[Bank{kAccMem, bank++}] = 1;
    }
  }
  const uint32_t ports = arch_.memory_porting == axo::Arch::OnePort ? 1 : 2;
  for (int32_t j = 0; j < arch_.data_mem_banks; ++j) {
    ports_left_[Bank{axo::Mem::DataMem, static_cast<uint32_t>(j)}] = ports;
  }
  for (int32_t j = 0; j < arch_.weight_mem_banks; ++j) {
    ports_left_[Bank{axo::Mem::WeightMem, static_cast<uint32_t>(j)}] = ports;
  }
  // RestartEngine restores the port counts from this copy, so it is taken before any instruction
  // can claim a port.
  ports_built_ = ports_left_;
  // Bank ids are dense and follow the table's order. Each pointer refers to an entry of
  // ports_left_ itself, so from here on entries may change their value but must not be erased or
  // rebuilt.
  for (auto& [bank, ports] : ports_left_) {
    bank_ids_.emplace(bank, static_cast<uint32_t>(port_ptrs_.size()));
    port_ptrs_.push_back(&ports);
  }
  port_given_.assign(port_ptrs_.size(), 0);
}

template <typename V>
void SimulatorImpl_<V>::ResizeDataBuffer(int bytes) {
  // A negative count widens to a huge size, which the vector refuses with std::length_error.
  data_buffer_.resize(static_cast<size_t>(bytes));
}

template <typename V>
void SimulatorImpl_<V>::ResizeWeightBuffer(int bytes) {
  // Bytes already present keep their values up to the new size and added ones are zero. Growing
  // can move the storage, so a pointer taken earlier must be fetched again.
  weight_buffer_.resize(static_cast<size_t>(bytes));
}

template <typename V>
uint8_t* SimulatorImpl_<V>::DataBufferPtr() {
  // The empty case is explicit because data() of an empty vector may or may not be null.
  return data_buffer_.empty() ? nullptr : data_buffer_.data();
}

template <typename V>
uint8_t* SimulatorImpl_<V>::WeightBufferPtr() {
  return weight_buffer_.empty() ? nullptr : weight_buffer_.data();
}

template <typename V>
void SimulatorImpl_<V>::SetInstructions(const compile::Unit& unit,
                                        const std::vector<std::vector<uint8_t>>& records) {
  const axo::Unit ip_unit = compile::TranslateUnit(unit);
  // Everything is decoded before the queue is touched, so a bad record changes nothing.
  auto program = decltype(programs_)::Decoded(records, DecodeSerDes<V>);
  // The ids are resolved from the same decoded program that the queue takes over in the next step,
  // so queue positions and id arrays agree.
  std::shared_ptr<ProgramIds> ids = Resolve(program);
  SetQueue(ip_unit, ProgramQueue<SimInstruction<V>>(std::move(program)), std::move(ids),
           static_cast<int32_t>(records.size()));
}

// Installs a queue with its resolved ids. Both must come from the same program, since the queue
// position is used as an index into the id arrays. Clearing short_at forgets what the previous
// head was waiting for.
template <typename V>
void SimulatorImpl_<V>::SetQueue(const axo::Unit& unit, ProgramQueue<SimInstruction<V>> queue,
                                 std::shared_ptr<ProgramIds> ids, int32_t total) {
  Module& module = modules_[unit];
  module.queue = std::move(queue);
  module.ids = std::move(ids);
  module.total = total;
  module.short_at = 0;
  NoteHead(module);
}

// Gives each distinct semaphore a dense id in order of first appearance: the first three get 0, 1
// and 2, and a repeated one gets its old id back. sema_keys_, counters_ and sema_given_ grow
// together, so an id is a valid index into all three.
template <typename V>
uint32_t SimulatorImpl_<V>::SemaId(const axo::Sema& sema) {
  const auto [it, added] = sema_ids_.try_emplace(sema, static_cast<uint32_t>(sema_keys_.size()));
  if (added) {
    sema_keys_.push_back(sema);
    counters_.push_back(nullptr);
    sema_given_.push_back(0);
  }
  return it->second;
}

// Finds the counter of an id, looking it up by key only the first time and then keeping the
// pointer. The pointer holds until sema_ is cleared, which is why RestartEngine nulls the whole
// list. An entry made here is not marked seen, so it stays out of the locked-state report until
// something consults it.
template <typename V>
SemaCounter& SimulatorImpl_<V>::CounterOf(uint32_t id) {
  SemaCounter*& counter = counters_[id];
  if (counter == nullptr) counter = &sema_[sema_keys_[id]];
  return *counter;
}

// Flattens a program's semaphores and bank claims into arrays. Instruction i owns the entries from
// x_at[i] up to but not including x_at[i + 1]: with 2, 0 and 1 claims, claims_at becomes 0, 2, 2,
// 3. The extra closing entry lets the last instruction be read like the others.
template <typename V>
std::shared_ptr<typename SimulatorImpl_<V>::ProgramIds> SimulatorImpl_<V>::Resolve(
    std::shared_ptr<const Program> program) {
  auto ids = std::make_shared<ProgramIds>();
  const size_t n = program->size();
  ids->instr_ids.reserve(n);
  ids->chained.reserve(n);
  ids->timed.reserve(n);
  ids->latency.assign(n, 0);
  ids->data_latency.assign(n, 0);
  ids->decs_at.reserve(n + 1);
  ids->incs_at.reserve(n + 1);
  ids->claims_at.reserve(n + 1);
  std::vector<bool> named(sema_keys_.size());
  // Collects each semaphore of the program once, however many instructions use it. The flags grow
  // on demand because SemaId can hand out new ids during the loop.
  const auto note = [&](uint32_t id) {
    if (id >= named.size()) named.resize(id + 1);
    if (named[id]) return;
    named[id] = true;
    ids->semas.push_back(id);
  };
  BankList banks;
  for (const SimInstruction<V>& instr : *program) {
    ids->decs_at.push_back(static_cast<uint32_t>(ids->decs.size()));
    ids->incs_at.push_back(static_cast<uint32_t>(ids->incs.size()));
    ids->claims_at.push_back(static_cast<uint32_t>(ids->claims.size()));
    ids->instr_ids.push_back(instr.location.instr_id);
    ids->chained.push_back(ChainPosition(instr.instruction) != 0 ? 1 : 0);
    ids->timed.push_back(TimingIsPure(instr.instruction) ? kTimedAtFirstStart : kTimedAtEveryStart);
    for (const auto& [sema, on] : Decs(instr.instruction)) {
      // An entry whose flag is false is present in the map but does not count as a use.
      if (!on) continue;
      ids->decs.push_back(SemaId(sema));
      note(ids->decs.back());
    }
    for (const auto& [sema, on] : Incs(instr.instruction)) {
      if (!on) continue;
      ids->incs.push_back(SemaId(sema));
      note(ids->incs.back());
    }
    banks.clear();
    AppendBanks_(instr.instruction, banks);
    for (const Bank& bank : banks) {
      const auto found = bank_ids_.find(bank);
      // An unknown bank is not an error yet. It is recorded with its name, and the throw waits
      // until the instruction is the head and its banks are checked. A bank listed twice yields
      // two claims, each with a needed count of 2.
      ids->claims.push_back(BankUse{found == bank_ids_.end() ? kNoBank : found->second,
                                    Occurrences(banks, bank), bank});
    }
  }
  ids->decs_at.push_back(static_cast<uint32_t>(ids->decs.size()));
  ids->incs_at.push_back(static_cast<uint32_t>(ids->incs.size()));
  ids->claims_at.push_back(static_cast<uint32_t>(ids->claims.size()));
  // The ids share ownership of the program, so whoever holds the ids also keeps its instructions
  // alive.
  ids->program = std::move(program);
  return ids;
}

// Decodes and resolves a program without queueing it and returns its number for LoadProgram. Keep
// runs first, so a record that fails to decode adds no entry to kept_ids_. The number serves as
// index into kept_ids_, so the two must grow in step.
template <typename V>
int SimulatorImpl_<V>::KeepProgram(const UnitRecords& records) {
  const int number = programs_.Keep(
      records, [](const compile::Unit& unit) { return compile::TranslateUnit(unit); },
      DecodeSerDes<V>);
  std::vector<std::shared_ptr<ProgramIds>>& units = kept_ids_.emplace_back();
  programs_.Load(number, [&](const axo::Unit&, ProgramQueue<SimInstruction<V>> queue) {
    // One entry per unit in the order Load visits them; LoadProgram relies on meeting the units in
    // the same order.
    units.push_back(Resolve(queue.program()));
  });
  return number;
}

// Queues a kept program on its units. The resolved ids are shared and not copied, so latencies
// stored in them during one run serve later loads too.
template <typename V>
void SimulatorImpl_<V>::LoadProgram(int program) {
  size_t k = 0;
  programs_.Load(program, [&](const axo::Unit& ip_unit, ProgramQueue<SimInstruction<V>> queue) {
    const auto total = static_cast<int32_t>(queue.size());
    SetQueue(ip_unit, std::move(queue), kept_ids_[static_cast<size_t>(program)][k++], total);
  });
}

// Returns the engine to its state before a run, or returns false and changes nothing while events
// are still pending. Kept programs, semaphore ids and the data and weight buffers survive, so a
// caller that needs fresh memory contents has to write them itself.
template <typename V>
bool SimulatorImpl_<V>::RestartEngine() {
  if (!queue_.empty()) return false;
  // In place: the bank ids point at the table's entries.
  auto built = ports_built_.begin();
  for (auto& entry : ports_left_) (entry.second = built++->second);
  trace_dir_.clear();
  trace_transactions_ = false;
  active_unit_ = axo::Unit{};
  active_id_ = -1;
  sema_.clear();
  std::fill(counters_.begin(), counters_.end(), nullptr);
  // A new epoch makes PrepareRun create the counters of a kept program again, as the old ones went
  // with sema_.
  ++epoch_;
  modules_.clear();
  // Cleared together with modules_: Units compares only the sizes, and a new program with as many
  // units would otherwise be served through pointers to destroyed modules.
  units_.clear();
  queue_ = EventQueue();
  trace_log_.clear();
  tracer_ = decltype(tracer_)("sim");
  return true;
}

template <typename V>
void SimulatorImpl_<V>::DumpInstructionTrace(const std::filesystem::path& path) {
  // Starts are buffered during a run, so they have to reach the tracer before it writes. The reset
  // afterwards means that a second dump holds only what was recorded since.
  FlushTrace();
  tracer_.Dump(path, static_cast<int>(now()));
  tracer_.Reset();
}

template <typename V>
int SimulatorImpl_<V>::GetElapsedLatency() {
  return static_cast<int>(now());
}

template <typename V>
BankList SimulatorImpl_<V>::Banks_(const V& instr) const {
  BankList list;
  AppendBanks_(instr, list);
  return list;
}

// Creates the counters and reserves the storage a run needs, so that little is allocated while
// events are served.
template <typename V>
void SimulatorImpl_<V>::PrepareRun() {
  size_t queued = 0;
  size_t held = 0;
  for (auto& entry : modules_) {
    const Module& module = entry.second;
    if (module.queue.empty()) continue;
    ProgramIds& ids = *module.ids;
    // The epoch mark limits this to once per program and restart; further DoIt calls skip it.
    if (ids.entered != epoch_) {
      for (uint32_t id : ids.semas) CounterOf(id);
      ids.entered = epoch_;
    }
    queued += module.queue.size();
    // Counts the claims from the current head to the end. With claims_at 0, 2, 2, 3 and the head
    // at position 1, one claim remains.
    held += ids.claims.size() - ids.claims_at[module.queue.position()];
  }
  // Instructions in flight refer to slices of held_ports_ by offset, so the list may be emptied
  // only when no event is pending.
  if (queue_.empty()) held_ports_.clear();
  held_ports_.reserve(held_ports_.size() + held);
  // Two events per queued instruction, one for each time passed to Schedule.
  queue_.Reserve(queue_.size() + 2 * queued);
  flight_.Reserve(queued);
  trace_log_.reserve(trace_log_.size() + queued);
}

// Serves events until none are left. Returns false after writing the report if the modules are
// locked up, and true once the semaphores have passed their check.
template <typename V>
bool SimulatorImpl_<V>::DoIt(int run) {
  const auto where = [this] {
    // A negative id means that no single instruction is active, so the error text cannot name one.
    if (active_id_ < 0) return std::string("a reduction run");
    return Streamed("instruction ", active_id_, " of ", active_unit_);
  };
  return ReportingRunErrors(
      run,
      [&] {
        PrepareRun();
        queue_.Serve([&] { StartReadyInstructions(run); });
        // Flushed before the lock-up test, so the trace of a locked run still shows what was
        // started.
        FlushTrace();
        if (LockedUp(modules_)) {
          DumpLockedState();
          return false;
        }
        CheckSemaphoresSettled(sema_, [](const SemaCounter& counter) { return counter.count; });
        return true;
      },
      where);
}

template <typename V>
void SimulatorImpl_<V>::StartReadyInstructions(int run) {
  PlainPass(run);
}

template <typename V>
void SimulatorImpl_<V>::StartReadyInstruction(int run) {
  PlainPass(run);
}

// Offers each idle unit one start. Units come in the order of modules_, and a start takes its
// semaphores and ports immediately, so an earlier unit wins a bank with one port left and a later
// one sees it as taken.
template <typename V>
void SimulatorImpl_<V>::PlainPass(int run) {
  for (const auto& [unit, module] : Units()) {
    if (module->running || module->queue.empty()) continue;
    if (Ready(unit, *module, ReadyFilter::Unchained)) StartInstruction(unit, *module, run);
  }
}

template <typename V>
const std::vector<std::pair<axo::Unit, typename SimulatorImpl_<V>::Module*>>&
SimulatorImpl_<V>::Units() {
  // The flat list is rebuilt only when a unit was added. Replacing the queue of a known unit keeps
  // its Module in place, so the stored pointer still holds.
  if (units_.size() != modules_.size()) {
    units_.clear();
    for (auto& [unit, module] : modules_) units_.emplace_back(unit, &module);
  }
  return units_;
}

template <typename V>
void SimulatorImpl_<V>::PopHead(Module& module) {
  module.queue.pop_front();
  // The shortage belonged to the old head and says nothing about the new one.
  module.short_at = 0;
  NoteHead(module);
}

// Copies the head's id and chain flag into the module to spare a lookup in the ids. An empty queue
// leaves the old values standing, so test the queue before reading them.
template <typename V>
void SimulatorImpl_<V>::NoteHead(Module& module) {
  if (module.queue.empty()) return;
  const size_t at = module.queue.position();
  module.head_id = module.ids->instr_ids[at];
  module.head_chained = module.ids->chained[at] != 0;
}

// Access by key for callers without an id. It marks the semaphore as seen, which puts it in the
// locked-state report.
template <typename V>
SemaCounter& SimulatorImpl_<V>::Counter(const axo::Sema& sema) {
  SemaCounter& counter = sema_[sema];
  counter.seen = true;
  return counter;
}

// Tests the head's semaphores and then its bank ports without taking anything. At the first
// shortage it notes which semaphore or bank was lacking and the value of releases_ at that moment.
// Release stamps what it gives back with a higher value, so comparing the two tells whether the
// lacking resource has been returned since.
template <typename V>
bool SimulatorImpl_<V>::HeadHasWhatItNeeds(Module& module) {
  const ProgramIds& ids = *module.ids;
  const size_t at = module.queue.position();
  for (uint32_t k = ids.decs_at[at]; k < ids.decs_at[at + 1]; ++k) {
    SemaCounter& counter = CounterOf(ids.decs[k]);
    counter.seen = true;
    if (counter.count == 0) {
      module.short_at = releases_;
      module.short_of = ids.decs[k];
      module.short_of_port = false;
      return false;
    }
  }
  for (uint32_t k = ids.claims_at[at]; k < ids.claims_at[at + 1]; ++k) {
    const BankUse& use = ids.claims[k];
    // A bank the memories do not have: std::out_of_range, naming the bank.
    if (use.id == kNoBank) {
      throw std::out_of_range(Streamed("memory bank ", use.bank.mem, ':', use.bank.number,
                                       " is not on the simulated IP"));
    }
    // Compares with the instruction's whole demand on the bank. An instruction that lists a bank
    // twice needs 2 free ports, so with 1 left it waits instead of taking half of what it needs.
    if (*port_ptrs_[use.id] < use.needed) {
      module.short_at = releases_;
      module.short_of = use.id;
      module.short_of_port = true;
      return false;
    }
  }
  return true;
}

// Starts the head of a unit that the caller has found idle and ready. Both times are checked
// before any semaphore or port is taken, so a refused time leaves those counts untouched.
template <typename V>
void SimulatorImpl_<V>::StartInstruction(const axo::Unit& unit, Module& module, int run) {
  const SimInstruction<V>& head = module.queue.front();
  const V& instr = head.instruction;
  active_unit_ = unit;
  active_id_ = head.location.instr_id;
  ProgramIds& ids = *module.ids;
  const size_t at = module.queue.position();
  const auto [latency, data_latency] = Timing(ids, at, instr);
  const int64_t t = now() + latency;
  if (t < 0) FailCheckValues("t >= 0", t, 0, Streamed(Printed<V>{instr}));
  // The data latency counts from the end of the instruction: a start at 100 with latency 20 and
  // data latency 5 gives 120 and 125.
  const int64_t t_data = t + data_latency;
  if (t_data < 0) FailCheckValues("t_data >= 0", t_data, 0, Streamed(Printed<V>{instr}));
  if (t > kMaxTime || t_data > kMaxTime) {
    throw std::runtime_error("simulated time exceeds 2^31-1 cycles");
  }
  trace_log_.push_back(StartRecord{unit, head.location.instr_id, static_cast<int32_t>(now()),
                                   static_cast<int32_t>(t), static_cast<int32_t>(t_data), run});
  ++module.started;
  for (uint32_t k = ids.decs_at[at]; k < ids.decs_at[at + 1]; ++k) {
    SemaCounter& counter = CounterOf(ids.decs[k]);
    SimCheck(counter.count > 0, "sema_.at(sema) > 0");
    --counter.count;
  }
  const size_t ports_at = held_ports_.size();
  for (uint32_t k = ids.claims_at[at]; k < ids.claims_at[at + 1]; ++k) {
    const BankUse& use = ids.claims[k];
    // A bank the memories do not have throws std::out_of_range here, as its lookup always has.
    uint32_t* ports = use.id == kNoBank ? &ports_left_.at(use.bank) : port_ptrs_[use.id];
    // One port per claim, so a bank listed twice gives up two ports through its two claims.
    SimCheck(*ports > 0, "ports_left_.at(bank) > 0");
    --*ports;
    held_ports_.push_back(use.id);
  }
  module.running = true;
  InFlight& flight = Occupy(unit, module);
  // The instruction's ports are a slice of held_ports_. With 5 entries before the loop and 2
  // claims, ports_at is 5 and port_count 2, and Release returns the ports of entries 5 and 6.
  flight.ports_at = ports_at;
  flight.port_count = held_ports_.size() - ports_at;
  flight_.Schedule(queue_, flight, t, t_data);
  // Comes last: Occupy reads the front and the position of the queue, and head and instr refer to
  // the front as well.
  PopHead(module);
}

// Fills a record for an instruction in flight. It must run before PopHead, while the instruction
// is still the front. Holding the ids keeps the decoded program alive, and index finds the
// instruction's semaphores after the queue has moved on.
template <typename V>
typename SimulatorImpl_<V>::InFlight& SimulatorImpl_<V>::Occupy(const axo::Unit& unit,
                                                                Module& module) {
  InFlight& flight = flight_.Occupy();
  flight.unit = unit;
  flight.module = &module;
  flight.instr = &module.queue.front();
  flight.ids = module.ids;
  flight.index = module.queue.position();
  return flight;
}

// Latency and data latency of the instruction at a position. A pure timing is computed at its
// first start and stored in the ids, the others are computed at each start so that their logging
// is repeated.
template <typename V>
std::pair<int32_t, int32_t> SimulatorImpl_<V>::Timing(ProgramIds& ids, size_t at,
                                                      const V& instr) const {
  if (ids.timed[at] == kTimed) return {ids.latency[at], ids.data_latency[at]};
  const int32_t latency = Latency_(instr);
  const int32_t data_latency = DataLatency_(instr);
  if (ids.timed[at] == kTimedAtFirstStart) {
    ids.latency[at] = latency;
    ids.data_latency[at] = data_latency;
    ids.timed[at] = kTimed;
  }
  return {latency, data_latency};
}

// Buffers a start whose times the caller has worked out. They are narrowed to 32 bits here without
// a test, so pass them through CheckTime first.
template <typename V>
void SimulatorImpl_<V>::LogStart(const axo::Unit& unit, int64_t instr_id, int64_t start,
                                 int64_t end, int64_t release, int32_t state) {
  trace_log_.push_back(StartRecord{unit, instr_id, static_cast<int32_t>(start),
                                   static_cast<int32_t>(end), static_cast<int32_t>(release),
                                   state});
}

template <typename V>
void SimulatorImpl_<V>::CheckTime(int64_t time) {
  if (time > kMaxTime) throw std::runtime_error("simulated time exceeds 2^31-1 cycles");
}

// The end of an instruction on its unit. The unit is idle again from here, and its next
// instruction may start before this one's Release, but anything that waits for its semaphores or
// ports still has to wait.
template <typename V>
void SimulatorImpl_<V>::Complete(InFlight& flight) {
  active_unit_ = flight.unit;
  active_id_ = flight.instr->location.instr_id;
  flight.module->running = false;
  Execute_(flight.unit, flight.instr->instruction, flight.instr->location);
}

// Gives back what the instruction held: one count to each semaphore in its incs and one port for
// each claim. This may lift the shortage noted by a waiting head.
template <typename V>
void SimulatorImpl_<V>::Release(InFlight& flight) {
  active_unit_ = flight.unit;
  active_id_ = flight.instr->location.instr_id;
  // Raised before the stamps below, so they are greater than the short_at of a head that fell
  // short earlier.
  ++releases_;
  const ProgramIds& ids = *flight.ids;
  for (uint32_t k = ids.incs_at[flight.index]; k < ids.incs_at[flight.index + 1]; ++k) {
    SemaCounter& counter = CounterOf(ids.incs[k]);
    counter.seen = true;
    ++counter.count;
    sema_given_[ids.incs[k]] = releases_;
  }
  for (size_t i = 0; i < flight.port_count; ++i) {
    const uint32_t bank = held_ports_[flight.ports_at + i];
    ++*port_ptrs_[bank];
    port_given_[bank] = releases_;
  }
}

// Passes the buffered starts to the tracer in start order. End and release times were known at the
// start, so an instruction can be recorded in full here. Clearing the buffer prevents a second
// flush from recording the same starts again.
template <typename V>
void SimulatorImpl_<V>::FlushTrace() {
  for (const StartRecord& r : trace_log_) {
    const compile::instructions::InstrId id(r.instr_id);
    tracer_.RecordStart(r.unit.type, r.unit, id, r.start, r.state, 0);
    tracer_.RecordEnd(r.unit.type, r.unit, id, r.end);
    tracer_.RecordDataLatency(r.unit.type, r.unit, id, r.release);
  }
  trace_log_.clear();
}

template <typename V>
void SimulatorImpl_<V>::DumpLockedState() {
  // One entry for each unit with instructions left. A unit that is still running is reported as
  // not ready without testing its head.
  const auto heads = [this](std::ostream& os) {
    for (auto& entry : modules_) {
      Module& module = entry.second;
      if (module.queue.empty()) continue;
      const SimInstruction<V>& head = module.queue.front();
      os << std::left << std::setw(16) << entry.first << std::right;
      if (module.running) {
        os << " NOT READY ";
      } else {
        os << (Ready(entry.first, module, ReadyFilter::Any) ? "     READY " : " NOT READY ");
      }
      // The head's number counts from 1: with 4 of 12 instructions started, it prints as 5 of 12.
      os << " " << std::setw(3) << module.started + 1 << "/" << std::setw(3) << module.total << " "
         << compile::instructions::InstrId(head.location.instr_id) << " ";
      PrintInstruction(os, head.instruction);
      os << "\n  banks: ";
      const BankList banks = Banks_(head.instruction);
      for (size_t i = 0; i < banks.size(); ++i) {
        if (i > 0) os << ", ";
        os << banks[i].mem << ":" << banks[i].number;
      }
      os << "\n";
    }
  };
  const auto semaphores = [this](std::ostream& os) {
    for (const auto& [sema, counter] : sema_) {
      // Counters created only in preparation for the run are left out, since no instruction has
      // got as far as consulting them.
      if (counter.seen) os << sema << " = " << counter.count << "\n";
    }
  };
  const auto ports = [this](std::ostream& os) {
    for (const auto& [bank, left] : ports_left_) {
      os << bank.mem << ":" << bank.number << " = " << left << "\n";
    }
  };
  WriteLockUpReport(std::cerr, heads, semaphores, ports);
}

// Switches transaction tracing on and lays out its files: for each unit of the given kinds and
// each target, a directory with one empty file per channel, from ch0.hex upwards. Opening
// truncates, so files of an earlier trace are emptied. RestartEngine switches tracing off again,
// so call this after it. A kind without an entry in unit_names_ throws std::out_of_range.
template <typename V>
void SimulatorImpl_<V>::PrepareTransactionTraces(const std::filesystem::path& dir,
                                                 const UnitRecords& records,
                                                 const std::vector<TracedKind>& kinds) {
  trace_dir_ = dir;
  trace_transactions_ = true;
  // Decoding checks the records; only which units have instructions matters here.
  std::map<axo::Unit, size_t> instructions;
  for (const auto& [unit, list] : records) {
    const axo::Unit ip_unit = compile::TranslateUnit(unit);
    for (const std::vector<uint8_t>& record : list) {
      DecodeSerDes<V>(record);
      ++instructions[ip_unit];
    }
  }
  for (const TracedKind& traced : kinds) {
    for (int32_t i = 0; i < traced.count; ++i) {
      const axo::Unit unit{traced.kind, static_cast<uint32_t>(i)};
      for (const DumpTransaction::MemTarget target : traced.targets) {
        const std::filesystem::path d =
            DumpTransaction::Directory(trace_dir_, unit_names_.at(traced.kind), i, target);
        std::filesystem::create_directories(d);
        // Files that cannot be created are skipped: the trace is a debug aid.
        if (instructions.find(unit) == instructions.end()) std::ofstream(d / "blank");
        for (int32_t c = 0; c < arch_.channels; ++c) {
          std::ofstream(d / ("ch" + std::to_string(c) + ".hex"));
        }
      }
    }
  }
}

// The member templates are defined in this source file, so both instruction sets are instantiated
// here for other files to link against.
template class SimulatorImpl_<MainIpInstruction>;
template class SimulatorImpl_<ReshaperIpInstruction>;

}  // namespace orvik2c
}  // namespace nyra::sim
