// Reduction runs of the main IP: finding complete chains, starting them as one unit of work,
// and their completion and release.
#include "ip_translate/orvik2c/simulator_with_reduction.h"

#include "ip_translate/reduction_chains.h"
#include "ip_translate/sim_check.h"

#include <glog/logging.h>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

namespace nyra::sim {
// Runs chains of Convolution or MatMul instructions, held at the heads of neighbouring convolution
// units, as single units of work. Each readiness pass notes the chain positions of the ready
// chained heads, lets StartCompleteChains pick the complete chains, and starts one when its
// members' summed needs are met. A start takes every member's semaphores and ports at once and
// schedules one completion and one release for the whole run. Completion carries out the combined
// operation and frees the units; release signals semaphores and returns ports. Counting, taking
// and returning ports must all follow ClaimsAnotherPort under the same mode, or the port table
// drifts.
inline namespace orvik2c {
namespace {

// Yields 0 for every other instruction kind, the same value StartReadyInstructions uses in its
// table for a unit with no ready chained head.
uint32_t Position(const MainIpInstruction& instr) {
  if (const auto* conv = std::get_if<axo::Convolution>(&instr)) {
    return static_cast<uint32_t>(conv->chain_position);
  }
  if (const auto* mm = std::get_if<axo::MatMul>(&instr)) {
    return static_cast<uint32_t>(mm->chain_position);
  }
  return 0;
}

uint32_t Mode(const MainIpInstruction& instr) {
  if (const auto* conv = std::get_if<axo::Convolution>(&instr)) return conv->reduct_mode;
  if (const auto* mm = std::get_if<axo::MatMul>(&instr)) return mm->reduct_mode;
  return 0;
}

// The reference points into the instruction, so it must not outlive it.
const axo::SemaMap& Decs(const MainIpInstruction& instr) {
  return std::visit([](const auto& r) -> const axo::SemaMap& { return r.decs; }, instr);
}

const axo::SemaMap& Incs(const MainIpInstruction& instr) {
  return std::visit([](const auto& r) -> const axo::SemaMap& { return r.incs; }, instr);
}

bool Contains(const std::vector<Bank>& list, const Bank& bank) {
  return std::find(list.begin(), list.end(), bank) != list.end();
}

bool in_range(int32_t x, int32_t lo, int32_t hi) { return lo <= x && x <= hi; }

// MatMul members are looked up through this too, so a run of either kind is a plain range of
// convolution unit indexes.
axo::Unit ConvUnit(uint32_t index) { return axo::Unit{axo::Mod::Convolution, index}; }

}  // namespace

SimulatorWithReductionImpl_::SimulatorWithReductionImpl_(
    const axo::Arch& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, ir::Shape>& shapes)
    : SimulatorImpl_<MainIpInstruction>(arch, buffers, shapes) {
  // The division drops a remainder: 10 units with a chain length of 4 give 2 groups.
  // StartReductionRunImpl checks the group count before it starts anything.
  if (arch_.reduction_chain_length > 1) {
    reduction_groups_ = arch_.convolution_unit_count / arch_.reduction_chain_length;
  }
  // One entry per convolution unit, sized once and reused by every pass. Clamping at 0 keeps a
  // negative count from turning into a huge size in the cast.
  table_.assign(static_cast<size_t>(std::max(arch_.convolution_unit_count, 0)), 0);
}

// Decides whether a bank the run has already used costs a further port when it is listed again. A
// repeated accumulator bank never does; a repeated data bank is free in mode 0 and a repeated
// weight bank in mode 1, both only where mem.bank is 0. For example, three members that each list
// the same such data bank once claim one port in mode 0 but three in mode 2.
bool SimulatorWithReductionImpl_::ClaimsAnotherPort(const Bank& bank, uint32_t mode) {
  switch (bank.mem.type) {
    case axo::Mem::AccMem:
      return false;
    case axo::Mem::DataMem:
      return mode != 0 || bank.mem.bank != 0;
    case axo::Mem::WeightMem:
      return mode != 1 || bank.mem.bank != 0;
    default:
      return true;
  }
}

// Adds one member's bank list to the claims of the whole run. The caller passes the same used list
// for every member, because a bank first listed by an earlier member counts as a repeat here. The
// first listing always costs a port, whatever the memory.
void SimulatorWithReductionImpl_::CountClaims(const BankList& banks, uint32_t mode,
                                              std::map<Bank, uint32_t>& claims,
                                              std::vector<Bank>& used) {
  for (const Bank& bank : banks) {
    if (!Contains(used, bank)) {
      used.push_back(bank);
      ++claims[bank];
    } else if (ClaimsAnotherPort(bank, mode)) {
      ++claims[bank];
    }
  }
}

// Sums what all members take before anything is changed. Two heads that each need the same
// semaphore at count 1 both pass Ready alone, but together they take 2, so the chain has to wait.
// Ports are summed likewise, with repeats judged by the first member's mode; the start then checks
// that the other members have that mode.
bool SimulatorWithReductionImpl_::CombinedNeedsMet(uint32_t first, uint32_t last) {
  const uint32_t mode = Mode(modules_.at(ConvUnit(first)).queue.front().instruction);
  std::map<axo::Sema, int64_t> takes;
  std::map<Bank, uint32_t> claims;
  std::vector<Bank> used;
  for (uint32_t id = first; id <= last; ++id) {
    const MainIpInstruction& head = modules_.at(ConvUnit(id)).queue.front().instruction;
    for (const auto& [sema, on] : Decs(head)) {
      if (on) ++takes[sema];
    }
    CountClaims(Banks_(head), mode, claims, used);
  }
  for (const auto& [sema, count] : takes) {
    if (Counter(sema).count < count) return false;
  }
  for (const auto& [bank, count] : claims) {
    if (ports_left_.at(bank) < count) return false;
  }
  return true;
}

// Chains are tried before the plain pass, so they get first call on free semaphores and ports.
void SimulatorWithReductionImpl_::StartReadyInstructions(int run) {
  const auto length = static_cast<uint32_t>(std::max(arch_.reduction_chain_length, 0));
  std::vector<uint32_t>& table = table_;
  // A position left from an earlier pass would make a unit look ready when it is now busy, empty
  // or short of something.
  std::fill(table.begin(), table.end(), 0);
  int32_t ready = 0;
  for (const auto& [unit, module] : Units()) {
    if (module->running || module->queue.empty()) continue;
    if (!Ready(unit, *module, ReadyFilter::Chained)) continue;
    table.at(unit.index) = Position(module->queue.front().instruction);
    ++ready;
  }
  // With fewer than two ready chained heads the chain search is skipped and only the plain pass
  // runs.
  if (ready >= 2) {
    // Checked by the architecture's validation; a zero length has no groups.
    CHECK_GT(length, 0u);
    StartCompleteChains(
        table, length,
        [&](uint32_t first, uint32_t last) {
          // A run is started and executed under the type of its first member, and std::get on a
          // member of the other kind would throw, so mixed chains are rejected here.
          bool all_matmul = true;
          bool all_convs = true;
          for (uint32_t k = first; k <= last; ++k) {
            const Module& module = modules_.at(ConvUnit(k));
            SimCheck(!(module.running || module.queue.empty()),
                     "!(module.running || module.queue.empty())");
            const MainIpInstruction& head = module.queue.front().instruction;
            all_matmul = all_matmul && std::holds_alternative<axo::MatMul>(head);
            all_convs = all_convs && std::holds_alternative<axo::Convolution>(head);
          }
          SimCheck(all_matmul || all_convs, "all_matmul || all_convs");
          // Each head passed on its own; a chain whose members together need more than is
          // free waits for a later pass.
          return CombinedNeedsMet(first, last);
        },
        [&](uint32_t first, uint32_t last) {
          if (std::holds_alternative<axo::Convolution>(
                  modules_.at(ConvUnit(first)).queue.front().instruction)) {
            StartReductionRunImpl<axo::Convolution>(first, last);
          } else {
            StartReductionRunImpl<axo::MatMul>(first, last);
          }
        },
        [&](uint32_t k) {
          // Tests the unit's head against the current queue, semaphores and ports instead of the
          // table, since a run started earlier in this pass may have used up what the head was
          // counting on.
          const axo::Unit unit = ConvUnit(k);
          Module& module = modules_[unit];
          return !module.running && !module.queue.empty() &&
                 Ready(unit, module, ReadyFilter::Chained);
        });
  }
  StartReadyInstruction(run);
}

// Starts units first to last as one run. T must be the kind all heads hold, and CombinedNeedsMet
// must have just held, since the semaphores and ports are taken here without waiting.
template <typename T>
void SimulatorWithReductionImpl_::StartReductionRunImpl(uint32_t first, uint32_t last) {
  CHECK(reduction_groups_);
  std::set<uint32_t> input_addrs;
  std::set<uint32_t> weight_addrs;
  std::vector<Bank> used;
  SimReductionRun run;
  run.first = first;
  run.last = last;
  run.instructions.reserve(last + 1 - first);
  uint32_t reduct_mode = 0;
  int64_t t = 0;
  int64_t t_data = 0;
  for (uint32_t id = first; id <= last; ++id) {
    const axo::Unit unit = ConvUnit(id);
    Module& module = modules_.at(unit);
    auto& queue = module.queue;
    // clang-format off
    SimCheck(!(module.running || queue.empty ()), "!(module.running || queue.empty ())");
    // clang-format on
    const SimInstruction<MainIpInstruction>& head = queue.front();
    // The timing is looked up by the head's place in its program, so this has to come before
    // PopHead moves that place on.
    const auto [latency, data_latency] = Timing(*module.ids, queue.position(), head.instruction);
    const int64_t end = now() + latency;
    const int64_t release = end + data_latency;
    // With the clock at 100, a first member of latency 40 and data latency 8 completes the run at
    // 140 and releases it at 148, whatever the other members' timings are. Both times are checked
    // before any queue, semaphore or port is touched.
    if (id == first) {
      // The run's times are the first member's alone.
      CheckTime(end);
      CheckTime(release);
      t = end;
      t_data = release;
    }
    // The trace records each member's own end and release, which may differ from the times at
    // which the run's events are served.
    LogStart(unit, head.location.instr_id, now(), end, release, 0);
    // The run keeps its own copy because the head leaves the queue next, while completion and
    // release still need the instruction.
    run.instructions.push_back(head);
    PopHead(module);
    ++module.started;
    module.running = true;
    const T& instr = std::get<T>(run.instructions.back().instruction);
    if (id == first) {
      reduct_mode = instr.reduct_mode;
    } else {
      SimCheck(instr.reduct_mode == reduct_mode, "instr.reduct_mode == reduct_mode");
    }
    // The expected reduct_sync_fix depends on the mode. For a run on units 4 to 7 it counts down
    // 3, 2, 1, 0 in modes 0 and 1, is 0 for every member in mode 2, and is 3 for every member in
    // mode 3.
    switch (reduct_mode) {
      case 0:
      case 1:
        SimCheck(instr.reduct_sync_fix == last - id, "instr.reduct_sync_fix == last - id");
        break;
      case 2:
        SimCheck(instr.reduct_sync_fix == 0, "instr.reduct_sync_fix == 0");
        break;
      case 3:
        SimCheck(instr.reduct_sync_fix == last - first, "instr.reduct_sync_fix == last - first",
                 Streamed(instr.reduct_sync_fix));
        break;
      default:
        FailCheck("0", Streamed("Unhandled reduction mode"));
    }
    // Inputs are compared by where they end, not where they begin: address 10 with width 6 and
    // address 11 with width 5 both give 16 and count as one input.
    input_addrs.insert(instr.input_addr + instr.input_width);
    weight_addrs.insert(instr.weight_addr);
    for (const auto& [sema, on] : instr.decs) {
      if (!on) continue;
      SimCheck(this->sema_.at(sema) > 0, "this->sema_.at(sema) > 0");
      --this->sema_.at(sema).count;
    }
    // Takes ports by the same rule CountClaims used, with one used list across all members, so the
    // total taken equals the total that was tested.
    for (const Bank& bank : Banks_(run.instructions.back().instruction)) {
      if (Contains(used, bank)) {
        if (!ClaimsAnotherPort(bank, reduct_mode)) continue;
      } else {
        used.push_back(bank);
      }
      SimCheck(this->ports_left_.at(bank), "this->ports_left_.at(bank)",
               Streamed("No ports left for ", bank.mem, ":", bank.number, " for ", instr));
      --this->ports_left_.at(bank);
    }
  }
  run.mode = reduct_mode;
  // Taken only now, so that a check that throws above leaves every slot free.
  SimReductionRun& slot = runs_.Occupy();
  slot = std::move(run);
  // One completion at t and one release at t_data serve the whole run; the members get no events
  // of their own.
  runs_.Schedule(events(), slot, t, t_data);
  // The sets drop duplicates, so a size of run_len means all members differ and a size of 1 means
  // they all agree. A mode 0 run of four therefore needs four weight addresses and one common
  // input end.
  const size_t run_len = last + 1 - first;
  // clang-format off
  switch (reduct_mode) {
    case 0:
      SimCheck(weight_addrs.size() == run_len && input_addrs.size() == 1, "weight_addrs.size() == run_len && input_addrs.size() == 1");
      break;
    case 1:
      SimCheck(input_addrs.size() == run_len && weight_addrs.size() == 1, "input_addrs.size() == run_len && weight_addrs.size() == 1");
      break;
    case 2:
      SimCheck(input_addrs.size () == run_len && weight_addrs.size () == run_len, "input_addrs.size () == run_len && weight_addrs.size () == run_len");
      break;
    case 3:
      SimCheck(input_addrs.size () == 1 && weight_addrs.size () == run_len, "input_addrs.size () == 1 && weight_addrs.size () == run_len");
      break;
  }
  // clang-format on
}

// Unpacks the members, checks each against the last one, and hands them to ExecuteReduction as one
// operation. Which fields must agree depends on the mode.
template <>
void SimulatorWithReductionImpl_::Execute<axo::Convolution>(const SimReductionRun& run) {
  std::vector<axo::Convolution> members;
  members.reserve(run.instructions.size());
  for (const auto& member : run.instructions) {
    members.push_back(std::get<axo::Convolution>(member.instruction));
  }
  const axo::Convolution& ref = members.back();
  const uint32_t mode = ref.reduct_mode;
  if (mode == 3) {
    CheckWideKernelMembers(members.size(),
                           [&](size_t k) -> const axo::Convolution& { return members[k]; });
  }
  const auto ok_for_reduct_mode = [&](const axo::Convolution* c) {
    bool ok = c->output_height == ref.output_height && c->output_width == ref.output_width &&
              c->bfloat == ref.bfloat && c->input_height == ref.input_height &&
              c->input_stride == ref.input_stride && c->top_pad == ref.top_pad &&
              c->kernel_height == ref.kernel_height && c->kernel_width == ref.kernel_width &&
              c->x_stride == ref.x_stride && c->y_stride == ref.y_stride &&
              c->zero_point == ref.zero_point && c->signed_input == ref.signed_input &&
              c->is_small == ref.is_small && c->wait_for_idle == ref.wait_for_idle &&
              c->reduct_mode == ref.reduct_mode;
    // Mode 3 members may differ in input width and left padding, but their inputs must still end
    // at the same address.
    if (mode != 3) ok = ok && c->input_width == ref.input_width && c->left_pad == ref.left_pad;
    if (mode == 0) ok = ok && c->input_addr == ref.input_addr;
    if (mode == 3) ok = ok && c->input_addr + c->input_width == ref.input_addr + ref.input_width;
    if (mode == 1) ok = ok && c->weight_addr == ref.weight_addr;
    if (mode <= 1) ok = ok && c->accumulate == ref.accumulate;
    // The sync value can be compared only from mode 2 up, where the start required it to be equal
    // for all members; in modes 0 and 1 it differs from member to member.
    if (mode >= 2) ok = ok && c->reduct_sync_fix == ref.reduct_sync_fix;
    return ok;
  };
  // The last member is the reference and is not compared with itself. Writing the bound as k + 1
  // avoids the unsigned wrap that size() - 1 would give for an empty list.
  for (size_t k = 0; k + 1 < members.size(); ++k) {
    const axo::Convolution* conv = &members[k];
    SimCheck(ok_for_reduct_mode(conv), "ok_for_reduct_mode(conv)");
  }
  ExecuteReduction(std::move(members));
}

template <>
void SimulatorWithReductionImpl_::Execute<axo::MatMul>(const SimReductionRun& run) {
  std::vector<axo::MatMul> members;
  members.reserve(run.instructions.size());
  for (const auto& member : run.instructions) {
    members.push_back(std::get<axo::MatMul>(member.instruction));
  }
  const axo::MatMul& ref = members.back();
  const uint32_t mode = ref.reduct_mode;
  if (mode == 3) {
    for (size_t k = 1; k < members.size(); ++k) {
      const axo::MatMul* prev_conv = &members[k - 1];
      const axo::MatMul* conv = &members[k];
      SimCheck(in_range(conv->input_width - prev_conv->input_width, -1, 0),
               "in_range(conv->input_width - prev_conv->input_width, -1, 0)");
      SimCheck(in_range(conv->input_addr - prev_conv->input_addr, 0, 1),
               "in_range(conv->input_addr - prev_conv->input_addr, 0, 1)");
    }
  }
  // The input and weight addresses are left out because mode 2 members each have their own, as the
  // start checks.
  const auto ok_for_reduct_mode = [&](const axo::MatMul* c) {
    return c->bfloat == ref.bfloat && c->input_height == ref.input_height &&
           c->input_width == ref.input_width && c->input_stride == ref.input_stride &&
           c->out_width == ref.out_width && c->weight_stride == ref.weight_stride &&
           c->batch == ref.batch && c->batch_broadcast_weight == ref.batch_broadcast_weight &&
           c->batch_broadcast_input == ref.batch_broadcast_input &&
           c->signed_input == ref.signed_input && c->wait_for_idle == ref.wait_for_idle &&
           c->reduct_mode == ref.reduct_mode && c->reduct_sync_fix == ref.reduct_sync_fix &&
           c->pack_mode == ref.pack_mode && c->pack_is_aligned == ref.pack_is_aligned &&
           c->pack_block_info == ref.pack_block_info && c->lock_group == ref.lock_group &&
           c->data_lock_count == ref.data_lock_count &&
           c->weight_lock_count == ref.weight_lock_count;
  };
  // For a run of two or more members, any mode other than 2 reaches FailCheck at the first one.
  for (size_t k = 0; k + 1 < members.size(); ++k) {
    if (mode != 2)
      FailCheck("false", Streamed("Reduction mode ", mode, " not supported for MatMul"));
    const axo::MatMul* conv = &members[k];
    SimCheck(ok_for_reduct_mode(conv), "ok_for_reduct_mode(conv)");
  }
  ExecuteReduction(std::move(members));
}

// The functional step runs while the units still count as busy, and only then are they freed to
// take new heads. Ports and semaphores stay held until ReleaseRun, so a freed unit may still find
// its next head short.
void SimulatorWithReductionImpl_::CompleteRun(SimReductionRun& run) {
  NoteRunCompleted();
  if (std::holds_alternative<axo::Convolution>(run.instructions.front().instruction)) {
    Execute<axo::Convolution>(run);
  } else {
    Execute<axo::MatMul>(run);
  }
  for (uint32_t k = run.first; k <= run.last; ++k) modules_.at(ConvUnit(k)).running = false;
}

// Undoes the port claims of the start: the released list plays the part of the used list, and the
// run's stored mode gives the same answer for each repeat. If two mode 0 members shared a data
// bank and took one port, exactly one goes back. Counting the release first makes heads that were
// marked short get tested again.
void SimulatorWithReductionImpl_::ReleaseRun(SimReductionRun& run) {
  NoteRunReleased();
  std::vector<Bank> released;
  for (const auto& member : run.instructions) {
    for (const auto& [sema, on] : Incs(member.instruction)) {
      // Counter enters the semaphore when it is absent, so a signal that comes before any wait on
      // it is still counted.
      if (on) ++Counter(sema).count;
    }
    for (const Bank& bank : Banks_(member.instruction)) {
      if (!Contains(released, bank)) {
        released.push_back(bank);
        ++ports_left_.at(bank);
      } else if (ClaimsAnotherPort(bank, run.mode)) {
        ++ports_left_.at(bank);
      }
    }
  }
  run.instructions.clear();
}

}  // namespace orvik2c
}  // namespace nyra::sim
