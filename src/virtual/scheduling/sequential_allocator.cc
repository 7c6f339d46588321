#include "virtual/scheduling/sequential_allocator.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <glog/logging.h>

#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/memory_refusal.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

using instructions::Convolution;
using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::InterconnectType;
using instructions::MatMul;

constexpr int kDdrPoolEnd = 2147483646;

bool IsReductionLast(bool prev, bool next) { return prev && !next; }

// The fields the interconnect passes read and write, over the two kinds that carry them.
struct InterconnectFields {
  InterconnectType type;
  bool reduction_last;
  int32_t* lock_group;
  int32_t* d_ord;
  int32_t* d_cnt;
  int32_t* w_ord;
  int32_t* w_cnt;
  buffer::XBuf data;
  buffer::XBuf weight;
};

template <typename T>
InterconnectFields FieldsOf(T& i, buffer::XBuf data) {
  return {i.interconnect, IsReductionLast(i.reduct_prev, i.reduct_next),
          &i.lock_group,  &i.d_ord,
          &i.d_cnt,       &i.w_ord,
          &i.w_cnt,       std::move(data),
          i.wbuf};
}

std::optional<InterconnectFields> InterconnectFieldsOf(InstructionVariant& instr) {
  if (auto* conv = std::get_if<Convolution>(&instr)) return FieldsOf(*conv, conv->dbuf);
  if (auto* matmul = std::get_if<MatMul>(&instr)) return FieldsOf(*matmul, matmul->ibuf);
  return std::nullopt;
}

// Windows of address neighbours among the victims of one bank. The search tries, length by
// length, the windows in the order of their scores; it needs for a window only its score,
// whether releasing it leaves room for the request, and whether all its members can be cut, all
// of which follow from per-victim facts, so no window is built before it is tried.
struct WindowScore {
  int32_t size;
  int32_t duration;
  size_t start;
};

// Prefix sums over the victims in address order of their sizes and live times.
struct VictimPrefix {
  std::vector<int64_t> size{0};
  std::vector<int64_t> duration{0};
};

// The windows of `length` victims from every start, in the order in which the search tries
// them: smaller total size first, then longer total live time. The same unstable sort over the
// windows listed by increasing start, so windows equal in both keys come out as they always
// did.
std::vector<WindowScore> SortedWindows(const VictimPrefix& prefix, size_t length) {
  const size_t n = prefix.size.size() - 1;
  std::vector<WindowScore> windows;
  windows.reserve(n - length + 1);
  for (size_t i = 0; i + length <= n; ++i) {
    windows.push_back({static_cast<int32_t>(prefix.size[i + length] - prefix.size[i]),
                       static_cast<int32_t>(prefix.duration[i + length] - prefix.duration[i]), i});
  }
  std::sort(windows.begin(), windows.end(), [](const WindowScore& a, const WindowScore& b) {
    if (a.size != b.size) return a.size < b.size;
    return a.duration > b.duration;
  });
  return windows;
}

// Whether releasing the victims [first, last] (address order) of a bank leaves a free range of
// `size`, answered as a copy of the bank's pool with those blocks given back would answer
// Allocate, in constant time per window. Blocks next to each other in address order merge
// into one range with the free ranges beside them when the gap between them is free (or empty);
// the longest range after a release is then the longest of the bank's own free ranges and of
// the merged runs inside the window. Victims of no size, or blocks that overlap each other or a
// free range (a double release, which the pool refuses), fall back to the pool itself.
class ReleaseRoom {
 public:
  ReleaseRoom(const MemoryPool& pool, std::vector<PhysicalBuffer> blocks)
      : pool_(pool), blocks_(std::move(blocks)) {
    const std::vector<MemoryPool::Range>& free = pool.FreeRanges();
    for (const MemoryPool::Range& r : free) longest_free_ = std::max(longest_free_, Length(r));
    const size_t n = blocks_.size();
    below_.assign(n, 0);
    above_.assign(n, 0);
    for (size_t m = 0; m < n; ++m) {
      const PhysicalBuffer& p = blocks_[m];
      if (p.size <= 0) exact_ = true;
      if (m > 0 && End(blocks_[m - 1]) >= p.offset) exact_ = true;
      // The free range just below the block and the one just above it, if they touch it.
      const auto after =
          std::upper_bound(free.begin(), free.end(), int64_t{p.offset},
                           [](int64_t a, const MemoryPool::Range& r) { return a < r.first; });
      if (after != free.begin() && std::prev(after)->second >= p.offset) exact_ = true;
      if (after != free.begin() && int64_t{std::prev(after)->second} + 1 == p.offset) {
        below_[m] = Length(*std::prev(after));
      }
      if (after != free.end() && after->first <= End(p)) exact_ = true;
      if (after != free.end() && int64_t{after->first} == End(p) + 1) above_[m] = Length(*after);
    }
    if (exact_) return;
    // Runs of blocks that merge once all are released: block m joins m + 1 when nothing
    // allocated lies between them.
    run_of_.assign(n, 0);
    for (size_t m = 0; m < n; ++m) {
      const bool joins = m > 0 && (End(blocks_[m - 1]) + 1 == blocks_[m].offset ||
                                   above_[m - 1] == blocks_[m].offset - End(blocks_[m - 1]) - 1);
      if (m == 0 || !joins) {
        runs_.push_back({m, m});
      } else {
        runs_.back().second = m;
      }
      run_of_[m] = runs_.size() - 1;
    }
    // Sparse table of the runs' full merged lengths.
    std::vector<int64_t> level;
    for (const auto& [first, last] : runs_) level.push_back(Merged(first, last));
    table_.push_back(std::move(level));
    for (size_t width = 1; 2 * width <= runs_.size(); width *= 2) {
      const std::vector<int64_t>& prev = table_.back();
      std::vector<int64_t> next(prev.size() - width);
      for (size_t r = 0; r < next.size(); ++r) next[r] = std::max(prev[r], prev[r + width]);
      table_.push_back(std::move(next));
    }
  }

  bool Fits(size_t first, size_t last, int size) const {
    if (exact_ || size <= 0) {
      MemoryPool trial = pool_;
      for (size_t m = first; m <= last; ++m) trial.Deallocate(blocks_[m]);
      return trial.Allocate(size).has_value();
    }
    int64_t longest = longest_free_;
    const size_t r_first = run_of_[first];
    const size_t r_last = run_of_[last];
    if (r_first == r_last) {
      longest = std::max(longest, Merged(first, last));
    } else {
      longest = std::max(longest, Merged(first, runs_[r_first].second));
      longest = std::max(longest, Merged(runs_[r_last].first, last));
      if (r_first + 1 < r_last) longest = std::max(longest, LongestRun(r_first + 1, r_last - 1));
    }
    return longest >= size;
  }

 private:
  static int64_t Length(const MemoryPool::Range& r) { return int64_t{r.second} - r.first + 1; }
  static int64_t End(const PhysicalBuffer& p) { return int64_t{p.offset} + p.size - 1; }

  // The free range that blocks [first, last] of one run make with the free ranges beside them.
  int64_t Merged(size_t first, size_t last) const {
    return End(blocks_[last]) - blocks_[first].offset + 1 + below_[first] + above_[last];
  }

  int64_t LongestRun(size_t first, size_t last) const {
    size_t k = 0;
    while ((size_t{2} << k) <= last - first + 1) ++k;
    return std::max(table_[k][first], table_[k][last + 1 - (size_t{1} << k)]);
  }

  const MemoryPool& pool_;
  std::vector<PhysicalBuffer> blocks_;
  bool exact_ = false;
  int64_t longest_free_ = 0;
  std::vector<int64_t> below_;
  std::vector<int64_t> above_;
  std::vector<std::pair<size_t, size_t>> runs_;
  std::vector<size_t> run_of_;
  std::vector<std::vector<int64_t>> table_;
};

// The victims sorted by the first address of their placements, lowest first.
template <typename F>
void SortByAddress(std::vector<buffer::XBuf>& victims, F placement_of) {
  std::sort(victims.begin(), victims.end(), [&](const buffer::XBuf& a, const buffer::XBuf& b) {
    return placement_of(a).offset < placement_of(b).offset;
  });
}

template <typename F>
VictimPrefix PrefixOf(const std::vector<buffer::XBuf>& victims, const AllocationLedger& ledger,
                      F span_of) {
  VictimPrefix prefix;
  for (const buffer::XBuf& v : victims) {
    prefix.size.push_back(prefix.size.back() + ledger.SizeOf(v));
    prefix.duration.push_back(prefix.duration.back() + static_cast<int32_t>(span_of(v).Duration()));
  }
  return prefix;
}

// What a lookup in a table that holds no entry for a buffer throws.
[[noreturn]] void ThrowNoEntry() { throw std::out_of_range("map::at"); }

// The order of buffers in the allocator's tables: by kind, then by id.
std::pair<size_t, int64_t> OrderKey(const buffer::XBuf& b) {
  return {b.index(), std::visit([](const auto& held) { return int64_t{held.id}; }, b)};
}

// No spill makes room for a buffer larger than every bank of its memory: the allocation fails
// at once, naming the buffer and the instruction that writes it last.
void ThrowIfLargerThanABank(const Arch& arch, const std::string& name, int64_t pos,
                            const buffer::XBuf& buffer, int size,
                            const InstructionVariant* writer) {
  const Memory mem = BufType(buffer);
  int bank_size = 0;
  if (mem == Memory::DATA_MEM) bank_size = arch.data_mem_bank_size;
  if (mem == Memory::WEIGHT_MEM) bank_size = arch.weight_mem_bank_size;
  if (bank_size <= 0 || size <= bank_size) return;
  std::ostringstream msg;
  msg << name << ": Failed to allocate at position " << pos << " (buffer " << buffer << " of "
      << size << " words is larger than a bank of " << bank_size << " words";
  if (writer != nullptr) msg << "; written by " << *writer;
  msg << ")";
  throw std::runtime_error(msg.str());
}

}  // namespace

SequentialAllocator::SequentialAllocator(const Arch& arch, const SchedulerConfig& config,
                                         std::string name, Random& random,
                                         const CompTraitsMap& comp_traits, const Solution& solution,
                                         ProgressBars& progress_bars, Code code)
    : arch_(arch),
      config_(config),
      name_(std::move(name)),
      code_(std::move(code)),
      random_(random),
      comp_traits_(comp_traits),
      solution_(solution),
      progress_bars_(progress_bars) {}

void SequentialAllocator::ClearState() {
  ClearLiveRanges();
  order_.clear();
  ClearWalkState();
}

void SequentialAllocator::ClearLiveRanges() {
  for (const int32_t slot : live_slots_) {
    LiveSlot& live = live_[static_cast<size_t>(slot)];
    live.span.reset();
    live.producers.clear();
    live.consumers.clear();
    live.acc_unit.reset();
  }
  live_slots_.clear();
  spans_stale_ = true;
}

void SequentialAllocator::ClearWalkState() {
  banks_of_.clear();
  acc_slots_.clear();
  pools_.clear();
  buffers_in_bank_.clear();
  for (const int32_t slot : placed_slots_) live_[static_cast<size_t>(slot)].placed.reset();
  placed_slots_.clear();
  placements_stale_ = true;
  placed_count_ = 0;
}

const SequentialAllocator::LiveSlot* SequentialAllocator::LiveOf(const XBuf& buf) const {
  const int32_t slot = ledger_.FindSlot(buf);
  if (slot < 0 || static_cast<size_t>(slot) >= live_.size()) return nullptr;
  return &live_[static_cast<size_t>(slot)];
}

const Span& SequentialAllocator::SpanOf(const XBuf& buf) const {
  const LiveSlot* live = LiveOf(buf);
  if (live == nullptr || !live->span) ThrowNoEntry();
  return *live->span;
}

const std::vector<InstrId>& SequentialAllocator::ProducersOf(const XBuf& buf) const {
  const LiveSlot* live = LiveOf(buf);
  if (live == nullptr || live->producers.empty()) ThrowNoEntry();
  return live->producers;
}

const std::vector<InstrId>& SequentialAllocator::ConsumersOf(const XBuf& buf) const {
  const LiveSlot* live = LiveOf(buf);
  if (live == nullptr || live->consumers.empty()) ThrowNoEntry();
  return live->consumers;
}

const PhysicalBuffer* SequentialAllocator::PlacementOf(const XBuf& buf) const {
  const LiveSlot* live = LiveOf(buf);
  return live == nullptr || !live->placed ? nullptr : &*live->placed;
}

const PhysicalBuffer& SequentialAllocator::PlacementAt(const XBuf& buf) const {
  const PhysicalBuffer* placed = PlacementOf(buf);
  if (placed == nullptr) ThrowNoEntry();
  return *placed;
}

namespace {

// `map` made again, when `stale`, from one field of the record of every slot that holds it, in
// buffer order.
template <typename V, typename Live, typename F>
const std::map<buffer::XBuf, V>& Rebuilt(std::map<buffer::XBuf, V>& map, bool& stale,
                                         const std::map<buffer::XBuf, int32_t>& order,
                                         const std::vector<Live>& live, F field) {
  if (!stale) return map;
  stale = false;
  map.clear();
  for (const auto& [buf, slot] : order) {
    if (static_cast<size_t>(slot) >= live.size()) continue;
    const std::optional<V>& value = field(live[static_cast<size_t>(slot)]);
    if (value) map.emplace_hint(map.end(), buf, *value);
  }
  return map;
}

}  // namespace

const std::map<buffer::XBuf, PhysicalBuffer>& SequentialAllocator::physical_buffers() const {
  return Rebuilt(
      physical_buffers_, placements_stale_, ledger_.slots_in_order(), live_,
      [](const LiveSlot& live) -> const auto& { return live.placed; });
}

const std::map<buffer::XBuf, Span>& SequentialAllocator::spans() const {
  return Rebuilt(
      spans_, spans_stale_, ledger_.slots_in_order(), live_,
      [](const LiveSlot& live) -> const auto& { return live.span; });
}

std::vector<SequentialAllocator::Bank> SequentialAllocator::BanksRandomly(Memory mem) {
  std::vector<Bank> banks = banks_of_.at(mem);
  random_.Shuffle(banks);
  return banks;
}

bool SequentialAllocator::IsIncompatible(const XBuf& buffer, const Bank& bank) const {
  return ledger_.AnyIncompatible(buffer, [&](const XBuf& other) {
    if (const PhysicalBuffer* placed = PlacementOf(other)) return BankOf(arch_, *placed) == bank;
    const auto assigned = solution_.bank_of.find(DupOf(other, 0));
    return assigned != solution_.bank_of.end() && assigned->second == bank;
  });
}

void SequentialAllocator::UpdateLedger() {
  ledger_.Update(code_, solution_, &touched_);
  touched_.clear();
}

const InstructionVariant& SequentialAllocator::InstrOf(InstrId id) const {
  return code_.instructions.at(id).first;
}

std::vector<buffer::XBuf> SequentialAllocator::LookForVictims(const Bank& bank,
                                                              bool second_pass) const {
  std::vector<XBuf> victims;
  const auto listed = buffers_in_bank_.find(bank);
  if (listed == buffers_in_bank_.end()) return victims;
  for (const int32_t slot : listed->second) {
    const XBuf& b = ledger_.RootOfSlot(slot);
    if (std::holds_alternative<buffer::ABuf>(b)) continue;
    const LiveSlot& live = live_[static_cast<size_t>(slot)];
    if (!live.span) ThrowNoEntry();
    const Span& span = *live.span;
    if (!(span.start < pos_ && pos_ < span.end)) continue;
    if (live.consumers.empty() || live.producers.empty()) ThrowNoEntry();
    const std::vector<InstrId>& readers = live.consumers;
    const std::vector<InstrId>& writers = live.producers;
    const auto read_by_later_merge = [&] {
      return std::any_of(readers.begin(), readers.end(), [&](InstrId r) {
        return std::holds_alternative<instructions::MergeSubTiles>(InstrOf(r)) &&
               PositionOf(r) > pos_;
      });
    };
    if (!second_pass && read_by_later_merge()) continue;
    if (std::holds_alternative<buffer::WBuf>(b) &&
        std::any_of(writers.begin(), writers.end(),
                    [&](InstrId w) { return !instructions::IsLoad(InstrOf(w)); })) {
      continue;
    }
    const InstrId last = writers.back();
    const bool merge_rule =
        std::holds_alternative<instructions::MergeSubTiles>(InstrOf(last)) && second_pass;
    const int64_t last_pos = PositionOf(last);
    const bool follows = std::any_of(readers.begin(), readers.end(), [&](InstrId r) {
      if (merge_rule) {
        return writers.size() >= 2 && PositionOf(writers[writers.size() - 2]) == pos_;
      }
      const int64_t p = PositionOf(r);
      return p >= pos_ && p == last_pos + 1;
    });
    if (follows) continue;
    victims.push_back(b);
  }
  return victims;
}

void SequentialAllocator::ConsecutiveSubsets(std::vector<XBuf>& victims,
                                             std::vector<std::vector<XBuf>>& subsets) {
  if (victims.empty()) return;
  SortByAddress(victims, [this](const XBuf& v) -> const PhysicalBuffer& { return PlacementAt(v); });
  const VictimPrefix prefix =
      PrefixOf(victims, ledger_, [this](const XBuf& v) -> const Span& { return SpanOf(v); });
  for (size_t k = 1; k <= victims.size(); ++k) {
    for (const WindowScore& w : SortedWindows(prefix, k)) {
      subsets.emplace_back(victims.begin() + static_cast<std::ptrdiff_t>(w.start),
                           victims.begin() + static_cast<std::ptrdiff_t>(w.start + k));
    }
  }
}

bool SequentialAllocator::CanCutBuffer(const XBuf& buf, int /*size*/, bool second_pass) const {
  const std::vector<InstrId>& producers = ProducersOf(buf);
  const InstrId last = producers.back();
  const bool merge_last = std::holds_alternative<instructions::MergeSubTiles>(InstrOf(last));
  if (!(second_pass && merge_last) && PositionOf(last) > pos_) return false;
  if (producers.size() > 1) return true;
  const InstructionVariant& load = InstrOf(last);
  if (!instructions::IsLoad(load)) return true;
  if (solution_.interconnect_group_of.empty()) return true;
  const std::vector<InstrId>& consumers = ConsumersOf(buf);
  const size_t destinations = instructions::GetDestinations(load).size();
  for (InstrId c : consumers) {
    const auto group = solution_.interconnect_group_of.find(c);
    if (group == solution_.interconnect_group_of.end()) continue;
    bool below = false;
    bool above = false;
    for (InstrId conv : solution_.interconnect_groups.at(group->second).convs) {
      const int64_t p = PositionOf(conv);
      below = below || p < pos_;
      above = above || p > pos_;
    }
    if (below && above) return false;
  }
  if (consumers.size() == 1 && destinations == 1) {
    const auto group = solution_.interconnect_group_of.find(consumers.front());
    if (group != solution_.interconnect_group_of.end()) {
      const std::vector<InstrId>& convs = solution_.interconnect_groups.at(group->second).convs;
      for (auto it = code_.program_order.begin(); it != code_.program_order.end(); ++it) {
        if (std::find(convs.begin(), convs.end(), *it) == convs.end()) continue;
        if (it != code_.program_order.begin() && *std::prev(it) == last) return false;
        break;
      }
    }
  }
  return true;
}

void SequentialAllocator::CutWaitingLoads(Memory mem, const Bank& cut, int size, bool second_pass) {
  for (const Bank& bank : banks_of_.at(mem)) {
    if (bank == cut) continue;
    for (const XBuf& v : LookForVictims(bank, second_pass)) {
      const std::vector<InstrId>& producers = ProducersOf(v);
      if (producers.size() != 1 || !code_.instructions.contains(producers.front())) continue;
      const InstructionVariant& load = InstrOf(producers.front());
      if (!instructions::IsLoad(load) || instructions::GetDestinations(load).size() != 1) {
        continue;
      }
      if (!CanCutBuffer(v, size, second_pass)) continue;
      CutBuffer(v, size);
    }
  }
}

void SequentialAllocator::CutBuffer(const XBuf& buf, int /*size*/) {
  const std::vector<InstrId> producers = ProducersOf(buf);
  if (producers.size() > 1) {
    if (!std::holds_alternative<instructions::MergeSubTiles>(InstrOf(producers.back()))) {
      LOG(FATAL) << "Check failed: producers.size() == 1 || "
                    "std::holds_alternative<ir::MergeSubTiles>(code_(*producers.rbegin())) ";
    }
    SpillFill(producers, buf, ConsumersOf(buf));
    return;
  }
  const InstrId load = producers.front();
  if (!instructions::IsLoad(InstrOf(load))) {
    SpillFill(producers, buf, ConsumersOf(buf));
    return;
  }
  std::vector<InstrId> consumers = ConsumersOf(buf);
  const size_t destinations = instructions::GetDestinations(InstrOf(load)).size();

  if (consumers.size() == 1 && destinations == 1) {
    InstrId target = consumers.front();
    const auto group = solution_.interconnect_group_of.find(target);
    if (group != solution_.interconnect_group_of.end()) {
      const std::vector<InstrId>& convs = solution_.interconnect_groups.at(group->second).convs;
      for (auto it = code_.program_order.begin(); it != code_.program_order.end(); ++it) {
        if (std::find(convs.begin(), convs.end(), *it) == convs.end()) continue;
        if (it != code_.program_order.begin() && *std::prev(it) == load) {
          CHECK(false) << "should have been prevented by CanCutBuffer";
        }
        target = *it;
        break;
      }
    }
    Move(load, target);
    return;
  }

  // The readers before the current position keep `buf`; the others get a fresh copy. When the
  // first of them lies after the current position the copy is loaded just before it (or before
  // the first convolution of its interconnect group when that follows the load): a copy loaded
  // where the old load stands would be live across the position as the old buffer was, and the
  // next attempt would fail there again. A reader at the position itself needs the buffer
  // there; its copy stands where the old load stood.
  std::vector<InstrId> earlier;
  std::vector<InstrId> later;
  for (InstrId c : consumers) (PositionOf(c) < pos_ ? earlier : later).push_back(c);
  Duplicate(load, buf, later);
  if (!later.empty() && PositionOf(later.front()) > pos_) {
    const InstrId fresh = *std::prev(code_.getIt(load));
    InstrId target = later.front();
    const auto group = solution_.interconnect_group_of.find(target);
    if (group != solution_.interconnect_group_of.end()) {
      const std::vector<InstrId>& convs = solution_.interconnect_groups.at(group->second).convs;
      bool after_load = false;
      for (InstrId id : code_.program_order) {
        if (id == load) after_load = true;
        if (std::find(convs.begin(), convs.end(), id) == convs.end()) continue;
        target = after_load ? id : InstrId{};
        break;
      }
    }
    if (target != InstrId{}) Move(fresh, target);
  }
  for (InstrId c : earlier) {
    if (UsesBuffer(code_.instructions.at(c).first, buf)) return;
  }
  touched_.push_back(load);
  const bool no_destination_left = std::visit(
      [&](auto& instr) -> bool {
        using T = std::decay_t<decltype(instr)>;
        if constexpr (std::is_same_v<T, instructions::LoadWeight> ||
                      std::is_same_v<T, instructions::LoadTile> ||
                      std::is_same_v<T, instructions::FillTile> ||
                      std::is_same_v<T, instructions::MatMulLoadTile> ||
                      std::is_same_v<T, instructions::MatMulLoadWeight>) {
          return DeleteDuplicate(buf, instr);
        } else {
          // Duplicate has already refused every other kind.
          CHECK(false) << "no destination to delete from " << instr;
          return false;
        }
      },
      code_.instructions.at(load).first);
  if (no_destination_left) code_.erase(load);
}

bool SequentialAllocator::TrySpill(Memory mem, int size) {
  for (bool second_pass : {false, true}) {
    for (const Bank& bank : BanksRandomly(mem)) {
      std::vector<XBuf> victims = LookForVictims(bank, second_pass);
      if (victims.empty()) continue;
      // The windows of ConsecutiveSubsets, tried in its order without building them: a window
      // is cut when releasing it leaves room and all its members can be cut.
      SortByAddress(victims,
                    [this](const XBuf& v) -> const PhysicalBuffer& { return PlacementAt(v); });
      const size_t n = victims.size();
      std::vector<PhysicalBuffer> blocks;
      blocks.reserve(n);
      for (const XBuf& v : victims) {
        const PhysicalBuffer& pbuf = PlacementAt(v);
        const Bank bank_to_test = bank;
        CHECK(BankOf(arch_, pbuf) == bank_to_test);
        blocks.push_back(pbuf);
      }
      const ReleaseRoom room(pools_.at(bank), std::move(blocks));
      // Releasing more never leaves less room: when all of them leave none, no window does.
      if (!room.Fits(0, n - 1, size)) continue;
      // Uncuttable victims among the first m, so that a window's members are checked at once.
      std::vector<size_t> uncuttable(n + 1, 0);
      for (size_t m = 0; m < n; ++m) {
        uncuttable[m + 1] = uncuttable[m] + (CanCutBuffer(victims[m], size, second_pass) ? 0 : 1);
      }
      const auto workable = [&](size_t start, size_t length) {
        return uncuttable[start + length] == uncuttable[start] &&
               room.Fits(start, start + length - 1, size);
      };
      const VictimPrefix prefix =
          PrefixOf(victims, ledger_, [this](const XBuf& v) -> const Span& { return SpanOf(v); });
      for (size_t k = 1; k <= n; ++k) {
        // Sorting a length's windows only pays when one of them will be cut.
        bool any = false;
        for (size_t i = 0; i + k <= n && !any; ++i) any = workable(i, k);
        if (!any) continue;
        for (const WindowScore& w : SortedWindows(prefix, k)) {
          if (!workable(w.start, k)) continue;
          const std::vector<XBuf> group(victims.begin() + static_cast<std::ptrdiff_t>(w.start),
                                        victims.begin() + static_cast<std::ptrdiff_t>(w.start + k));
          for (const XBuf& v : group) CutBuffer(v, size);
          if (cut_every_bank_) CutWaitingLoads(mem, bank, size, second_pass);
          return true;
        }
      }
    }
  }
  LOG(ERROR) << "Can not spill any buffers at pos=" << pos_;
  return false;
}

void SequentialAllocator::ComputeAccSlots() {
  const int act_units = CountOf(arch_, Module::ACTIVATION);
  if (act_units == 0) return;
  const int conv_units = CountOf(arch_, Module::CONVOLUTION);
  const int dw_units = CountOf(arch_, Module::DW_CONVOLUTION);
  const int64_t region = static_cast<int64_t>(arch_.acc_mem_bank_size) *
                         ((arch_.acc_mem_banks_per_conv * (conv_units + dw_units)) / act_units);
  const int k = Log2Ceil(region);
  for (int a = 0; a < act_units; ++a) {
    const Unit act{Module::ACTIVATION, a};
    int64_t base = static_cast<int64_t>(a) << k;
    for (Module module : {Module::CONVOLUTION, Module::DW_CONVOLUTION}) {
      ForEachUnit(arch_, module, [&](const Unit& unit) {
        if (!ConvBelongsTo(arch_, unit, act)) return;
        std::deque<PhysicalBuffer>& slots = acc_slots_[unit];
        for (int s = 0; s < arch_.acc_mem_banks_per_conv; ++s) {
          slots.push_back(
              PhysicalBuffer{Memory::ACC_MEM, static_cast<int32_t>(base), arch_.acc_mem_bank_size});
          base += arch_.acc_mem_bank_size;
        }
      });
    }
  }
}

void SequentialAllocator::CreatePools() {
  const auto add = [this](Memory mem, int banks, int bank_size) {
    std::vector<Bank>& list = banks_of_[mem];
    for (int b = 0; b < banks; ++b) {
      pools_.emplace(Bank{mem, b}, MemoryPool(mem, b * bank_size, (b + 1) * bank_size - 1));
      list.emplace_back(mem, b);
    }
  };
  add(Memory::DATA_MEM, arch_.data_mem_banks, arch_.data_mem_bank_size);
  add(Memory::WEIGHT_MEM, arch_.weight_mem_banks, arch_.weight_mem_bank_size);
  pools_.emplace(Bank{Memory::DDR_MEM, 0}, MemoryPool(Memory::DDR_MEM, 0, kDdrPoolEnd));
  banks_of_[Memory::DDR_MEM].emplace_back(Memory::DDR_MEM, 0);
}

void SequentialAllocator::ComputeLiveRanges() {
  // Per slot of the ledger: the live range, writers, readers and accumulator unit found in this
  // attempt; the slots of the last attempt are emptied first.
  live_.resize(ledger_.slot_count());
  ClearLiveRanges();
  const auto widen = [this](int32_t slot, int64_t p) -> LiveSlot& {
    LiveSlot& live = live_[static_cast<size_t>(slot)];
    if (!live.span) {
      live.span.emplace(p, p);
      live_slots_.push_back(slot);
    } else {
      live.span->start = std::min(live.span->start, p);
      live.span->end = std::max(live.span->end, p);
    }
    return live;
  };
  order_.clear();
  int64_t p = 0;
  const std::vector<const AllocationLedger::Uses*>& uses = ledger_.uses_in_order();
  // The uses of the instructions ahead, then the slots they list, then the records of those
  // slots are read ahead of the walk: they lie wherever the ledger's update left them.
  constexpr size_t kUsesAhead = 16;
  constexpr size_t kSlotsAhead = 8;
  constexpr size_t kLiveAhead = 3;
  for (InstrId id : code_.program_order) {
    const size_t here = static_cast<size_t>(p);
    if (here + kUsesAhead < uses.size()) {
      const char* ahead = reinterpret_cast<const char*>(uses[here + kUsesAhead]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
    }
    if (here + kSlotsAhead < uses.size()) {
      __builtin_prefetch(uses[here + kSlotsAhead]->slots.data());
    }
    if (here + kLiveAhead < uses.size()) {
      for (const int32_t ahead : uses[here + kLiveAhead]->slots) {
        __builtin_prefetch(&live_[static_cast<size_t>(ahead)]);
      }
    }
    const AllocationLedger::Uses& u = *uses[here];
    const int32_t* slot = u.slots.data();
    for (size_t k = 0; k < u.reads.size(); ++k) widen(*slot++, p).consumers.push_back(id);
    for (size_t k = 0; k < u.writes.size(); ++k) widen(*slot++, p).producers.push_back(id);
    for (size_t k = 0; k < u.acc_reads.size(); ++k) widen(*slot++, p);
    for (const buffer::ABuf& b : u.acc_writes) {
      LiveSlot& live = widen(*slot++, p);
      if (live.acc_unit) continue;
      const auto traits = comp_traits_.find(id);
      if (traits == comp_traits_.end()) {
        std::ostringstream msg;
        msg << name_ << ": instruction " << id << " writes accumulator " << XBuf(b)
            << " but belongs to no super convolution";
        throw std::runtime_error(msg.str());
      }
      live.acc_unit = solution_.super_conv_unit_of.at(traits->second.super_conv);
    }
    order_.push_back(id);
    ++p;
  }
  spans_stale_ = true;
}

void SequentialAllocator::ExtendInterconnectInputs() {
  for (const auto& entry : solution_.interconnect_groups) {
    const std::vector<InstrId>& convs = entry.second.convs;
    if (convs.empty()) continue;
    int64_t last = PositionOf(convs.front());
    for (InstrId conv : convs) last = std::max(last, PositionOf(conv));
    for (InstrId conv : convs) {
      const AllocationLedger::Uses& uses = ledger_.UsesOf(conv);
      for (size_t k = 0; k < uses.reads.size(); ++k) {
        std::optional<Span>& span = live_[static_cast<size_t>(uses.slots[k])].span;
        if (!span) ThrowNoEntry();
        span->start = std::min(span->start, last);
        span->end = std::max(span->end, last);
      }
    }
  }
  spans_stale_ = true;
}

void SequentialAllocator::Place(int32_t slot, const PhysicalBuffer& placed) {
  std::optional<PhysicalBuffer>& held = live_[static_cast<size_t>(slot)].placed;
  if (!held) placed_slots_.push_back(slot);
  held = placed;
  placements_stale_ = true;
  ++placed_count_;
}

bool SequentialAllocator::PlaceInBank(int32_t slot, int size, const Bank& bank) {
  std::optional<PhysicalBuffer> placed = pools_.at(bank).Allocate(size);
  if (!placed) return false;
  Place(slot, *placed);
  buffers_in_bank_[bank].push_back(slot);
  return true;
}

bool SequentialAllocator::Place(int32_t slot, int size) {
  const XBuf& buffer = ledger_.RootOfSlot(slot);
  if (std::holds_alternative<buffer::ABuf>(buffer)) {
    const std::optional<Unit>& unit = live_[static_cast<size_t>(slot)].acc_unit;
    if (!unit) ThrowNoEntry();
    std::deque<PhysicalBuffer>& pool = acc_slots_.at(*unit);
    CHECK(!pool.empty());
    Place(slot, pool.front());
    pool.pop_front();
    return true;
  }
  if (tightest_ && PlaceTightest(slot, size)) return true;
  const auto assigned = solution_.bank_of.find(DupOf(buffer, 0));
  if (assigned != solution_.bank_of.end() && PlaceInBank(slot, size, assigned->second)) {
    return true;
  }
  for (const Bank& bank : BanksRandomly(BufType(buffer))) {
    if (IsIncompatible(buffer, bank)) continue;
    if (PlaceInBank(slot, size, bank)) return true;
  }
  return false;
}

bool SequentialAllocator::PlaceTightest(int32_t slot, int size) {
  const XBuf& buffer = ledger_.RootOfSlot(slot);
  const Bank* best = nullptr;
  int64_t best_free = 0;
  for (const Bank& bank : banks_of_.at(BufType(buffer))) {
    int64_t free = 0;
    int64_t longest = 0;
    for (const auto& [first, last] : pools_.at(bank).FreeRanges()) {
      free += last - first + 1;
      longest = std::max<int64_t>(longest, last - first + 1);
    }
    if (longest < size || (best != nullptr && free >= best_free)) continue;
    if (IsIncompatible(buffer, bank)) continue;
    best = &bank;
    best_free = free;
  }
  return best != nullptr && PlaceInBank(slot, size, *best);
}

void SequentialAllocator::Release(int32_t slot) {
  const LiveSlot& live = live_[static_cast<size_t>(slot)];
  if (std::holds_alternative<buffer::ABuf>(ledger_.RootOfSlot(slot))) {
    CHECK(live.placed.has_value());
    if (!live.acc_unit) ThrowNoEntry();
    acc_slots_.at(*live.acc_unit).push_back(*live.placed);
    return;
  }
  if (!live.placed) return;
  pools_.at(BankOf(arch_, *live.placed)).Deallocate(*live.placed);
}

SequentialAllocator::Status SequentialAllocator::TryAllocate() {
  // The live ranges and the records read from them are rebuilt in place below.
  ClearWalkState();
  if (!ledger_current_) UpdateLedger();
  ledger_current_ = false;
  ComputeAccSlots();
  CreatePools();
  ComputeLiveRanges();
  ExtendInterconnectInputs();

  // The live buffers by start and by end position, in buffer order within one position.
  struct Event {
    int64_t position;
    int32_t slot;
  };
  std::vector<std::pair<std::pair<size_t, int64_t>, int32_t>> by_buffer;
  by_buffer.reserve(live_slots_.size());
  for (const int32_t slot : live_slots_) {
    by_buffer.emplace_back(OrderKey(ledger_.RootOfSlot(slot)), slot);
  }
  std::sort(by_buffer.begin(), by_buffer.end());
  std::vector<Event> starts;
  std::vector<Event> ends;
  starts.reserve(by_buffer.size());
  ends.reserve(by_buffer.size());
  for (const auto& [key, slot] : by_buffer) {
    const Span& span = *live_[static_cast<size_t>(slot)].span;
    starts.push_back({span.start, slot});
    ends.push_back({span.end, slot});
  }
  const auto by_position = [](const Event& a, const Event& b) { return a.position < b.position; };
  std::stable_sort(starts.begin(), starts.end(), by_position);
  std::stable_sort(ends.begin(), ends.end(), by_position);
  size_t next_start = 0;
  size_t next_end = 0;
  // The buffers starting at one position with their sizes.
  std::vector<std::pair<int32_t, int32_t>> starting;
  while (next_start < starts.size() || next_end < ends.size()) {
    int64_t t = next_end == ends.size() ? starts[next_start].position : ends[next_end].position;
    if (next_start < starts.size()) t = std::min(t, starts[next_start].position);
    pos_ = t;

    starting.clear();
    for (; next_start < starts.size() && starts[next_start].position == t; ++next_start) {
      const int32_t slot = starts[next_start].slot;
      starting.emplace_back(slot, ledger_.SizeOf(ledger_.RootOfSlot(slot)));
    }
    // Largest first; equal sizes keep buffer order so that equal inputs place equally.
    std::stable_sort(starting.begin(), starting.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [slot, size] : starting) {
      if (Place(slot, size)) continue;
      return TrySpill(BufType(ledger_.RootOfSlot(slot)), size) ? Status::Retry : Status::Failed;
    }

    for (; next_end < ends.size() && ends[next_end].position == t; ++next_end) {
      Release(ends[next_end].slot);
    }
  }
  return Status::Ok;
}

void SequentialAllocator::UpdateProgress(std::optional<size_t> bar) const {
  if (!bar) return;
  ProgressBar& progress = progress_bars_.dynamic_progress[*bar];
  progress.SetMaxProgress(live_slots_.size());
  progress.SetPostfixText(std::to_string(placed_count_) + "/" + std::to_string(live_slots_.size()));
  progress.SetProgress(placed_count_);
}

void SequentialAllocator::DoIt() {
  if (arch_.reduction_chain_length < 1) {
    throw std::invalid_argument(name_ + ": reduction_chain_length must be at least 1, got " +
                                std::to_string(arch_.reduction_chain_length));
  }
  std::optional<size_t> bar;
  if (config_.progress_bars) {
    bar = progress_bars_.AddProgressBar(name_ + " allocation ", 100, true);
    progress_bars_.dynamic_progress[*bar].SetProgress(0);
  }

  UpdateLedger();
  ledger_current_ = true;
  tightest_ = false;
  const size_t buffers = std::max<size_t>(ledger_.buffer_count(), 1);
  const size_t max_attempts = kAttemptsPerBuffer * buffers;
  Status status = Status::Retry;
  // The forms the code has had at the start of an attempt, and how many attempts started from a
  // form seen before. A rewrite that makes progress leads to new forms; one that only moves or
  // renews the same buffers comes back to old ones, and the walk's random bank choices rarely
  // lead it out once that happens more often than new forms appear.
  std::set<uint64_t> forms;
  size_t returns = 0;
  // One digest per attempt, from the ledger's update: the code after a retry is the code the
  // next attempt starts from.
  AllocationLedger::Digest digest = ledger_.digest();
  for (size_t attempt = 1; status == Status::Retry; ++attempt) {
    const AllocationLedger::Digest before = digest;
    if (!forms.insert(before.form).second) ++returns;
    cut_every_bank_ = attempt > kAttemptsBeforeCuttingEveryBank;
    status = TryAllocate();
    if (!config_.progress_bars) bar.reset();
    UpdateProgress(bar);
    if (status == Status::Failed && !tightest_) {
      tightest_ = true;
      status = Status::Retry;
      continue;
    }
    if (status != Status::Retry) break;
    const char* reason = nullptr;
    UpdateLedger();
    ledger_current_ = true;
    digest = ledger_.digest();
    if (digest.shape == before.shape) reason = "a retry did not change the code";
    if (returns > forms.size() + kReturnsAllowed) {
      reason = "the code keeps coming back to forms it had";
    }
    if (attempt >= max_attempts) reason = "too many attempts";
    if (reason == nullptr) continue;
    throw std::runtime_error(name_ + ": Failed to allocate at position " + std::to_string(pos_) +
                             " (" + reason + ", attempt " + std::to_string(attempt) + ")");
  }
  if (status != Status::Ok) {
    // The walk stopped at the first buffer starting at pos_ that it could not place.
    for (const auto& [buffer, span] : spans()) {
      if (span.start != pos_ || std::holds_alternative<buffer::ABuf>(buffer) ||
          PlacementOf(buffer) != nullptr) {
        continue;
      }
      const std::vector<InstrId>& writers = LiveOf(buffer)->producers;
      ThrowIfLargerThanABank(arch_, name_, pos_, buffer, ledger_.SizeOf(buffer),
                             writers.empty() ? nullptr : &InstrOf(writers.back()));
    }
    throw MemoryRefusal(name_ + ": Failed to allocate at position " + std::to_string(pos_));
  }
  if (bar) progress_bars_.dynamic_progress[*bar].MarkAsCompleted();

  physical_buffers();
  PlaceAliases();
  WriteInterconnectFields();
}

void SequentialAllocator::PlaceAliases() {
  for (InstrId id : code_.program_order) {
    for (const XBuf& buffer : instructions::GetDestinations(code_.instructions.at(id).first)) {
      if (std::holds_alternative<buffer::SBuf>(buffer)) continue;
      const PhysicalBuffer& root = physical_buffers_.at(ledger_.AliasOf(buffer));
      physical_buffers_.try_emplace(buffer, root);
    }
  }
}

void SequentialAllocator::WriteInterconnectFields() {
  std::map<Solution::InterconnectId, std::vector<InstrId>> chains;
  for (InstrId id : code_.program_order) {
    InstructionVariant& instr = code_.instructions.at(id).first;
    std::optional<InterconnectFields> fields = InterconnectFieldsOf(instr);
    if (!fields) continue;
    const auto unit = solution_.non_conv_unit_of.find(id);
    if (unit == solution_.non_conv_unit_of.end()) {
      std::ostringstream msg;
      msg << name_ << ": instruction " << id << " has no unit in the solution";
      throw std::runtime_error(msg.str());
    }
    *fields->lock_group = unit->second.index % arch_.reduction_chain_length;
    *fields->d_ord = 0;
    *fields->d_cnt = 1;
    *fields->w_ord = 0;
    *fields->w_cnt = 1;
    const auto it = solution_.interconnect_group_of.find(id);
    if (it == solution_.interconnect_group_of.end()) continue;
    CHECK(solution_.interconnect_groups.at(it->second).convs.size() > 1);
    std::vector<InstrId>& chain = chains[it->second];
    if (!chain.empty()) {
      InstructionVariant& first = code_.instructions.at(chain.front()).first;
      const InterconnectType conv0_type = std::holds_alternative<Convolution>(instr)
                                              ? std::get<Convolution>(first).interconnect
                                              : std::get<MatMul>(first).interconnect;
      CHECK(fields->type == conv0_type) << "conv.interconnect_type == conv0.interconnect_type";
    }
    chain.push_back(id);
  }

  for (const auto& entry : chains) {
    std::vector<InstrId> chain = entry.second;
    const auto fields_of = [this](InstrId id) {
      std::optional<InterconnectFields> fields =
          InterconnectFieldsOf(code_.instructions.at(id).first);
      CHECK(fields.has_value());
      return *fields;
    };
    const auto it = std::find_if(chain.begin(), chain.end(),
                                 [&](InstrId id) { return fields_of(id).reduction_last; });
    CHECK(it != chain.end());
    const int32_t lock_group = *fields_of(*it).lock_group;
    const int members = static_cast<int>(chain.size());

    // Stable sorts: members placed at one offset keep code order.
    std::stable_sort(chain.begin(), chain.end(), [&](InstrId a, InstrId b) {
      return physical_buffers_.at(fields_of(a).data).offset <
             physical_buffers_.at(fields_of(b).data).offset;
    });
    const InterconnectType data_type = fields_of(chain.front()).type;
    const bool shared_data =
        data_type == InterconnectType::SharedData || data_type == InterconnectType::WideKernel;
    for (int i = 0; i < members; ++i) {
      const InterconnectFields fields = fields_of(chain[i]);
      *fields.lock_group = lock_group;
      *fields.d_ord = shared_data ? 0 : i;
      *fields.d_cnt = shared_data ? 1 : members;
    }

    std::stable_sort(chain.begin(), chain.end(), [&](InstrId a, InstrId b) {
      return physical_buffers_.at(fields_of(a).weight).offset <
             physical_buffers_.at(fields_of(b).weight).offset;
    });
    const bool shared_weight = fields_of(chain.front()).type == InterconnectType::SharedWeight;
    for (int i = 0; i < members; ++i) {
      const InterconnectFields fields = fields_of(chain[i]);
      *fields.w_ord = shared_weight ? 0 : i;
      *fields.w_cnt = shared_weight ? 1 : members;
    }
  }
}

}  // namespace nyra::compile::schedule
