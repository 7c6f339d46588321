// What the list scheduler needs to know of one code, laid out for its event loop: every
// instruction by its position in the tables' numbering and every buffer by its position in the
// buffer ledger's list, with latencies, kinds, dependencies and the buffers each instruction reads
// and writes in flat arrays. Built once per code; every evaluation of a solution of that code reads
// the same tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <sparsehash/dense_hash_map>

#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/dense_hash_map.h"
#include "virtual/scheduling/latency_ledger.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

// The items of one row of a table of lists, as a range of positions.
struct IndexRange {
  const uint32_t* first;
  const uint32_t* last;

  const uint32_t* begin() const { return first; }
  const uint32_t* end() const { return last; }
  size_t size() const { return static_cast<size_t>(last - first); }
  bool empty() const { return first == last; }
  uint32_t operator[](size_t k) const { return first[k]; }
};

// One list per row, all rows in one array.
class IndexLists {
 public:
  void AddRow() { starts_.push_back(static_cast<uint32_t>(items_.size())); }
  void Add(uint32_t item) { items_.push_back(item); }
  // Closes the last row; every row must be closed before it is read.
  void Finish() { starts_.push_back(static_cast<uint32_t>(items_.size())); }

  IndexRange Row(uint32_t row) const {
    return {items_.data() + starts_[row], items_.data() + starts_[row + 1]};
  }
  // The position of a row's first item in the item array, so that callers can keep values
  // beside the items.
  uint32_t RowStart(uint32_t row) const { return starts_[row]; }
  size_t ItemCount() const { return items_.size(); }

 private:
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> items_;
};

class ListSchedulerTables {
 public:
  using InstrId = instructions::InstrId;
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;
  using DependencyTable = google::dense_hash_map<InstrId, std::set<InstrId>>;

  static constexpr uint32_t kNone = UINT32_MAX;

  struct Instr {
    int32_t module_latency = 0;
    int32_t data_latency = 0;
    Module module = Module::LOAD_WEIGHT;
    bool is_merge = false;
    // StoreTile, MatMulStoreTile, MatMulStoreWeight and both DummyStore kinds: they join their
    // unit's list when they become ready.
    bool joins_when_ready = false;
    bool is_weight_dummy_store = false;
    // The number of acts of the instruction's super convolution; -1 when its compute traits or
    // super convolution are unknown (a lookup that fails when the count is needed).
    int32_t super_conv_acts = -1;
  };

  // Reads every table of the inputs once. An instruction without latencies, or without an
  // entry in one of the ledger's per-instruction tables, throws std::out_of_range
  // ("unordered_map::at"); so does a dependency on an id the code does not hold. Predecessor
  // and successor sets are taken as they are (the successors must be the inverse of the
  // predecessors); an instruction without a set has none.
  ListSchedulerTables(const Code& code, const SuperConvs& super_convs,
                      const CompTraitsMap& comp_traits, const DependencyTable& predecessors,
                      const DependencyTable& successors, const BufferLedger& buffer_ledger,
                      const LatencyLedger& latency_ledger);

  size_t InstrCount() const { return ids.size(); }
  size_t BufferCount() const { return buffers.size(); }

  // The position of an instruction, kNone when the code does not hold it. Positions number
  // the instructions by the kind of unit that runs them (convolutions, acts, loads, stores,
  // then the rest), each kind in program order, so that the records of one unit's consecutive
  // instructions lie close together; in_program_order gives program order.
  uint32_t IndexOf(InstrId id) const;
  // The same, throwing std::out_of_range ("unordered_map::at") for an unknown id.
  uint32_t At(InstrId id) const;
  // The position of a data or weight root in `buffers`, kNone for any other buffer.
  uint32_t BufferIndexOf(const buffer::XBuf& buffer) const;
  // The position of an accumulator root in `accumulators`, kNone for any other buffer.
  uint32_t AccIndexOf(const buffer::ABuf& acc) const;

  // Instructions by position.
  std::vector<InstrId> ids;
  // The positions in program order: where a result depends on the order of instructions, it
  // is this one.
  std::vector<uint32_t> in_program_order;
  std::vector<Instr> instrs;
  // Per instruction, in ascending id order (the order of the dependency sets).
  IndexLists predecessors;
  IndexLists successors;
  // Per instruction, the data and weight roots it reads and writes and the accumulator roots
  // it reads and writes, each in ascending buffer order (the order of the ledger's sets).
  IndexLists sources;
  IndexLists destinations;
  IndexLists acc_sources;
  IndexLists acc_destinations;
  std::vector<uint32_t> num_predecessors;
  // The six lists above of one instruction side by side in one record, for the event loop:
  // list l of instruction i is row_items[rows[i].bounds[l]] up to row_items[rows[i].bounds[l +
  // 1]], and first_source is where its sources start in `sources` (for values kept beside
  // them).
  enum RowList : int {
    kSources,
    kDestinations,
    kSuccessors,
    kPredecessors,
    kAccSources,
    kAccDestinations
  };
  struct alignas(32) InstrRows {
    uint32_t bounds[7];
    uint32_t first_source;
  };
  std::vector<InstrRows> rows;
  std::vector<uint32_t> row_items;
  // Per instruction, where its lists start in row_items (bounds[0] of its record), in a table
  // small enough to stay in cache, so that the lists can be asked for before the record is.
  std::vector<uint32_t> first_item;
  IndexRange Row(const InstrRows& r, RowList list) const {
    return {row_items.data() + r.bounds[list], row_items.data() + r.bounds[list + 1]};
  }
  // Every instruction but the merges.
  uint64_t schedulable_count = 0;

  // The data and weight roots of the ledger's buffer list, in its (ascending) order.
  std::vector<buffer::XBuf> buffers;
  std::vector<uint8_t> buffer_is_data;
  std::vector<uint8_t> buffer_is_weight;
  std::vector<int32_t> buffer_size;
  // The ledger's producer and consumer counts; -1 when the ledger has no entry.
  std::vector<int32_t> buffer_producers;
  std::vector<int32_t> buffer_consumers;
  // Every accumulator root an instruction reads or writes, ascending.
  std::vector<buffer::ABuf> accumulators;

  // Weight loads, tile loads and stores (the instructions whose module is LOAD_WEIGHT,
  // LOAD_TILE or STORE_TILE), one list per module in that order, in program order.
  std::vector<uint32_t> transfers[3];
  // The DummyStore instructions of weight buffers, in program order.
  std::vector<uint32_t> weight_dummy_stores;

 private:
  DenseHashMap<InstrId, uint32_t> index_of_;
};

// One entry of an InstrTable: the value with the stamp of the clearing it was set after. A
// class value (a Span) has the stamp in its tail padding, so that an entry stays the size of
// its value.
template <typename T, bool kClass = std::is_class_v<T> && !std::is_final_v<T>>
struct InstrTableEntry : T {
  InstrTableEntry(const T& value, uint16_t s) : T(value), stamp(s) {}
  const T& Value() const { return *this; }
  void SetValue(const T& value) { static_cast<T&>(*this) = value; }
  uint16_t stamp;
};
template <typename T>
struct InstrTableEntry<T, false> {
  InstrTableEntry(const T& value, uint16_t s) : value_(value), stamp(s) {}
  const T& Value() const { return value_; }
  void SetValue(const T& value) { value_ = value; }
  T value_;
  uint16_t stamp;
};

// Values per instruction of one code: stored by position, looked up by id like a map. An
// entry is either absent or holds a value; clearing keeps the storage. An entry is present when
// its stamp is the table's current one, so a read touches the entry alone and clearing only
// takes a new stamp (every stamp is rewritten once the stamps wrap). The value of an absent
// entry is whatever it last held.
template <typename T>
class InstrTable {
 public:
  using InstrId = instructions::InstrId;

  InstrTable(T fill = T()) : fill_(fill) {}  // NOLINT: a table of the fill value

  // Sizes the table to the tables' code with every entry absent. Storage of the right size is
  // kept as it is.
  void Reset(const ListSchedulerTables& tables) {
    tables_ = &tables;
    if (entries_.size() != tables.InstrCount()) {
      entries_.assign(tables.InstrCount(), Entry(fill_, 0));
      stamp_ = 1;
    } else {
      NewStamp();
    }
    count_ = 0;
  }
  // Takes over the other table's storage (for reuse); both are left to be Reset.
  void Swap(InstrTable& other) {
    entries_.swap(other.entries_);
    std::swap(stamp_, other.stamp_);
    std::swap(count_, other.count_);
  }
  void Clear() {
    if (count_ == 0) return;
    NewStamp();
    count_ = 0;
  }

  bool contains(InstrId id) const {
    const uint32_t i = tables_ == nullptr ? ListSchedulerTables::kNone : tables_->IndexOf(id);
    return i != ListSchedulerTables::kNone && Has(i);
  }
  // The value of an id with an entry; std::out_of_range ("dense_hash_map::at") otherwise.
  const T& at(InstrId id) const {
    if (!contains(id)) throw std::out_of_range("dense_hash_map::at");
    return entries_[tables_->IndexOf(id)].Value();
  }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Asks for the line (or the two lines) of an entry ahead of its use.
  void Prefetch(uint32_t i) const {
    const char* entry = reinterpret_cast<const char*>(&entries_[i]);
    __builtin_prefetch(entry);
    __builtin_prefetch(entry + sizeof(Entry) - 1);
  }
  bool Has(uint32_t i) const { return entries_[i].stamp == stamp_; }
  const T& Get(uint32_t i) const { return entries_[i].Value(); }
  void Set(uint32_t i, const T& value) {
    Entry& entry = entries_[i];
    if (entry.stamp != stamp_) {
      entry.stamp = stamp_;
      ++count_;
    }
    entry.SetValue(value);
  }
  // Sets an absent entry; returns whether it was absent.
  bool SetIfAbsent(uint32_t i, const T& value) {
    Entry& entry = entries_[i];
    if (entry.stamp == stamp_) return false;
    entry.stamp = stamp_;
    ++count_;
    entry.SetValue(value);
    return true;
  }

  // Sets an entry the caller knows to be absent. It does not read the entry, so in a large
  // code the store does not wait for the entry's line. Value and stamp are stored in place: an
  // entry built aside was read back across the narrow stores of a span's flag and stamp.
  void SetAbsent(uint32_t i, const T& value) {
    Entry& entry = entries_[i];
    entry.SetValue(value);
    entry.stamp = stamp_;
    ++count_;
  }

  // f(InstrId, const T&) for every entry, in program order.
  template <typename F>
  void ForEach(F&& f) const {
    if (count_ == 0) return;
    for (uint32_t i : tables_->in_program_order) {
      if (Has(i)) f(tables_->ids[i], entries_[i].Value());
    }
  }

 private:
  using Entry = InstrTableEntry<T>;
  void NewStamp() {
    if (++stamp_ != 0) return;
    for (Entry& entry : entries_) entry.stamp = 0;
    stamp_ = 1;
  }
  const ListSchedulerTables* tables_ = nullptr;
  T fill_;
  std::vector<Entry> entries_;
  uint16_t stamp_ = 1;
  size_t count_ = 0;
};

// A walk over the nodes of a standard map asks for the node some steps on, guessing that the
// nodes lie as far apart as the last two did: nodes allocated one after another usually do,
// and each node's address is known only once the one before it has arrived. A wrong guess
// costs only the request (a prefetch never faults).
class NodeWalkPrefetch {
 public:
  void Step(const void* node) {
    const auto at = reinterpret_cast<uintptr_t>(node);
    __builtin_prefetch(reinterpret_cast<const void*>(at + (at - last_) * kAhead));
    last_ = at;
  }

 private:
  static constexpr uintptr_t kAhead = 8;
  uintptr_t last_ = 0;
};

}  // namespace nyra::compile::schedule
