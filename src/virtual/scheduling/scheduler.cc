// Building a scheduler: the architecture checks, the ledgers, the super convolutions, the
// precedence between instructions and between schedulable ids, the batch relatives, and the
// queries over them.
#include "virtual/scheduling/scheduler.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "virtual/instruction_queries.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/super_conv_ledger.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::InstructionVariant;

// The architecture fields the stages divide by, take modulo or need for transfers to take time.
const Arch& CheckedArch(const Arch& arch) {
  // Called from the initialiser of arch_, so a rejected architecture ends construction before any
  // of the constructor's body runs. The first field that fails is the one named in the exception.
  const auto at_least_one = [](int32_t value, const char* field) {
    if (value >= 1) return;
    throw std::invalid_argument(std::string("The scheduler needs ") + field +
                                " to be at least 1, got " + std::to_string(value));
  };
  at_least_one(arch.act_unit_count, "act_unit_count");
  at_least_one(arch.reduction_chain_length, "reduction_chain_length");
  at_least_one(arch.data_mem_banks, "data_mem_banks");
  at_least_one(arch.weight_mem_banks, "weight_mem_banks");
  // Widened to 64 bits before multiplying, so the product cannot overflow. With 32 channels of 8
  // bits the product is 256, which passes for an axi_data_width of 256 and throws for 512.
  const int64_t pixel_bits = static_cast<int64_t>(arch.channels) * arch.a_width;
  if (pixel_bits < arch.axi_data_width) {
    throw std::invalid_argument("The scheduler needs channels * a_width (" +
                                std::to_string(pixel_bits) + ") to be at least axi_data_width (" +
                                std::to_string(arch.axi_data_width) +
                                "): loads and stores would take no time");
  }
  return arch;
}

// Walks the program order, so an instruction held in the map but absent from that order is not
// carried over, and an id without an instruction throws from at().
Scheduler::Code CopyCode(const Scheduler::Code& code) {
  Scheduler::Code copy(code.id_gen);
  for (InstrId id : code.program_order) {
    copy.insertAt(code.instructions.at(id).first, copy.program_order.end());
  }
  return copy;
}

// Id 0 marks empty slots in this map and must never be inserted as a key. That fits the rest of
// the code, where a second id of 0 means there is none.
DependencyMap EmptyDependencyMap() {
  DependencyMap map(32);
  map.set_empty_key(InstrId{0});
  return map;
}

// The visitor is generic, so every instruction alternative must have an id2 member. It names the
// instruction that represents a set of batch relatives, or is 0.
InstrId SecondId(const InstructionVariant& instr) {
  return std::visit([](const auto& i) { return i.id2; }, instr);
}

bool IsMerge(const InstructionVariant& instr) {
  return std::holds_alternative<instructions::MergeSubTiles>(instr);
}

bool IsStdAct(const InstructionVariant& instr) {
  return std::holds_alternative<instructions::ActRegular>(instr) ||
         std::holds_alternative<instructions::ActResidual>(instr);
}

buffer::XBuf ValueOf(const buffer::BufferRef& ref) {
  return std::visit([](const auto& r) { return buffer::XBuf(r.get()); }, ref);
}

bool IsDummyStore(const InstructionVariant& instr) {
  return std::holds_alternative<instructions::DummyStore<buffer::WBuf>>(instr) ||
         std::holds_alternative<instructions::DummyStore<buffer::DBuf>>(instr);
}

}  // namespace

// The scheduler works on its own copy of the code, and def_use_ is built from that copy, not from
// the argument. The body's steps depend on each other: the super convolutions need the buffer
// ledger, the precedence needs the super convolutions and their traits, and the id list needs the
// groups.
Scheduler::Scheduler(const Arch& arch, const SchedulerConfig& config, const Code& code,
                     const std::string& name, ProgressBars& progress_bars, thread_pool& pool)
    : arch_(CheckedArch(arch)),
      config_(config),
      code_(CopyCode(code)),
      name_(name),
      def_use_(code_),
      latency_ledger_(arch_),
      reduction_ledger_(arch_),
      random_(arch_),
      instr_preds_(EmptyDependencyMap()),
      instr_succs_(EmptyDependencyMap()),
      checkpoints_(config, name),
      progress_bars_(progress_bars),
      pool_(pool) {
  buffer_ledger_.Populate(code_);
  buffer_ledger_.Check();
  latency_ledger_.Populate(code_);
  // Every mode is read, so that a deprecated one warns.
  const bool shared_data = config_.shared_data_mode;
  const bool shared_weight = config_.shared_weight_mode;
  const bool wide_input = config_.wide_input_mode;
  const bool wide_kernel = config_.wide_kernel_mode;
  // Testing the copies keeps the short-circuit of || from skipping the read of a later mode. The
  // ledger stays empty when all four are off.
  if (shared_data || shared_weight || wide_input || wide_kernel) {
    reduction_ledger_.Populate(code_);
  }
  PopulateSuperConvs();
  PopulatePrecedence();
  PopulateAllIds();
}

void Scheduler::PopulateSuperConvs() {
  // The qualified name is needed because the member function of the same name hides the free one.
  schedule::PopulateSuperConvs(code_, def_use_, buffer_ledger_, super_conv_ids_, group_ids_,
                               super_conv_, super_conv_groups_, comp_traits_);
}

// Sorted by id, so that nothing built from this list depends on the iteration order of the group
// map.
std::vector<SuperGroupId> Scheduler::GroupIds() const {
  std::vector<SuperGroupId> ids;
  ids.reserve(super_conv_groups_.size());
  for (const auto& entry : super_conv_groups_) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Works in three steps: predecessor and successor sets between instructions, the same edges lifted
// to super-convolution groups, and finally the sorted lists in preds_ and succs_. Relies on
// producers standing before their consumers in program order.
void Scheduler::PopulatePrecedence() {
  // Gives every instruction an entry, even an empty one, so the at() calls below succeed. As no
  // key is added later, the references taken into these maps stay valid.
  for (InstrId id : code_.program_order) {
    instr_preds_[id];
    instr_succs_[id];
  }
  for (InstrId x : code_.program_order) {
    const InstructionVariant& producer = code_.instructions.at(x).first;
    const auto [first, last] = def_use_.successors.equal_range(x);
    for (auto it = first; it != last; ++it) {
      const InstrId y = it->second;
      const InstructionVariant& consumer = code_.instructions.at(y).first;
      std::set<InstrId>& preds = instr_preds_.at(y);
      // A merge is transparent to its consumers: if p and q feed merge m and m feeds y, then y
      // waits for p and q and not for m. A merge therefore never appears in a predecessor set,
      // though it has one itself.
      if (IsMerge(producer)) {
        // Producers come before their consumers, so the merge's set is complete already.
        const std::set<InstrId>& inherited = instr_preds_.at(x);
        preds.insert(inherited.begin(), inherited.end());
      } else if (schedule::IsConv(producer) && IsStdAct(consumer)) {
        // The activation waits for all convolutions of the super convolution, not just for the one
        // whose result it reads.
        const IdGen<SuperConv>::Id super_id = comp_traits_.at(x).super_conv;
        CHECK(super_conv_.at(super_id).acts.size() > 0);
        const std::vector<InstrId>& convs = super_conv_.at(super_id).convs;
        preds.insert(convs.begin(), convs.end());
      } else if (schedule::IsConv(producer) && schedule::IsConv(consumer)) {
        // Edges between two convolutions are left out of these sets, so neither the instruction
        // maps nor the lifted lists order convolutions by them.
        continue;
      } else {
        preds.insert(x);
      }
    }
  }
  for (InstrId y : code_.program_order) {
    // Successors are the exact mirror of the finished predecessor sets, so they must be filled
    // after the loop above.
    for (InstrId p : instr_preds_.at(y)) instr_succs_.at(p).insert(y);
  }

  // Instruction edges lifted to the groups of their conv-type and act ends.
  std::map<ScheduleId, std::set<ScheduleId>> lifted;
  const auto conv_or_act = [this](InstrId id) { return IsConv(id) || IsAct(id); };
  for (InstrId x : code_.program_order) {
    if (IsMerge(code_.instructions.at(x).first)) continue;
    const std::set<InstrId>& preds = instr_preds_.at(x);
    if (!conv_or_act(x)) {
      // An ordinary instruction takes its predecessors as they are. Convolutions and activations
      // among them are dropped further down, where their groups stand in for them.
      lifted[x].insert(preds.begin(), preds.end());
      continue;
    }
    const ScheduleId group = super_conv_.at(comp_traits_.at(x).super_conv).group;
    std::set<ScheduleId>& of_group = lifted[group];
    of_group.insert(preds.begin(), preds.end());
    // Earlier producers may have put their groups on x through the loop below; these move on to
    // x's own group. Since a convolution also puts its group on an activation of the same group, a
    // group can become its own predecessor, which later code has to tolerate.
    const std::set<ScheduleId>& of_x = lifted[x];
    of_group.insert(of_x.begin(), of_x.end());
    for (InstrId s : instr_succs_.at(x)) lifted[s].insert(group);
  }

  for (InstrId x : code_.program_order) {
    if (IsMerge(code_.instructions.at(x).first) || conv_or_act(x)) continue;
    // Creates entries for ids without edges too, because ClosestSucc and ClosestPred look them up
    // with at().
    preds_[x];
    succs_[x];
  }
  for (SuperGroupId g : GroupIds()) {
    preds_[g];
    succs_[g];
  }
  // Convolutions and activations are represented by their group, so their own ids are dropped both
  // as keys and as predecessors.
  const auto is_member = [&](const ScheduleId& id) {
    const InstrId* instr = std::get_if<InstrId>(&id);
    return instr != nullptr && conv_or_act(*instr);
  };
  for (const auto& [id, preds] : lifted) {
    if (is_member(id)) continue;
    for (const ScheduleId& p : preds) {
      if (is_member(p)) continue;
      preds_[id].push_back(p);
      succs_[p].push_back(id);
    }
  }
  for (auto& entry : preds_) std::sort(entry.second.begin(), entry.second.end());
  for (auto& entry : succs_) std::sort(entry.second.begin(), entry.second.end());
}

// all_ids_ receives the instructions scheduled alone in program order, then the groups in
// ascending order. Convolutions and standard activations appear through their groups, and merges
// do not appear at all.
void Scheduler::PopulateAllIds() {
  for (InstrId x : code_.program_order) {
    const InstructionVariant& instr = code_.instructions.at(x).first;
    const InstrId r = SecondId(instr);
    // The representative is left out of its own list: if instructions 7, 8 and 9 all have second
    // id 7, relatives_[7] is {8, 9}, and BatchRelatives puts 7 back in front.
    if (r != InstrId{0} && r != x) relatives_[r].push_back(x);
    if (!schedule::IsConv(instr) && !IsStdAct(instr) && !IsMerge(instr)) all_ids_.push_back(x);
  }
  for (SuperGroupId g : GroupIds()) {
    all_ids_.push_back(g);
    const SuperConvGroup& group = super_conv_groups_.at(g);
    const InstrId c = super_conv_.at(group.super_convs.front()).convs.front();
    // Needs the instruction relatives from the loop above. They are returned by value, so adding
    // entries to relatives_ in this loop is harmless. The list contains c itself, so the group
    // ends up among its own relatives, unlike an instruction.
    for (const ScheduleId& relative : BatchRelatives(c)) {
      const InstrId r = std::get<InstrId>(relative);
      const SuperGroupId gr = super_conv_.at(comp_traits_.at(r).super_conv).group;
      const SuperConvGroup& other = super_conv_groups_.at(gr);
      // Related groups must match position by position: as many super convolutions, and in each
      // pair as many convolutions and activations. The ids themselves are not compared.
      bool same = group.super_convs.size() == other.super_convs.size();
      for (size_t k = 0; same && k < group.super_convs.size(); ++k) {
        const SuperConv& a = super_conv_.at(group.super_convs[k]);
        const SuperConv& b = super_conv_.at(other.super_convs[k]);
        same = a.convs.size() == b.convs.size() && a.acts.size() == b.acts.size();
      }
      if (!same) {
        std::ostringstream text;
        text << "Related groups G" << InstrId(static_cast<int64_t>(g)) << " and G"
             << InstrId(static_cast<int64_t>(gr)) << " have different structure";
        throw std::logic_error(text.str());
      }
      relatives_[g].push_back(gr);
    }
  }
}

bool Scheduler::IsConv(InstrId id) const { return schedule::IsConv(code_, id); }

bool Scheduler::IsAct(InstrId id) const { return schedule::IsAct(code_, id); }

std::vector<Unit> Scheduler::AllUnits(Module module) const {
  return schedule::AllUnits(arch_, config_, module);
}

std::vector<Unit> Scheduler::AssignableToUnits(Module module) const {
  return schedule::AssignableToUnits(arch_, config_, module);
}

int Scheduler::BatchIndex(const ScheduleId& id) const {
  if (const InstrId* instr = std::get_if<InstrId>(&id)) {
    return instructions::GetBatchIndex(code_.instructions.at(*instr).first);
  }
  // The first convolution of the first super convolution stands for the whole group.
  const SuperConvGroup& group = super_conv_groups_.at(std::get<SuperGroupId>(id));
  const InstrId first = super_conv_.at(group.super_convs.front()).convs.front();
  return instructions::GetBatchIndex(code_.instructions.at(first).first);
}

// A group returns the stored list, which includes the group itself, and throws if there is none.
// An instruction gets its representative first and then the others in program order; without
// relatives the result is just the instruction.
std::vector<ScheduleId> Scheduler::BatchRelatives(const ScheduleId& id) const {
  if (std::holds_alternative<SuperGroupId>(id)) {
    const auto it = relatives_.find(id);
    if (it == relatives_.end()) throw std::out_of_range("unordered_map::at");
    return it->second;
  }
  const InstrId x = std::get<InstrId>(id);
  const InstrId second = SecondId(code_.instructions.at(x).first);
  const ScheduleId key = second != InstrId{0} ? second : x;
  std::vector<ScheduleId> result{key};
  const auto it = relatives_.find(key);
  if (it != relatives_.end()) result.insert(result.end(), it->second.begin(), it->second.end());
  return result;
}

// Batches are cut into blocks of batch_interleave. With n = 4 and batch 6, the current block
// covers 4 to 7 and the previous one 0 to 3; batch 2 has no previous block and gives an empty
// result. Without interleaving, the current block is the instruction alone and the previous one is
// the batch just before.
std::vector<InstrId> Scheduler::BatchGroupRelatives(InstrId id, bool previous) const {
  int n = config_.batch_interleave;
  const int b = BatchIndex(id);
  int first = 0;
  if (!previous) {
    if (n <= 1) return {id};
    first = b - b % n;
  } else {
    n = std::max(n, 1);
    if (b < n) return {};
    first = b - b % n - n;
  }
  std::vector<InstrId> result;
  for (const ScheduleId& relative : BatchRelatives(id)) {
    const InstrId r = std::get<InstrId>(relative);
    const int rb = BatchIndex(r);
    if (rb >= first && rb < first + n) result.push_back(r);
  }
  return result;
}

std::vector<ScheduleId> Scheduler::SortedComputeIds(bool with_transfers) const {
  return ComputeIdsFrom(all_ids_, with_transfers, false);
}

std::vector<ScheduleId> Scheduler::DemandOrderedComputeIds(bool with_transfers,
                                                           bool last_predecessor_first) const {
  // The ids nothing else waits for, in their order, then the others: every walk starts at a
  // result and takes in what it needs.
  const auto is_sink = [this](const ScheduleId& id) {
    const auto succs = succs_.find(id);
    if (succs == succs_.end()) return true;
    // A group may be listed as its own successor, which must not keep it from counting as a sink.
    return std::all_of(succs->second.begin(), succs->second.end(),
                       [&id](const ScheduleId& s) { return s == id; });
  };
  std::vector<ScheduleId> roots;
  roots.reserve(all_ids_.size());
  for (const ScheduleId& id : all_ids_) {
    if (is_sink(id)) roots.push_back(id);
  }
  // The remaining ids are kept as roots too, since ComputeIdsFrom has to be able to visit every id
  // before it stops.
  for (const ScheduleId& id : all_ids_) {
    if (!is_sink(id)) roots.push_back(id);
  }
  return ComputeIdsFrom(roots, with_transfers, last_predecessor_first);
}

std::vector<buffer::XBuf> Scheduler::WrittenWeightRoots() const {
  std::vector<XBuf> roots;
  for (const XBuf& root : buffer_ledger_.root_buffers_) {
    if (buffer::BufType(root) != Memory::WEIGHT_MEM) continue;
    const auto producers = buffer_ledger_.buffer_producers_.find(root);
    if (producers == buffer_ledger_.buffer_producers_.end()) continue;
    // A root counts as written when at least one producer is not a load. Roots without producers
    // are left out.
    const bool loaded = std::all_of(
        producers->second.begin(), producers->second.end(),
        [this](InstrId p) { return instructions::IsLoad(code_.instructions.at(p).first); });
    if (!loaded) roots.push_back(root);
  }
  return roots;
}

int64_t Scheduler::WrittenWeightPeak(const std::vector<ScheduleId>& order, XBuf* held) const {
  return WrittenWeightPeakOf(order, held, [](int64_t size) { return size; });
}

int64_t Scheduler::WrittenWeightBanksPeak(const std::vector<ScheduleId>& order, XBuf* held) const {
  const int64_t bank = arch_.weight_mem_bank_size;
  // Counts the buffers larger than half a bank, as no two of them fit into one bank together. With
  // a bank size of 1024, a size of 600 counts as 1 and 512 as 0.
  return WrittenWeightPeakOf(order, held,
                             [bank](int64_t size) -> int64_t { return 2 * size > bank; });
}

// Sweeps over the order, adding a buffer's weight at its first write and removing it after its
// last use, and returns the highest sum. The caller's `held` receives the buffer whose start first
// reached that peak and is left untouched when the peak is 0.
int64_t Scheduler::WrittenWeightPeakOf(const std::vector<ScheduleId>& order, XBuf* held,
                                       const std::function<int64_t(int64_t)>& weigh) const {
  const std::vector<XBuf> roots = WrittenWeightRoots();
  if (roots.empty()) return 0;
  std::unordered_map<InstrId, int64_t> position;
  for (size_t k = 0; k < order.size(); ++k) {
    const auto pos = static_cast<int64_t>(k);
    if (const InstrId* instr = std::get_if<InstrId>(&order[k])) {
      position[*instr] = pos;
      continue;
    }
    const SuperConvGroup& group = super_conv_groups_.at(std::get<SuperGroupId>(order[k]));
    // All members of a group share the position of the group.
    for (IdGen<SuperConv>::Id s : group.super_convs) {
      const SuperConv& super_conv = super_conv_.at(s);
      for (InstrId c : super_conv.convs) position[c] = pos;
      for (InstrId a : super_conv.acts) position[a] = pos;
    }
  }
  // (position, change of the words held): a buffer is held from its first write to its last
  // use, both ends included.
  std::vector<std::tuple<int64_t, int64_t, size_t>> changes;  // with the root's index
  for (size_t r = 0; r < roots.size(); ++r) {
    const XBuf& root = roots[r];
    int64_t first = INT64_MAX;
    int64_t last = INT64_MIN;
    const auto extend = [&](InstrId id, bool writes) {
      const auto pos = position.find(id);
      if (pos == position.end()) return;
      // Only a write can open the interval, while reads and writes both extend its end. If no
      // producer is in the order, `first` stays at its maximum and the root is skipped below.
      if (writes) first = std::min(first, pos->second);
      last = std::max(last, pos->second);
    };
    for (InstrId p : buffer_ledger_.buffer_producers_.at(root)) extend(p, true);
    const auto consumers = buffer_ledger_.buffer_consumers_.find(root);
    if (consumers != buffer_ledger_.buffer_consumers_.end()) {
      for (InstrId c : consumers->second) extend(c, false);
    }
    if (first > last) continue;
    const int64_t size = weigh(buffer_ledger_.buf_traits_.at(root).size);
    if (size == 0) continue;
    changes.emplace_back(first, size, r);
    changes.emplace_back(last + 1, -size, r);
  }
  // At equal positions the negative changes sort first, so a buffer released there does not
  // overlap one that starts there. Size 10 held over 2 to 4 and size 6 over 5 to 7 peak at 10;
  // were the second to start at 4, the peak would be 16.
  std::sort(changes.begin(), changes.end());
  int64_t words = 0;
  int64_t peak = 0;
  for (const auto& [pos, change, r] : changes) {
    words += change;
    if (words <= peak) continue;
    peak = words;
    if (held != nullptr) *held = roots[r];
  }
  return peak;
}

// Produces an order in which ids follow their predecessors, by depth-first walks from the roots in
// rounds of batches. With an interleave of 2, the first round starts from roots of batches 0 and
// 1, the next adds 2 and 3. After an id enters the result, its batch relatives within the limit
// are walked, which keeps them close together.
std::vector<ScheduleId> Scheduler::ComputeIdsFrom(const std::vector<ScheduleId>& roots,
                                                  bool with_transfers,
                                                  bool last_predecessor_first) const {
  std::vector<ScheduleId> result;
  if (all_ids_.empty()) return result;
  const int interleave = config_.batch_interleave;
  const int step = interleave >= 1 ? interleave : 1;
  int limit = 0;
  std::set<ScheduleId> visited;

  // Decides only what is listed. An id that does not enter still has its predecessors walked, so
  // compute behind a transfer is found without transfers too, but its relatives are not followed.
  const auto enters = [&](const ScheduleId& id) {
    if (std::holds_alternative<SuperGroupId>(id)) return true;
    const InstructionVariant& instr = code_.instructions.at(std::get<InstrId>(id)).first;
    if (IsMerge(instr)) return false;
    return with_transfers || instructions::ModuleType(instr) == Module::ACTIVATION;
  };

  // The depth-first walk with an explicit stack, so that long codes cannot exhaust the call
  // stack: a frame walks its predecessors, then (once it has entered the result) its relatives.
  struct Frame {
    ScheduleId id;
    bool relatives;
    std::vector<ScheduleId> items;
    size_t next;
  };
  std::vector<Frame> stack;
  const auto push = [&](const ScheduleId& id) {
    // Marked when pushed and not when listed, so a group that is its own predecessor is not walked
    // again.
    visited.insert(id);
    const auto preds = preds_.find(id);
    stack.push_back(
        Frame{id, false, preds == preds_.end() ? std::vector<ScheduleId>{} : preds->second, 0});
    if (last_predecessor_first) std::reverse(stack.back().items.begin(), stack.back().items.end());
  };
  const auto dfs = [&](const ScheduleId& root) {
    push(root);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.items.size()) {
        // Copied out of the frame because push may reallocate the stack and leave `frame`
        // dangling; the loop fetches it anew after each push.
        const ScheduleId item = frame.items[frame.next++];
        if (visited.contains(item)) continue;
        // Relatives beyond the limit stay unvisited for a later round. Predecessors are taken
        // whatever their batch, since the id cannot be listed without them.
        if (frame.relatives && BatchIndex(item) >= limit) continue;
        push(item);
        continue;
      }
      if (frame.relatives) {
        stack.pop_back();
        continue;
      }
      if (!enters(frame.id)) {
        stack.pop_back();
        continue;
      }
      // Reached only when all predecessors are finished, which puts them earlier in the result.
      // The same frame is then reused for the relatives.
      result.push_back(frame.id);
      frame.relatives = true;
      frame.items = BatchRelatives(frame.id);
      frame.next = 0;
    }
  };

  while (true) {
    limit += step;
    for (const ScheduleId& id : roots) {
      if (!visited.contains(id) && BatchIndex(id) < limit) dfs(id);
    }
    // Both callers pass all of all_ids_ as roots, so the count is reached once the limit passes
    // the largest batch index. Roots from which some ids cannot be reached could keep the loop
    // from ending.
    if (visited.size() >= all_ids_.size()) break;
  }
  return result;
}

// Returns the position of the nearest direct successor after i, or ids.size() if none follows.
// With ClosestPred it bounds the positions, both ends excluded, to which entry i can move without
// passing a direct neighbour.
int Scheduler::ClosestSucc(const std::vector<ScheduleId>& ids, int i) const {
  const std::vector<ScheduleId>& succs = succs_.at(ids.at(static_cast<size_t>(i)));
  for (size_t j = static_cast<size_t>(i) + 1; j < ids.size(); ++j) {
    if (std::find(succs.begin(), succs.end(), ids[j]) != succs.end()) return static_cast<int>(j);
  }
  return static_cast<int>(ids.size());
}

// The mirror of ClosestSucc; -1 means that no direct predecessor stands before i.
int Scheduler::ClosestPred(const std::vector<ScheduleId>& ids, int i) const {
  const std::vector<ScheduleId>& preds = preds_.at(ids.at(static_cast<size_t>(i)));
  for (int j = i - 1; j >= 0; --j) {
    if (std::find(preds.begin(), preds.end(), ids[static_cast<size_t>(j)]) != preds.end()) {
      return j;
    }
  }
  return -1;
}

void Scheduler::Rewire(InstructionVariant* instr, const XBuf& old_buf, const XBuf& new_buf) const {
  if (IsDummyStore(*instr)) {
    throw std::runtime_error("MutableSources() is unsupported for DummyStore");
  }
  for (const buffer::BufferRef& ref : instructions::GetMutableSources(*instr)) {
    const XBuf source = ValueOf(ref);
    if (buffer::IsZeroBuf(source)) continue;
    // The kinds of the two buffers do not change during the loop, so a mismatch throws before any
    // source is replaced. It goes unnoticed if the instruction has no source other than zero
    // buffers.
    if (old_buf.index() != new_buf.index()) {
      using buffer::operator<<;
      LOG(ERROR) << "Incompatible buffer types" << source << " " << old_buf << " " << new_buf;
      throw std::logic_error("Incompatible buffer types");
    }
    if (source.index() != old_buf.index()) continue;
    // Sources are compared by what AliasOf gives for them, so a source under another name for the
    // same buffer is replaced as well. `old_buf` must itself be in that form to match.
    if (buffer_ledger_.AliasOf(source) != old_buf) continue;
    std::visit(
        [&new_buf](auto r) {
          using Kind = std::remove_reference_t<decltype(r.get())>;
          // This get cannot fail, because source, old and new buffer have been found to be of the
          // same kind.
          r.get() = std::get<Kind>(new_buf);
        },
        ref);
  }
}

// A partition with a part index uses checkpoints of its own, so parts are kept apart from each
// other; one without an index shares the scheduler's.
SolutionCheckpoints Scheduler::CheckpointsOf(const Partition& partition) const {
  if (partition.part_index_.has_value()) return checkpoints_.ForPart(*partition.part_index_);
  return checkpoints_;
}

void Scheduler::SaveSolution(const Solution& solution, const std::string& checkpoint) const {
  checkpoints_.Save(solution, checkpoint);
}

bool Scheduler::LoadSolution(Solution& solution, const std::string& checkpoint) const {
  return checkpoints_.Load(solution, checkpoint, code_, comp_traits_);
}

void Scheduler::SaveSolution(const Partition& partition, const Solution& solution,
                             const std::string& checkpoint) const {
  CheckpointsOf(partition).Save(solution, checkpoint);
}

bool Scheduler::LoadSolution(const Partition& partition, Solution& solution,
                             const std::string& checkpoint) const {
  // The solution is loaded against the partition's own code and traits, not the scheduler's, which
  // may differ from them.
  return CheckpointsOf(partition).Load(solution, checkpoint, partition.code_,
                                       *partition.comp_traits_);
}

}  // namespace nyra::compile::schedule
