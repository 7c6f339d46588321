// The first solution of a search: by fixed rules (round robin units, the best-ranked unit per
// super-convolution group, seeded banks, the sorted compute order), or from two greedy list
// schedules guided by the priority sorter.
#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/assign_banks.h"
#include "virtual/scheduling/memory_refusal.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/priority_sorter.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::InstrId;
using instructions::InstructionVariant;

// Arranges the candidates into a binary max-heap under `lower` (a ranks strictly lower than b)
// by the bottom-up construction, so that among equal ranks the choice is the same fixed one
// whatever the container: position 0 afterwards is the chosen unit.
template <typename Lower>
void MakeMaxHeap(std::vector<Unit>& v, Lower lower) {
  const size_t m = v.size();
  if (m < 2) return;
  for (size_t p = (m - 2) / 2 + 1; p-- > 0;) {
    const Unit value = v[p];
    size_t hole = p;
    while (2 * hole + 2 < m) {
      size_t child = 2 * hole + 2;
      if (lower(v[child], v[child - 1])) --child;
      v[hole] = v[child];
      hole = child;
    }
    if (m % 2 == 0 && hole == (m - 2) / 2) {
      v[hole] = v[2 * hole + 1];
      hole = 2 * hole + 1;
    }
    while (hole > p && lower(v[(hole - 1) / 2], value)) {
      v[hole] = v[(hole - 1) / 2];
      hole = (hole - 1) / 2;
    }
    v[hole] = value;
  }
}

// The node whose instruction first writes `buf` ("?" when none does or it carries no node).
std::string NodeOfBuffer(const BufferLedger::Code& code, const BufferLedger& ledger,
                         const XBuf& buf) {
  const auto producers = ledger.buffer_producers_.find(buf);
  if (producers == ledger.buffer_producers_.end() || producers->second.empty()) return "?";
  return std::visit(
      [](const auto& i) -> std::string {
        if constexpr (requires { i.loc.tensor.id; }) {
          return i.loc.tensor.id;
        } else {
          return "?";
        }
      },
      code.instructions.at(producers->second.front()).first);
}

// Colours one memory's conflict graph; a graph the colouring cannot fit in `banks` is refused
// naming the subgraph and the node of the buffer with the most neighbours. A buffer with more
// neighbours than banks is coloured where its neighbours allow it: the pool that each output
// tile of an upsampling reads is paired with every tile, yet the tiles never meet one another.
std::map<XBuf, int> ColourOrRefuse(const std::map<XBuf, std::set<XBuf>>& conflicts, int banks,
                                   const char* memory, const BufferLedger::Code& code,
                                   const BufferLedger& ledger, const std::string& name) {
  try {
    return ColourConflicts(conflicts, banks, {});
  } catch (const NotEnoughBanksError&) {
    const auto busiest = std::max_element(
        conflicts.begin(), conflicts.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    throw NotEnoughBanksError(banks, " (" + name + ": node '" +
                                         NodeOfBuffer(code, ledger, busiest->first) +
                                         "' writes a buffer of " + memory + " used together with " +
                                         std::to_string(busiest->second.size()) + " others)");
  }
}

}  // namespace

void SeedBanks(const BufferLedger& ledger, const Arch& arch, Random& random, Solution& solution,
               const BufferLedger::Code& code, const std::string& name) {
  std::vector<buffer::XBuf> data_list;
  std::vector<buffer::XBuf> weight_list;
  for (const buffer::XBuf& buf : ledger.root_buffers_) {
    const Memory memory = buffer::BufType(buf);
    if (memory == Memory::DATA_MEM) data_list.push_back(buf);
    if (memory == Memory::WEIGHT_MEM) weight_list.push_back(buf);
    solution.duplicates[buf] = {0};
  }
  random.Shuffle(data_list);
  for (size_t k = 0; k < data_list.size(); ++k) {
    solution.bank_of[DupOf(data_list[k], 0)] = {Memory::DATA_MEM,
                                                static_cast<int>(k % arch.data_mem_banks)};
  }
  random.Shuffle(weight_list);
  for (size_t k = 0; k < weight_list.size(); ++k) {
    solution.bank_of[DupOf(weight_list[k], 0)] = {Memory::WEIGHT_MEM,
                                                  static_cast<int>(k % arch.weight_mem_banks)};
  }
  for (const auto& [buf, bank] : ColourOrRefuse(ledger.adjacent_data_buffers_, arch.data_mem_banks,
                                                "data memory", code, ledger, name)) {
    solution.bank_of[DupOf(buf, 0)] = {Memory::DATA_MEM, bank};
  }
  for (const auto& [buf, bank] :
       ColourOrRefuse(ledger.adjacent_weight_buffers_, arch.weight_mem_banks, "weight memory", code,
                      ledger, name)) {
    solution.bank_of[DupOf(buf, 0)] = {Memory::WEIGHT_MEM, bank};
  }
}

std::vector<ScheduleId> Scheduler::ComputeOrder() const {
  // Weight buffers that activations write stay in place until their last reader: the allocator
  // spills only loaded weights. The sorted order walks the code layer after layer, so the
  // scores of every head (or row band) of a long attention are scaled before the first of them
  // is reduced and all of them are held until their exponents. Where that holds more than half
  // of the weight memory, each result is finished with what it needs before the next is begun.
  const int64_t half =
      static_cast<int64_t>(arch_.weight_mem_banks) * arch_.weight_mem_bank_size / 2;
  int64_t total = 0;
  for (const XBuf& root : WrittenWeightRoots()) total += buffer_ledger_.buf_traits_.at(root).size;
  if (total <= half) return SortedComputeIds(false);
  XBuf held;
  const std::vector<ScheduleId> sorted = SortedComputeIds(true);
  const int64_t sorted_peak = WrittenWeightPeak(sorted, &held);
  if (sorted_peak <= half) return SortedComputeIds(false);
  const std::vector<ScheduleId> demand = DemandOrderedComputeIds(true);
  const int64_t demand_peak = WrittenWeightPeak(demand, &held);
  const int64_t capacity = 2 * half;
  const auto node_of = [this](const XBuf& buf) { return NodeOfBuffer(code_, buffer_ledger_, buf); };
  // Where neither order fits, the demand walk that takes each id's predecessors last first: a
  // row maximum over the heads of two images then has the later image's head, and the whole
  // attention before it that the head waits for, computed and let go before the first image's
  // scores are written. Only orders that fit are taken from it.
  const auto last_first = [&]() -> std::optional<std::vector<ScheduleId>> {
    const std::vector<ScheduleId> order = DemandOrderedComputeIds(true, true);
    if (WrittenWeightPeak(order) > capacity) return std::nullopt;
    if (WrittenWeightBanksPeak(order) > arch_.weight_mem_banks) return std::nullopt;
    return DemandOrderedComputeIds(false, true);
  };
  if (std::min(sorted_peak, demand_peak) > capacity) {
    if (std::optional<std::vector<ScheduleId>> order = last_first()) return *std::move(order);
    throw MemoryRefusal(name_ + ": node '" + node_of(held) + "' and the nodes beside it write " +
                        std::to_string(std::min(sorted_peak, demand_peak)) +
                        " words of weight memory that are all needed at once, more than "
                        "the weight memory's " +
                        std::to_string(capacity) + " words; such buffers are never spilled");
  }
  // Two buffers of more than half a bank never share one: in words they may fit where in banks
  // they do not.
  XBuf wide;
  const int64_t sorted_banks = WrittenWeightBanksPeak(sorted, &wide);
  if (sorted_banks > arch_.weight_mem_banks) {
    const int64_t demand_banks = WrittenWeightBanksPeak(demand, &wide);
    if (demand_banks > arch_.weight_mem_banks) {
      if (std::optional<std::vector<ScheduleId>> order = last_first()) return *std::move(order);
      throw MemoryRefusal(
          name_ + ": node '" + node_of(wide) + "' and the nodes beside it write " +
          std::to_string(std::min(sorted_banks, demand_banks)) +
          " buffers of weight memory of more than half a bank (" +
          std::to_string(arch_.weight_mem_bank_size / 2) +
          " words) each that are all needed at once, more than the weight memory's " +
          std::to_string(arch_.weight_mem_banks) +
          " banks; no two share a bank, and such buffers are never spilled");
    }
  }
  if (demand_peak >= sorted_peak) return SortedComputeIds(false);
  return DemandOrderedComputeIds(false);
}

Solution Scheduler::InitialSolution() {
  Solution solution;

  std::map<Module, std::vector<Unit>> unit_cache;
  std::map<Module, size_t> next_unit;
  for (InstrId id : code_.program_order) {
    const InstructionVariant& instr = code_.instructions.at(id).first;
    if (IsConv(id) || std::holds_alternative<instructions::MergeSubTiles>(instr) || IsAct(id)) {
      continue;
    }
    const Module module = instructions::ModuleType(instr);
    auto cached = unit_cache.find(module);
    if (cached == unit_cache.end()) {
      cached = unit_cache.emplace(module, AssignableToUnits(module)).first;
    }
    size_t& i = next_unit[module];
    const Unit unit = cached->second.at(i);
    i = (i + 1) % cached->second.size();
    solution.non_conv_unit_of[id] = unit;
  }

  const bool shared_data = config_.shared_data_mode;
  const bool shared_weight = config_.shared_weight_mode;
  const bool wide_input = config_.wide_input_mode;
  const bool wide_kernel = config_.wide_kernel_mode;
  const bool any_mode = shared_data || shared_weight || wide_input || wide_kernel;
  std::map<Unit, int> group_load;
  for (SuperGroupId g : GroupIds()) {
    const SuperConvGroup& group = super_conv_groups_.at(g);
    std::vector<Unit> candidates = AssignableToUnits(group.type);
    CHECK(!candidates.empty()) << "no unit for the super-convolution group " << g;
    size_t n = std::numeric_limits<size_t>::max();
    for (IdGen<SuperConv>::Id s : group.super_convs)
      n = std::min(n, super_conv_.at(s).convs.size());
    const auto capacity = [&](const Unit& u) {
      const size_t c =
          any_mode ? static_cast<size_t>(u.index % arch_.reduction_chain_length) + 1 : 1;
      return std::min(n, c);
    };
    const auto lower = [&](const Unit& a, const Unit& b) {
      const size_t ca = capacity(a);
      const size_t cb = capacity(b);
      if (ca != cb) return ca < cb;
      return group_load[a] > group_load[b];
    };
    MakeMaxHeap(candidates, lower);
    const Unit chosen = candidates.front();
    for (IdGen<SuperConv>::Id s : group.super_convs) solution.super_conv_unit_of[s] = chosen;
    ++group_load[chosen];
  }

  SeedBanks(buffer_ledger_, arch_, random_, solution, code_, name_);
  solution.compute_order = ComputeOrder();
  for (const auto& [id, super_conv] : super_conv_) solution.super_conv_order[id] = super_conv.convs;
  return solution;
}

Solution Scheduler::InitialSchedule(Partition& partition, bool ignore_allocation) {
  CHECK(partition.scheduler_ != nullptr) << "the partition needs a fresh list scheduler";
  PrioritySorter sorter(code_, name_, instr_preds_, instr_succs_, super_conv_, super_conv_groups_,
                        *this);
  ListScheduler& list_scheduler = *partition.scheduler_;
  list_scheduler.InitialSchedule(sorter, true, ignore_allocation, *this);

  std::unordered_map<Module, std::vector<InstrId>> loads;
  for (InstrId id : code_.program_order) {
    const Module module = instructions::ModuleType(code_.instructions.at(id).first);
    if (module == Module::LOAD_WEIGHT || module == Module::LOAD_TILE) loads[module].push_back(id);
  }
  // By first use; a load nobody used goes last, equal keys by ascending id.
  const auto& first_use = list_scheduler.FirstUse();
  const auto use_of = [&first_use](InstrId id) {
    return first_use.contains(id) ? first_use.at(id) : std::numeric_limits<int64_t>::max();
  };
  for (auto& entry : loads) {
    std::sort(entry.second.begin(), entry.second.end(), [&](InstrId a, InstrId b) {
      const int64_t ua = use_of(a);
      const int64_t ub = use_of(b);
      if (ua != ub) return ua < ub;
      return a < b;
    });
  }
  sorter.ChangeLoadsPriority(loads);
  return list_scheduler.InitialSchedule(sorter, false, ignore_allocation, *this);
}

}  // namespace nyra::compile::schedule
