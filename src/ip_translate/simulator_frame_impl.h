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

#include "ip_translate/reduction_chains.h"
#include "ip_translate/sim_check.h"
#include "ip_translate/simulator_frame.h"

namespace nyra::sim {

namespace frame_internal {

// The number of units of a kind the architecture has.
template <typename Arch, typename Mod>
int32_t UnitCount(const Arch& arch, Mod mod) {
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
  // A value outside the six kinds counts as zero units, so a loop bounded by this count does
  // nothing for it.
  return 0;
}

// SetTraceTransactions walks this list to lay out its directories, so a kind left out of it would
// get none.
template <typename Mod>
constexpr Mod kMods[] = {Mod::Convolution, Mod::DepthwiseConv, Mod::Act,
                         Mod::StoreTile,   Mod::LoadTile,      Mod::LoadWeight};

// Whether a member of a reduction run agrees with the run's last Convolution `z` in every field
// the run's mode shares. Outputs, chain positions and semaphores are never compared.
template <typename Mode, typename Convolution>
bool SharesReductFields(const Convolution& conv, const Convolution& z) {
  // These fields have to match in every mode. The fields that only some modes share are added per
  // case below.
  const bool common = conv.output_height == z.output_height &&
                      conv.output_width == z.output_width && conv.input_height == z.input_height &&
                      conv.input_stride == z.input_stride && conv.top_pad == z.top_pad &&
                      conv.kernel_height == z.kernel_height &&
                      conv.kernel_width == z.kernel_width && conv.x_stride == z.x_stride &&
                      conv.y_stride == z.y_stride && conv.zero_point == z.zero_point &&
                      conv.signed_input == z.signed_input && conv.is_small == z.is_small &&
                      conv.wait_for_idle == z.wait_for_idle && conv.reduct_mode == z.reduct_mode;
  // Kept out of the common test because WideKernel members may start at different columns. There
  // the sum of address and width must agree instead: address 100 with width 8 and address 104 with
  // width 4 both end at 108 and pass.
  const bool same_columns = conv.input_width == z.input_width && conv.left_pad == z.left_pad;
  switch (static_cast<Mode>(z.reduct_mode)) {
    case Mode::SharedData:
      return common && same_columns && conv.input_addr == z.input_addr &&
             conv.accumulate == z.accumulate;
    case Mode::SharedWeight:
      return common && same_columns && conv.weight_addr == z.weight_addr &&
             conv.accumulate == z.accumulate;
    case Mode::WideInput:
      return common && same_columns && conv.reduct_sync_fix == z.reduct_sync_fix;
    case Mode::WideKernel:
      return common && conv.input_addr + conv.input_width == z.input_addr + z.input_width &&
             conv.reduct_sync_fix == z.reduct_sync_fix;
  }
  // Reached when the mode value is none of the four cases.
  FailCheck("false", "unsupported ip::ReductMode");
}

// The entry of `bank` in a port table. A record's address can name a bank the IP does not have:
// that is a range error of the run (std::out_of_range, as the table's own lookup would throw)
// that names the bank.
template <typename Table, typename Bank>
auto& PortsOfBank(Table& table, const Bank& bank) {
  // The lookup uses find so that a missing bank neither adds an entry to the table nor ends in an
  // error without the bank's name.
  const auto found = table.find(bank);
  if (found == table.end()) {
    throw std::out_of_range(Streamed("memory bank ", std::get<0>(bank), ':', std::get<1>(bank),
                                     " is not on the simulated IP"));
  }
  return found->second;
}

// Fetches every cache line of an instruction towards the cache, at the prefetch's temporal
// locality kLocality.
template <int kLocality, typename Instruction>
void PrefetchInstruction(const Instruction& instr) {
  constexpr uintptr_t kLine = 64;
  const auto first = reinterpret_cast<uintptr_t>(&instr) & ~(kLine - 1);
  const auto last = reinterpret_cast<uintptr_t>(&instr) + sizeof(instr) - 1;
  for (uintptr_t line = first; line <= last; line += kLine) {
    // The 0 asks for a read. The locality must be a compile-time constant, which is why it is a
    // template parameter.
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, kLocality);
  }
}

// Fetches a queue's new head towards the cache: it is first read when it completes, often long
// after its unit's last start, with whole convolutions run in between.
template <typename Queue>
void PrefetchHead(const Queue& queue) {
  // A queue that has just given up its last instruction has no front to take the address of.
  if (!queue.empty()) PrefetchInstruction<2>(queue.front());
}

}  // namespace frame_internal

// Sets up the sizes that follow from the architecture; the memories and port tables come later,
// from BuildMemories. A chain length below 2 gives zero reduction groups and skips the division,
// and StartReductionRun refuses to run with zero groups. Beats per pixel multiply before dividing:
// 32 channels of 8 bits over a 128-bit bus give 2. A negative convolution count is raised to 0
// before it becomes the size of chain_.
template <typename Derived, typename Ip>
SimulatorFrame<Derived, Ip>::SimulatorFrame(const Arch& arch,
                                            const std::map<std::string, void*>& named_buffers,
                                            const std::map<std::string, ir::Shape>& named_shapes)
    : arch_(arch),
      reduction_groups_(arch.reduction_chain_length >= 2
                            ? arch.convolution_unit_count / arch.reduction_chain_length
                            : 0),
      dma_beats_per_pixel_(arch.channels * arch.a_width / arch.axi_data_width),
      named_buffers_(named_buffers),
      named_shapes_(named_shapes),
      unit_names_{{Mod::Convolution, "conv"},
                  {Mod::DepthwiseConv, "depthwise_conv"},
                  {Mod::Act, "act"},
                  {Mod::StoreTile, "tilestoredma"},
                  {Mod::LoadTile, "tileloaddma"},
                  {Mod::LoadWeight, "weightloaddma"}},
      chain_(static_cast<size_t>(std::max(arch.convolution_unit_count, 0))) {}

// Allocates the zeroed memories of every channel lane, creates the act unit states and then builds
// the port tables. The size_of callable turns each count into a size_t before sizes are
// multiplied, and acc_word is used in the error text alone.
template <typename Derived, typename Ip>
template <typename SizeOf>
void SimulatorFrame<Derived, Ip>::BuildMemories(std::string_view acc_word, SizeOf size_of) {
  // Tested before the shift below and before anything is allocated, so a refused architecture
  // leaves the memories as they were.
  if (arch_.act_acc_addr_bits > 30) {
    throw std::invalid_argument("The accumulator memory of one act unit, " +
                                std::to_string(arch_.acc_mem_size_per_act_unit) + " " +
                                std::string(acc_word) + ", is outside the simulator's range");
  }
  // The accumulator words of one act unit: 10 address bits give 1024 words, and two act units then
  // need 2048 words in each lane.
  const int64_t region = int64_t{1} << arch_.act_acc_addr_bits;
  const size_t lanes = size_of(arch_.channels);
  const size_t data_bytes = size_of(arch_.data_mem_banks) * size_of(arch_.data_mem_bank_size);
  const size_t weight_bytes = size_of(arch_.weight_mem_banks) * size_of(arch_.weight_mem_bank_size);
  const size_t acc_words = size_of(arch_.act_unit_count * region);
  data_mem_.resize(lanes);
  weight_mem_.resize(lanes);
  acc_mem_.resize(lanes);
  for (size_t c = 0; c < lanes; ++c) {
    data_mem_[c].assign(data_bytes, 0);
    weight_mem_[c].assign(weight_bytes, 0);
    acc_mem_[c].assign(acc_words, 0);
  }
  for (int32_t k = 0; k < arch_.act_unit_count; ++k) act_states_.emplace_back(arch_);
  BuildPorts(region);
}

// Lists each bank with its port count under its key first, then numbers the banks densely so that
// the event loop can index arrays instead of searching a map.
template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::BuildPorts(int64_t acc_region) {
  using Mem = typename Ip::Mem;
  // The accumulator banks of act unit k start at k times this number. With a region of 4096 words
  // and banks of 1024, unit 0 starts at bank 0 and unit 1 at bank 4.
  const int64_t banks_per_region = acc_region / arch_.acc_mem_bank_size;
  // Convolution and depthwise units are spread over the act units, and each paired unit accounts
  // for two accumulator banks. With 4 of each kind and 2 act units, 4 units are paired with each
  // act unit, which gives 8 banks per region. These banks get one port whatever memory_porting
  // says.
  const int64_t paired_units = arch_.convolution_unit_count / arch_.act_unit_count +
                               arch_.depthwise_conv_unit_count / arch_.act_unit_count;
  for (int64_t k = 0; k < arch_.act_unit_count; ++k) {
    for (int64_t b = 0; b < 2 * paired_units; ++b) {
      port_count_[{Mem::AccMem, static_cast<uint32_t>(k * banks_per_region + b)}] = 1;
    }
  }
  const uint32_t ports = arch_.memory_porting == Arch::OnePort ? 1 : 2;
  for (int32_t b = 0; b < arch_.data_mem_banks; ++b) {
    port_count_[{Mem::DataMem, static_cast<uint32_t>(b)}] = ports;
  }
  for (int32_t b = 0; b < arch_.weight_mem_banks; ++b) {
    port_count_[{Mem::WeightMem, static_cast<uint32_t>(b)}] = ports;
  }
  // A bank's id is its place in the iteration order of port_count_. The same id indexes
  // bank_keys_, ports_built_, ports_left_ and bank_waiters_, so these must stay the same length
  // and in the same order.
  for (const auto& [bank, count] : port_count_) {
    bank_ids_.emplace(bank, static_cast<uint32_t>(bank_keys_.size()));
    bank_keys_.push_back(bank);
    ports_built_.push_back(count);
  }
  // From here on ports_left_ must keep its storage: failed heads and instructions in flight hold
  // pointers to its elements, and Release turns such a pointer back into a bank id.
  ports_left_ = ports_built_;
  bank_waiters_.resize(ports_left_.size());
}

template <typename Derived, typename Ip>
typename SimulatorFrame<Derived, Ip>::PortTable SimulatorFrame<Derived, Ip>::ports_left() const {
  PortTable table;
  // The keys were stored in the order of port_count_, so each entry belongs at the end of the
  // table and the hint saves the search.
  for (size_t id = 0; id < bank_keys_.size(); ++id) {
    table.emplace_hint(table.end(), bank_keys_[id], ports_left_[id]);
  }
  return table;
}

template <typename Derived, typename Ip>
std::map<typename Ip::Sema, int32_t> SimulatorFrame<Derived, Ip>::semaphores() const {
  std::map<Sema, int32_t> table;
  for (const auto& [sema, id] : sema_ids_) {
    // Resolve gives an id to every semaphore a program names, even when no instruction has reached
    // it yet. Those have no entered mark and stay out of the table.
    if (entered_[id] != 0) table.emplace_hint(table.end(), sema, counts_[id]);
  }
  return table;
}

template <typename Derived, typename Ip>
uint32_t& SimulatorFrame<Derived, Ip>::PortsOf(const BankKey& bank) {
  // A bank without an id throws std::out_of_range here, before ports_left_ is indexed.
  return ports_left_[frame_internal::PortsOfBank(bank_ids_, bank)];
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
  // Ask for the pointer again after ResizeDataBuffer, because a resize may move the bytes.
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
  // The records are decoded and resolved before SetQueue is entered, so a record that fails to
  // decode leaves the unit's present queue in place.
  SetQueue(ip_unit, Resolve(Decoded(records)));
}

template <typename Derived, typename Ip>
int SimulatorFrame<Derived, Ip>::KeepProgram(const UnitRecords& records) {
  // Every unit is translated and decoded before anything is kept.
  std::vector<std::pair<Unit, std::vector<Instruction>>> decoded;
  for (const auto& [unit, list] : records) {
    const Unit ip_unit = Ip::Translate(unit);
    decoded.emplace_back(ip_unit, Decoded(list));
  }
  // The new entry is added after decoding, so a bad record leaves no half-filled program behind.
  // The returned number is the entry's index: the first kept program is 0.
  auto& units = kept_.emplace_back();
  for (auto& [unit, list] : decoded) units.emplace_back(unit, Resolve(std::move(list)));
  return static_cast<int>(kept_.size() - 1);
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::LoadProgram(int program) {
  if (program < 0 || static_cast<size_t>(program) >= kept_.size()) {
    throw std::out_of_range("no kept program " + std::to_string(program));
  }
  // Units the program does not name keep the queue they have. The resolved tables are shared with
  // kept_ rather than built again, so a program can be loaded any number of times.
  for (const auto& [unit, ids] : kept_[static_cast<size_t>(program)]) SetQueue(unit, ids);
}

// Replaces a unit's queue and puts its cursors at the start. The running flag and the start count
// are left alone, so a unit with an instruction in flight stays busy until that instruction
// completes.
template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::SetQueue(const Unit& unit,
                                           std::shared_ptr<const ProgramIds> ids) {
  Module& module = modules_[unit];
  module_order_stale_ = true;
  // Instructions in flight point into the increment lists of the program they came from. While
  // events are pending, the replaced tables are therefore parked in retired_; once the queue is
  // empty nothing points into them and they can go.
  if (queue_.empty()) {
    retired_.clear();
  } else if (module.ids != nullptr) {
    retired_.push_back(module.ids);
  }
  // The queue must be built before the next line moves ids away, after which ids->program could no
  // longer be read.
  module.queue = ProgramQueue<IpInstruction>(ids->program);
  module.ids = std::move(ids);
  module.head = {};
  module.decs_at = module.incs_at = module.claims_at = 0;
  // Plain pointers into the vectors of module.ids, valid as long as that object is held. They have
  // to be set again whenever module.ids changes.
  module.heads = module.ids->heads.data();
  module.decs = module.ids->decs.data();
  module.incs = module.ids->incs.data();
  module.claims = module.ids->claims.data();
  module.locations = module.ids->locations.data();
}

template <typename Derived, typename Ip>
uint32_t SimulatorFrame<Derived, Ip>::SemaId(const Sema& sema) {
  // The next free id is the current length of counts_: with three semaphores known, a new one gets
  // id 3. The vectors below grow by one element each so that the id fits all of them.
  const auto [it, added] = sema_ids_.try_emplace(sema, static_cast<uint32_t>(counts_.size()));
  if (added) {
    counts_.push_back(0);
    entered_.push_back(0);
    sema_waiters_.emplace_back();
  }
  return it->second;
}

template <typename Derived, typename Ip>
std::vector<typename Ip::Instruction> SimulatorFrame<Derived, Ip>::Decoded(
    const std::vector<std::vector<uint8_t>>& records) {
  std::vector<Instruction> decoded;
  decoded.reserve(records.size());
  for (const std::vector<uint8_t>& record : records) decoded.push_back(Ip::Decode(record));
  return decoded;
}

// Turns decoded records into the flat tables the event loop reads: semaphores become ids, banks
// become claims, and the facts needed to test and start a head are computed once. The decrements,
// increments and claims of all instructions lie end to end in three lists, with offsets marking
// where each instruction's share begins.
template <typename Derived, typename Ip>
std::shared_ptr<const typename SimulatorFrame<Derived, Ip>::ProgramIds>
SimulatorFrame<Derived, Ip>::Resolve(std::vector<Instruction> records) {
  auto ids = std::make_shared<ProgramIds>();
  auto program = std::make_shared<Program>();
  const size_t n = records.size();
  program->reserve(n);
  ids->locations.reserve(n);
  for (Instruction& record : records) {
    program->push_back(std::move(record.instruction));
    ids->locations.push_back(std::move(record.location));
  }
  // Swapping with an empty vector frees the storage of the records now, before the tables are
  // built; clear would keep the capacity.
  std::vector<Instruction>().swap(records);
  ids->decs_at.reserve(n + 1);
  ids->incs_at.reserve(n + 1);
  ids->claims_at.reserve(n + 1);
  ids->heads.reserve(n);
  BankList banks;
  for (size_t k = 0; k < n; ++k) {
    const IpInstruction& instr = (*program)[k];
    // The start offsets are taken before this instruction adds its entries. If three instructions
    // wait on two, zero and one semaphores, decs_at becomes 0, 2, 2 and, with the closing entry
    // after the loop, 3. An instruction's end is thus the start of the next.
    ids->decs_at.push_back(static_cast<uint32_t>(ids->decs.size()));
    ids->incs_at.push_back(static_cast<uint32_t>(ids->incs.size()));
    ids->claims_at.push_back(static_cast<uint32_t>(ids->claims.size()));
    for (const auto& [sema, on] : Decs(instr)) {
      if (on) ids->decs.push_back(SemaId(sema));
    }
    for (const auto& [sema, on] : Incs(instr)) {
      if (on) ids->incs.push_back(SemaId(sema));
    }
    Ip::Banks(arch_, instr, banks);
    for (auto b = banks.begin(); b != banks.end(); ++b) {
      // A bank listed several times yields one claim, made at its first appearance.
      if (std::find(banks.begin(), b, *b) != b) continue;
      // For the list A, B, A this counts 2 for A and 1 for B. Counting from b is enough, because
      // no equal entry lies before it.
      const auto listed = static_cast<uint32_t>(std::count(b, banks.end(), *b));
      const auto found = bank_ids_.find(*b);
      if (found == bank_ids_.end()) {
        // An unknown bank is recorded instead of refused, so the error comes when Ready tests the
        // instruction and not when the program is loaded.
        ids->claims.push_back(Claim{kNoBank, listed, *b});
        continue;
      }
      // The claim is capped at the ports the bank was built with. Two listings of a one-port bank
      // take 1 port; without the cap the instruction could never start.
      ids->claims.push_back(Claim{found->second, std::min(listed, port_count_.at(*b)), *b});
    }
    const auto* conv = std::get_if<typename Ip::Convolution>(&instr);
    // The end offsets are read after this instruction's entries were added, so together with the
    // module's cursors they bound its share of each list. An instruction that is no Convolution is
    // never chained.
    ids->heads.push_back(HeadFacts{
        .instr_id = ids->locations[k].instr_id,
        .decs_end = static_cast<uint32_t>(ids->decs.size()),
        .incs_end = static_cast<uint32_t>(ids->incs.size()),
        .claims_end = static_cast<uint32_t>(ids->claims.size()),
        .latency = derived().Latency(instr),
        .release_delay = derived().ReleaseDelay(instr),
        .chained = conv != nullptr && conv->chain_position != Ip::ChainPosition::NotChained});
  }
  ids->decs_at.push_back(static_cast<uint32_t>(ids->decs.size()));
  ids->incs_at.push_back(static_cast<uint32_t>(ids->incs.size()));
  ids->claims_at.push_back(static_cast<uint32_t>(ids->claims.size()));
  ids->program = std::move(program);
  return ids;
}

// Brings the simulator back to its starting state for another run. While events are pending it
// returns false and changes nothing. Kept programs survive and can be loaded again.
template <typename Derived, typename Ip>
bool SimulatorFrame<Derived, Ip>::Restart() {
  if (!queue_.empty()) return false;
  for (Lanes8* lanes : {&data_mem_, &weight_mem_}) {
    for (auto& lane : *lanes) std::fill(lane.begin(), lane.end(), uint8_t{0});
  }
  derived().RestartModel();
  act_states_.clear();
  for (int32_t k = 0; k < arch_.act_unit_count; ++k) act_states_.emplace_back(arch_);
  // Copies into the existing elements rather than replacing the vector, so the addresses of the
  // port counters stay the same.
  std::copy(ports_built_.begin(), ports_built_.end(), ports_left_.begin());
  trace_dir_.clear();
  trace_transactions_ = false;
  active_unit_ = Unit{};
  active_id_ = -1;
  modules_.clear();
  retired_.clear();
  module_order_.clear();
  // The order table holds pointers to the modules just dropped, so it is emptied with them and
  // marked for a rebuild.
  module_order_stale_ = true;
  // The counts go back to zero but the ids stay assigned, because kept programs carry those ids in
  // their lists.
  std::fill(counts_.begin(), counts_.end(), 0);
  std::fill(entered_.begin(), entered_.end(), uint8_t{0});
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
      // The result is dropped: decoding here makes a malformed record throw before the trace
      // settings change or any directory is created. A unit whose list is empty is not counted as
      // busy.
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
      // A unit without a single record gets a file named blank next to its lane files.
      if (busy.count(Unit{mod, static_cast<uint32_t>(i)}) == 0) {
        std::ofstream(unit_dir / "blank");
      }
      for (int32_t lane = 0; lane < arch_.channels; ++lane) {
        // Opening the stream creates the file or empties an old one. Lane 0 of the first
        // convolution unit is conv0/ch0.hex.
        std::ofstream(unit_dir / ("ch" + std::to_string(lane) + ".hex"));
      }
    }
  }
}

// --- the event loop ---

template <typename Derived, typename Ip>
bool SimulatorFrame<Derived, Ip>::DoIt(int run) {
  // The lambda reads the two members when it is called, not here, so an error names the
  // instruction that was being handled at that moment. This is why tests, starts and completions
  // set them first.
  const auto where = [this] { return Streamed("instruction ", active_id_, " of ", active_unit_); };
  return ReportingRunErrors(
      run,
      [&] {
        queue_.Serve([&] { StartReadyInstructions(run); });
        // A locked-up run dumps its state and returns false without the semaphore check, since
        // instructions that never ran leave counts unsettled.
        if (LockedUp(modules_)) {
          derived().DumpLockedState();
          return false;
        }
        CheckSemaphoresSettled(semaphores(), [](int32_t count) { return count; });
        return true;
      },
      where);
}

// Runs two passes over the idle units: complete reduction chains first, then single instructions.
// Each start takes its counts and ports at once, so chains come before singles when both want the
// same ones.
template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::StartReadyInstructions(int run) {
  // Chain candidates: the position of every ready chained head, by convolution unit index.
  std::fill(chain_.begin(), chain_.end(), 0);
  uint32_t candidates = 0;
  ForEachIdle([&](const Unit& unit, const Module& module) {
    // A head known not to be chained fails this test at once; it names the instruction all
    // the same.
    if (module.head.known && !module.head.facts.chained) {
      active_unit_ = unit;
      active_id_ = module.head.facts.instr_id;
      return;
    }
    if (FailsAgain(unit, module) || !Ready(unit, module, ReadyFilter::Chained)) return;
    // The checked access refuses a convolution unit whose index is beyond the units the
    // architecture has.
    chain_.at(unit.index) = std::get<typename Ip::Convolution>(module.queue.front()).chain_position;
    ++candidates;
  });
  // A chain length below 2 forms no run, so chained heads stay queued until the lock-up dump
  // reports them.
  if (candidates >= 2) {
    // A single candidate cannot form a run. Ready has passed each member on its own, yet two
    // members waiting on one semaphore with count 1 both pass alone; RunReady therefore tests the
    // run as a whole before StartReductionRun takes anything.
    StartCompleteChains(
        chain_, static_cast<uint64_t>(std::max<int64_t>(arch_.reduction_chain_length, 0)),
        [&](uint32_t first, uint32_t last) { return RunReady(first, last); },
        [&](uint32_t first, uint32_t last) { StartReductionRun(first, last); },
        [&](uint32_t k) {
          const Unit unit{Mod::Convolution, k};
          const size_t known = modules_.size();
          const Module& module = modules_[unit];
          // Looking up a unit that has no module yet adds an empty one. The order table then lacks
          // it and is rebuilt before the single starts.
          if (modules_.size() != known) module_order_stale_ = true;
          return !module.running && !module.queue.empty() &&
                 Ready(unit, module, ReadyFilter::Chained);
        });
  }
  // Single starts in unit order: a start changes semaphores and ports, so when two units
  // compete for the last of either, the unit that sorts first wins.
  ForEachIdle([&](const Unit& unit, Module& module) {
    if (FailsAgain(unit, module)) return;
    if (Ready(unit, module, ReadyFilter::NotChained)) StartInstruction(unit, module, run);
  });
}

// Visits the idle, unblocked units in unit order using one bit per module, so units that are
// running or waiting cost almost nothing.
template <typename Derived, typename Ip>
template <typename Visit>
void SimulatorFrame<Derived, Ip>::ForEachIdle(Visit&& visit) {
  // This call comes before idle_ is read because it may rebuild the bit words.
  const std::vector<std::pair<Unit, Module*>>& order = ModuleOrder();
  for (size_t w = 0; w < idle_.size(); ++w) {
    // A visit changes at most its own module's bits, ones already taken from `bits`.
    for (uint64_t bits = idle_[w] & ~blocked_[w]; bits != 0; bits &= bits - 1) {
      // The lowest set bit is taken first and cleared by the loop step: 0b10100 yields places 2
      // and 4. Bit 5 of word 1 is place 69 in the order.
      const auto& [unit, module] = order[w * 64 + static_cast<size_t>(__builtin_ctzll(bits))];
      if (module->running || module->queue.empty()) continue;
      visit(unit, *module);
    }
  }
}

template <typename Derived, typename Ip>
const std::vector<std::pair<typename Ip::Unit, typename SimulatorFrame<Derived, Ip>::Module*>>&
SimulatorFrame<Derived, Ip>::ModuleOrder() {
  if (module_order_stale_) {
    module_order_.clear();
    // Rounds up to whole words: 64 modules need one word and 65 need two.
    idle_.assign((modules_.size() + 63) / 64, 0);
    blocked_.assign(idle_.size(), 0);
    // The waiter lists go with the blocked bits cleared above. After a rebuild no head counts as
    // blocked, so each is tested afresh.
    for (auto& waiters : sema_waiters_) waiters.clear();
    for (auto& waiters : bank_waiters_) waiters.clear();
    for (auto& [unit, module] : modules_) {
      module.order = static_cast<uint32_t>(module_order_.size());
      module_order_.emplace_back(unit, &module);
    }
    module_order_stale_ = false;
    for (const auto& [unit, module] : module_order_) MarkIdle(*module);
  }
  return module_order_;
}

// Tests whether a unit's head may start and takes nothing itself. It records in the module why a
// head failed, so that later tests can stop early.
template <typename Derived, typename Ip>
bool SimulatorFrame<Derived, Ip>::Ready(const Unit& unit, const Module& module,
                                        ReadyFilter filter) {
  // The module's own copy of the head's facts: a head that waits is tested at every event
  // time, and its module is at hand where the program's table may have left the cache.
  typename Module::HeadTest& found = module.head;
  if (!found.known) {
    // The head's first waits and claims are fetched while its facts are: every read of a new
    // head's entries misses the cache.
    __builtin_prefetch(module.decs + module.decs_at, 0, 3);
    __builtin_prefetch(module.claims + module.claims_at, 0, 3);
    found.facts = module.heads[module.queue.position()];
    found.known = true;
  }
  const HeadFacts& head = found.facts;
  active_unit_ = unit;
  active_id_ = head.instr_id;
  // A head of the wrong sort is turned away without being marked as failed, so the other pass can
  // still test it.
  if (filter != ReadyFilter::Any && head.chained != (filter == ReadyFilter::Chained)) {
    return false;
  }
  // Counts and ports have only fallen since the head failed: it fails again. Else, while the
  // wait or the bank it failed on still lacks its count or ports, it fails as well: a test
  // stops there at the latest, and everything it reaches before has been reached already.
  if (found.failed) {
    if (found.failed_at == releases_) return false;
    if (found.wait != kNoWait ? counts_[found.wait] <= 0 : *found.ports < found.taken) {
      // Notes that the failure also holds for the current release count, so a further test before
      // the next release ends at the comparison above.
      found.failed_at = releases_;
      Block(module);
      return false;
    }
  }
  // Either wait or ports is meaningful: a semaphore failure passes a null pointer, a bank failure
  // passes kNoWait. The next test uses this to choose what to read again. The reason is stored
  // before Block, which is handed nothing but the module.
  const auto fail = [&](uint32_t wait, const uint32_t* ports, uint32_t taken) {
    found.failed = true;
    found.failed_at = releases_;
    found.wait = wait;
    found.ports = ports;
    found.taken = taken;
    Block(module);
    return false;
  };
  // A semaphore enters the table when a test first reaches it. Claims are tested once every
  // wait is met; a lazy test stops at the first bank without its ports, so that an unknown bank
  // throws only once the banks before it have theirs, an eager one looks every bank up before
  // testing any.
  for (uint32_t k = module.decs_at; k < head.decs_end; ++k) {
    const uint32_t id = module.decs[k];
    if (CounterOf(id) <= 0) return fail(id, nullptr, 0);
  }
  const Claim* first = module.claims + module.claims_at;
  const Claim* end = module.claims + head.claims_end;
  if constexpr (!Ip::kLazyBankTest) {
    for (const Claim* c = first; c != end; ++c) {
      if (c->id == kNoBank) frame_internal::PortsOfBank(port_count_, c->bank);  // throws
    }
  }
  for (const Claim* c = first; c != end; ++c) {
    if (c->id == kNoBank) PortsOf(c->bank);  // throws
    const uint32_t* left = &ports_left_[c->id];
    // The bank must have all the ports of the claim free: with one of two ports in use, a claim of
    // 2 fails because 1 is less than 2.
    if (*left < c->taken) return fail(kNoWait, left, c->taken);
  }
  return true;
}

// Gives the cycles at which an instruction completes and at which it gives back its ports and
// raises its semaphores, or throws if they do not fit the clock.
template <typename Derived, typename Ip>
std::pair<int32_t, int32_t> SimulatorFrame<Derived, Ip>::EventTimes(
    int latency, int release_delay, const IpInstruction& instr) const {
  // The sum is made in 64 bits so that it cannot wrap before the range test. A start at 2147483000
  // with latency 600 and release delay 100 gives 2147483700, which is above 2147483647 and is
  // refused.
  const int64_t completion = int64_t{Now()} + latency;
  const int64_t release = completion + release_delay;
  // Records come from artifact bytes: a latency that wraps below 0 or a time past the 32-bit
  // clock is refused before the start changes anything.
  if (latency < 0 || (Ip::kRefuseNegativeReleaseDelay && release_delay < 0) ||
      release > std::numeric_limits<int32_t>::max()) {
    std::ostringstream message;
    // The latency is printed as unsigned, so one that wrapped to -1 appears as 4294967295.
    message << "The simulated time passes 2^31 - 1 cycles: a start at cycle " << Now()
            << " with latency " << static_cast<uint32_t>(latency) << " and release delay "
            << release_delay << " of ";
    std::visit([&](const auto& i) { message << i; }, instr);
    throw std::overflow_error(message.str());
  }
  return {static_cast<int32_t>(completion), static_cast<int32_t>(release)};
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::StartInstruction(const Unit& unit, Module& module, int run) {
  // Ip::kCountStartFirst decides whether a start that EventTimes refuses is still counted: here it
  // is, at the later increment it is not.
  if constexpr (Ip::kCountStartFirst) ++module.started;
  const int32_t now = Now();
  const IpInstruction& head = module.queue.front();
  // The head passed Ready just now: its facts are the module's, and every bank it claims is
  // known.
  if (!module.head.known) {
    module.head.facts = module.heads[module.queue.position()];
    module.head.known = true;
  }
  const HeadFacts& facts = module.head.facts;
  // Must stay ahead of the count, port and queue changes, because it can throw.
  const auto [completion, release] = EventTimes(facts.latency, facts.release_delay, head);

  active_unit_ = unit;
  active_id_ = facts.instr_id;
  derived().TraceStart(unit, facts.instr_id, facts.latency, now, run);
  if constexpr (!Ip::kCountStartFirst) ++module.started;

  // The waits are consumed at the start, while the increments of the same instruction are held
  // back until Release.
  for (uint32_t k = module.decs_at; k < facts.decs_end; ++k) {
    int32_t& count = CounterOf(module.decs[k]);
    SimCheck(count > 0, "sema_.at(sema) > 0");
    --count;
  }
  InFlight& flight = Occupy();
  for (uint32_t k = module.claims_at; k < facts.claims_end; ++k) {
    const Claim& claim = module.claims[k];
    uint32_t* left = &ports_left_[claim.id];
    for (uint32_t n = 0; n < claim.taken; ++n) {
      SimCheck(*left > 0, "ports_left_.at(bank) > 0");
      --*left;
    }
    // The counter's address and the number taken are kept so that Release can return exactly these
    // ports without a lookup.
    flight.claims.emplace_back(left, claim.taken);
  }
  module.running = true;
  flight.unit = unit;
  flight.module = &module;
  flight.instr_id = facts.instr_id;
  flight.is_run = false;
  flight.run.members.emplace_back(head, module.locations[module.queue.position()]);
  // Stores a range inside the program's increment list, not a copy. SetQueue keeps replaced tables
  // alive for this reason.
  flight.signals.push_back({module.incs + module.incs_at, module.incs + facts.incs_end});
  module.queue.pop_front();
  frame_internal::PrefetchHead(module.queue);
  // The ends of this instruction are the starts of the next one, so the cursors move along with
  // the queue.
  module.decs_at = facts.decs_end;
  module.incs_at = facts.incs_end;
  module.claims_at = facts.claims_end;
  // Forgets the cached facts and any recorded failure, which belonged to the old head. The local
  // facts refers to this same object, so nothing may read it after this line.
  module.head = {};
  MarkIdle(module);
  flight_.Schedule(queue_, flight, completion, release);
}

template <typename Derived, typename Ip>
typename SimulatorFrame<Derived, Ip>::InFlight& SimulatorFrame<Derived, Ip>::Occupy() {
  // A reused slot keeps the capacity of its lists.
  InFlight& flight = flight_.Occupy();
  flight.run.members.clear();
  flight.claims.clear();
  flight.signals.clear();
  return flight;
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::Upcoming(const InFlight& flight) {
  // Single instructions alone are fetched ahead; a run is left to be read when it executes.
  if (!flight.is_run)
    frame_internal::PrefetchInstruction<3>(flight.run.members.front().instruction);
}

// Carries out the effect of an instruction or run and makes its units idle. Ports and semaphores
// come later, in Release: a start at cycle 50 with latency 100 and release delay 20 frees the unit
// at 150 and its ports at 170.
template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::Complete(InFlight& flight) {
  if (!flight.is_run) {
    active_unit_ = flight.unit;
    active_id_ = flight.instr_id;
    flight.module->running = false;
    MarkIdle(*flight.module);
    derived().Apply(flight.unit, flight.run.members.front());
    return;
  }
  if constexpr (Ip::kNameRunOnCompletion) {
    active_unit_ = flight.unit;
    active_id_ = flight.instr_id;
  }
  ExecuteReductionRun(flight.run);
  // A run has no single module pointer, so each member's module is looked up by its unit index.
  for (uint32_t id = flight.run.first; id <= flight.run.last; ++id) {
    Module& module = modules_.at(Unit{Mod::Convolution, id});
    module.running = false;
    MarkIdle(module);
  }
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::Release(InFlight& flight) {
  // Heads that failed remember this number. Raising it tells Ready that their counts or ports may
  // have grown and must be read again.
  ++releases_;
  for (const auto& [begin, end] : flight.signals) {
    for (const uint32_t* id = begin; id != end; ++id) {
      ++CounterOf(*id);
      Wake(sema_waiters_[*id]);
    }
  }
  for (const auto& [left, ports] : flight.claims) {
    *left += ports;
    // The distance from the first counter is the bank's id, which selects the heads waiting for
    // that bank.
    Wake(bank_waiters_[static_cast<size_t>(left - ports_left_.data())]);
  }
  // The ranges point into program tables that may be freed once no event is pending, so they are
  // dropped now rather than when the slot is used again.
  flight.signals.clear();
}

template <typename Derived, typename Ip>
template <typename Heads>
void SimulatorFrame<Derived, Ip>::WriteLockedState(std::ostream& os, const Heads& heads) const {
  // The stream's format flags are saved here and put back at the end, so printing the report does
  // not change how the caller's later output looks.
  const std::ios_base::fmtflags flags = os.flags();
  const auto semaphores = [this](std::ostream& out) {
    for (const auto& [sema, id] : sema_ids_) {
      if (entered_[id] != 0) out << sema << " = " << counts_[id] << "\n";
    }
  };
  const auto ports = [this](std::ostream& out) {
    for (size_t id = 0; id < bank_keys_.size(); ++id) {
      const BankKey& bank = bank_keys_[id];
      out << std::get<0>(bank) << ":" << std::get<1>(bank) << " = " << ports_left_[id] << "\n";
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
  // Holds each bank once, however many members use it.
  BankList claims;
  for (uint32_t id = first; id <= last; ++id) {
    const IpInstruction& head = modules_.at(Unit{Mod::Convolution, id}).queue.front();
    for (const auto& [sema, on] : Decs(head)) {
      if (!on) continue;
      const Sema& wanted = sema;
      auto it = std::find_if(waits.begin(), waits.end(),
                             [&wanted](const auto& w) { return w.first == wanted; });
      if (it == waits.end()) {
        waits.emplace_back(sema, 1);
      } else {
        // Each further member waiting on the semaphore raises the need by one: three members
        // waiting on it require a count of at least 3.
        ++it->second;
      }
    }
    Ip::Banks(arch_, head, banks_);
    for (const BankKey& bank : banks_) {
      if (std::find(claims.begin(), claims.end(), bank) == claims.end()) claims.push_back(bank);
    }
  }
  for (const auto& [sema, needed] : waits) {
    if (CounterOf(SemaId(sema)) < needed) return false;
  }
  for (const BankKey& bank : claims) {
    // One free port is enough, matching the single port per bank that StartReductionRun takes.
    // Banks are looked up after the semaphores, so an unknown bank throws once all waits are met.
    if (PortsOf(bank) == 0) return false;
  }
  return true;
}

template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::StartReductionRun(uint32_t first, uint32_t last) {
  using Mode = typename Ip::ReductMode;
  // The division of units into groups is zero when chains are shorter than 2 or longer than the
  // number of convolution units, and no run may start then.
  CHECK(reduction_groups_);
  const int32_t now = Now();
  // The run lasts as long as its first Convolution, whatever its length.
  const IpInstruction& lead = modules_.at(Unit{Mod::Convolution, first}).queue.front();
  // Computed before any member is touched, so a run past the end of the clock is refused with all
  // queues and counts unchanged.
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
    const IpInstruction& head = module.queue.front();
    // Refers to the program's table and not to the module's cached copy, so it stays valid when
    // module.head is reset below.
    const HeadFacts& facts = module.heads[module.queue.position()];
    active_unit_ = unit;
    active_id_ = facts.instr_id;
    if (id == first) flight.instr_id = facts.instr_id;
    // Each member is traced with its own latency, although all of them complete at the time
    // derived from the first.
    derived().TraceStart(unit, facts.instr_id, facts.latency, now, 0);
    flight.run.members.emplace_back(head, module.locations[module.queue.position()]);
    flight.signals.push_back({module.incs + module.incs_at, module.incs + facts.incs_end});
    module.queue.pop_front();
    frame_internal::PrefetchHead(module.queue);
    module.decs_at = facts.decs_end;
    module.incs_at = facts.incs_end;
    module.claims_at = facts.claims_end;
    module.head = {};
    ++module.started;
    module.running = true;
    MarkIdle(module);

    const auto& instr = std::get<typename Ip::Convolution>(head);
    if (id == first) {
      reduct_mode = instr.reduct_mode;
    } else {
      SimCheck(instr.reduct_mode == reduct_mode, "instr.reduct_mode == reduct_mode");
    }
    switch (reduct_mode) {
      case Mode::SharedData:
      case Mode::SharedWeight:
        // The value counts down to the last member: a run over units 4 to 7 carries 3, 2, 1, 0.
        SimCheck(instr.reduct_sync_fix == last - id, "instr.reduct_sync_fix == last - id");
        break;
      case Mode::WideInput:
        SimCheck(instr.reduct_sync_fix == 0, "instr.reduct_sync_fix == 0");
        break;
      case Mode::WideKernel:
        // All members carry the same value, the run length less one: 3 for units 4 to 7.
        SimCheck(instr.reduct_sync_fix == last - first, "instr.reduct_sync_fix == last - first",
                 std::to_string(instr.reduct_sync_fix));
        break;
      default:
        FailCheck("0", "Unhandled reduction mode");
    }
    // Inputs are told apart by where they end. WideKernel members start at different columns but
    // end together, so 100 plus 8 and 104 plus 4 count as one input.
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
      // Each member takes its own count, which is why RunReady added up the needs of the whole
      // run.
      int32_t& count = CounterOf(SemaId(sema));
      SimCheck(count > 0, "sema_.at(sema) > 0");
      --count;
    }
    // A bank several members share is claimed once for the whole run.
    Ip::Banks(arch_, head, banks_);
    for (const BankKey& bank : banks_) {
      uint32_t* left = &PortsOf(bank);
      const auto charged = [&](const HeldPorts& c) { return c.first == left; };
      // A counter's address identifies its bank, so a bank charged for an earlier member is
      // recognised by comparing pointers.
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
      // The lists hold distinct values, so their lengths show what was shared: a SharedData run of
      // four must have four weight addresses and one input.
      SimCheck(weight_addrs.size() == run_len && input_addrs.size() == 1,
               "weight_addrs.size() == run_len && input_addrs.size() == 1");
      break;
    case Mode::SharedWeight:
      // The mirror image of SharedData: one weight address and a separate input for each member.
      SimCheck(input_addrs.size() == run_len && weight_addrs.size() == 1,
               "input_addrs.size() == run_len && weight_addrs.size() == 1");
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

// Executes the members in unit order, taking the last as the reference for the fields they share.
// In the two shared modes each member writes its own output; in the two wide modes all results are
// summed into the last member's output.
template <typename Derived, typename Ip>
void SimulatorFrame<Derived, Ip>::ExecuteReductionRun(const SimReductionRun& run) {
  using Convolution = typename Ip::Convolution;
  using Mode = typename Ip::ReductMode;
  const auto& z = std::get<Convolution>(run.members.back().instruction);
  const bool true_reduction = z.reduct_mode == Mode::WideInput || z.reduct_mode == Mode::WideKernel;
  const bool interconnect_only =
      z.reduct_mode == Mode::SharedData || z.reduct_mode == Mode::SharedWeight;
  SimCheck(true_reduction || interconnect_only, "true_reduction || interconnect_only");
  if (z.reduct_mode == Mode::WideKernel) {
    CheckWideKernelMembers(run.members.size(), [&](size_t n) -> const Convolution& {
      return std::get<Convolution>(run.members[n].instruction);
    });
  }
  const auto ok_for_reduct_mode = [&](const Convolution& conv) {
    return frame_internal::SharesReductFields<Mode>(conv, z);
  };
  for (size_t n = 0; n < run.members.size(); ++n) {
    const Record& member = run.members[n];
    const auto& conv = std::get<Convolution>(member.instruction);
    const bool is_last = n + 1 == run.members.size();
    // The last member is the reference itself and need not be compared.
    if (!is_last) SimCheck(ok_for_reduct_mode(conv), "ok_for_reduct_mode(conv)");
    const Unit unit{Mod::Convolution, run.first + static_cast<uint32_t>(n)};
    if (interconnect_only) {
      derived().Execute(unit, conv, member.location, false);
      continue;
    }
    // Every partial sum lands in the last unit's output; the first starts it as the last
    // member would, the others add to it. Only the last member's writes are traced.
    Convolution partial = conv;
    partial.output_addr = z.output_addr;
    // The order of members matters, since the first may overwrite the output. With accumulate
    // false in the last member, partial sums of 5, 7 and 2 leave 5, then 12, then 14.
    partial.accumulate = n == 0 ? z.accumulate : true;
    derived().Execute(unit, partial, member.location, !is_last);
  }
}

}  // namespace nyra::sim
