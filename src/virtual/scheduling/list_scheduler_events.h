// The pending events of a list schedule run, kept by cycle: a ring of one bucket per cycle
// over the cycles from the current one on, each bucket holding the instructions that complete
// at its cycle in the order they were added, and a mark when the cycle only wakes the
// scheduler. Events come off by cycle; of one cycle, the instructions in the order added.
// Beside the events, units (up to 64) may ask to be woken at a cycle: the current cycle's move
// to the next event cycle takes the units that asked for a cycle it passed or reached.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace nyra::compile::schedule {

class EventCalendar {
 public:
  // An event that completes nothing and only makes its cycle an event cycle. Wakes at the same
  // cycle are one.
  static constexpr uint32_t kWake = std::numeric_limits<uint32_t>::max();

  // Drops every pending event; keeps the storage. The current cycle becomes 0.
  void Clear() {
    for (size_t w = 0; w < used_.size(); ++w) {
      for (uint64_t bits = used_[w]; bits != 0; bits &= bits - 1) {
        buckets_[w * 64 + static_cast<size_t>(__builtin_ctzll(bits))] = Bucket{};
      }
      used_[w] = 0;
    }
    for (size_t w = 0; w < marked_.size(); ++w) {
      for (uint64_t bits = marked_[w]; bits != 0; bits &= bits - 1) {
        wake_units_[w * 64 + static_cast<size_t>(__builtin_ctzll(bits))] = 0;
      }
      marked_[w] = 0;
    }
    early_units_ = 0;
    nodes_.clear();
    free_ = kEnd;
    used_count_ = 0;
    base_ = 0;
    current_ = 0;
  }

  bool empty() const { return used_count_ == 0; }

  // Adds an event at `cycle` (any cycle: one before the current or far ahead re-lays the ring).
  // Inlined where the start adds its events, so that the call stays off the library's PLT.
  [[gnu::always_inline]] void Push(int64_t cycle, uint32_t instr) {
    if (static_cast<uint64_t>(cycle - base_) >= ring_size_) Relay(cycle);
    const size_t b = static_cast<size_t>(cycle) & (ring_size_ - 1);
    Use(b);
    if (instr == kWake) return;
    Bucket& bucket = buckets_[b];
    // Most cycles complete one instruction: it is kept in the bucket itself.
    if (bucket.first == kEnd) {
      bucket.first = instr;
      return;
    }
    uint32_t n = free_;
    if (n != kEnd) {
      free_ = nodes_[n].next;
      nodes_[n] = Node{instr, kEnd};
    } else {
      n = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{instr, kEnd});
    }
    if (bucket.tail == kEnd) {
      bucket.head = n;
    } else {
      nodes_[bucket.tail].next = n;
    }
    bucket.tail = n;
  }

  // The units of `units` (a bit per unit) ask to be woken at `cycle`, which is a cycle with
  // an event or before one. A unit that asks again keeps its earlier marks; its owner tells
  // them from its own.
  [[gnu::always_inline]] void PushUnitWake(int64_t cycle, uint64_t units) {
    if (cycle <= current_) {
      early_units_ |= units;
      return;
    }
    if (static_cast<uint64_t>(cycle - base_) >= ring_size_) Relay(cycle);
    const size_t b = static_cast<size_t>(cycle) & (ring_size_ - 1);
    marked_[b / 64] |= Bit(b);
    wake_units_[b] |= units;
  }

  // The units that asked for a cycle not after the current one since the last move; they are
  // taken.
  uint64_t TakeEarlyWakes() {
    const uint64_t units = early_units_;
    early_units_ = 0;
    return units;
  }

  // Front, which also adds to `woken` the units that asked for a cycle up to the new current
  // cycle.
  int64_t Front(uint64_t* woken) {
    const size_t mask = ring_size_ - 1;
    const size_t from = static_cast<size_t>(base_) & mask;
    size_t w = from / 64;
    const uint64_t tail = ~uint64_t{0} << (from % 64);
    uint64_t bits = used_[w] & tail;
    uint64_t marks = marked_[w] & tail;
    while (bits == 0) {
      if (marks != 0) TakeMarks(w, marks, woken);
      w = w + 1 == used_.size() ? 0 : w + 1;
      bits = used_[w];
      marks = marked_[w];
    }
    const unsigned bit = static_cast<unsigned>(__builtin_ctzll(bits));
    // The marks of the word up to the event cycle's own.
    marks &= ~(~uint64_t{1} << bit);
    if (marks != 0) TakeMarks(w, marks, woken);
    const size_t b = w * 64 + bit;
    base_ += static_cast<int64_t>((b - from) & mask);
    current_ = base_;
    return base_;
  }

  // The earliest cycle with an event, which becomes the current cycle. Not on an empty
  // calendar.
  int64_t Front() {
    const size_t mask = ring_size_ - 1;
    const size_t from = static_cast<size_t>(base_) & mask;
    size_t w = from / 64;
    uint64_t bits = used_[w] & (~uint64_t{0} << (from % 64));
    // Back at the first word, the bits below `from` are the latest cycles of the ring.
    while (bits == 0) {
      w = w + 1 == used_.size() ? 0 : w + 1;
      bits = used_[w];
    }
    const size_t b = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
    base_ += static_cast<int64_t>((b - from) & mask);
    current_ = base_;
    return base_;
  }

  // Takes the next instruction completing at the current cycle, in the order added. False
  // when none is left; the cycle is then done and leaves the calendar.
  bool Pop(uint32_t* instr) {
    const size_t b = static_cast<size_t>(base_) & (ring_size_ - 1);
    Bucket& bucket = buckets_[b];
    if (bucket.first == kEnd) {
      if ((used_[b / 64] & Bit(b)) != 0) {
        used_[b / 64] &= ~Bit(b);
        --used_count_;
      }
      return false;
    }
    *instr = bucket.first;
    // The next of the list moves into the bucket, so that a bucket without a first has no list.
    const uint32_t n = bucket.head;
    if (n == kEnd) {
      bucket.first = kEnd;
      return true;
    }
    const Node node = nodes_[n];
    bucket.first = node.instr;
    bucket.head = node.next;
    if (node.next == kEnd) bucket.tail = kEnd;
    nodes_[n].next = free_;
    free_ = n;
    return true;
  }

  // Hands every instruction completing at the current cycle to `finish`, in the order added;
  // the cycle then leaves the calendar. `finish` adds no events: the list is walked as it is,
  // and its nodes go back to the free list at once.
  template <typename Finish>
  [[gnu::always_inline]] void TakeCurrent(Finish&& finish) {
    const size_t b = static_cast<size_t>(base_) & (ring_size_ - 1);
    TakeBucket(b, finish);
    if ((used_[b / 64] & Bit(b)) != 0) {
      used_[b / 64] &= ~Bit(b);
      --used_count_;
    }
  }

  // Front (with `marks`, the one that adds to `woken` the units that asked for a cycle up to
  // the new current cycle) into `now`, then TakeCurrent: the cycle found is the one taken.
  template <bool marks, typename Finish>
  [[gnu::always_inline]] void Advance(int64_t& now, uint64_t* woken, Finish&& finish) {
    const size_t mask = ring_size_ - 1;
    const size_t from = static_cast<size_t>(base_) & mask;
    size_t w = from / 64;
    const uint64_t tail = ~uint64_t{0} << (from % 64);
    uint64_t bits = used_[w] & tail;
    uint64_t mark_bits = marks ? marked_[w] & tail : 0;
    // Back at the first word, the bits below `from` are the latest cycles of the ring.
    while (bits == 0) {
      if (marks && mark_bits != 0) TakeMarks(w, mark_bits, woken);
      w = w + 1 == used_.size() ? 0 : w + 1;
      bits = used_[w];
      if (marks) mark_bits = marked_[w];
    }
    const unsigned bit = static_cast<unsigned>(__builtin_ctzll(bits));
    if (marks) {
      // The marks of the word up to the event cycle's own.
      mark_bits &= ~(~uint64_t{1} << bit);
      if (mark_bits != 0) TakeMarks(w, mark_bits, woken);
    }
    const size_t b = w * 64 + bit;
    base_ += static_cast<int64_t>((b - from) & mask);
    current_ = base_;
    now = base_;
    // The cycle leaves the calendar before its instructions are finished: finishing adds no
    // events.
    used_[w] &= ~(uint64_t{1} << bit);
    --used_count_;
    TakeBucket(b, finish);
  }

  void swap(EventCalendar& other) {
    buckets_.swap(other.buckets_);
    used_.swap(other.used_);
    wake_units_.swap(other.wake_units_);
    marked_.swap(other.marked_);
    std::swap(early_units_, other.early_units_);
    nodes_.swap(other.nodes_);
    std::swap(free_, other.free_);
    std::swap(used_count_, other.used_count_);
    std::swap(ring_size_, other.ring_size_);
    std::swap(base_, other.base_);
    std::swap(current_, other.current_);
  }

 private:
  static constexpr uint32_t kEnd = std::numeric_limits<uint32_t>::max();
  static constexpr size_t kFirstSize = 1024;
  struct Node {
    uint32_t instr;
    uint32_t next;
  };
  // The first instruction of a cycle, and the nodes of the ones after it, first and last; kEnd
  // for none. A bucket without a first has no nodes; a bucket not in use has neither.
  struct Bucket {
    uint32_t first = kEnd;
    uint32_t head = kEnd;
    uint32_t tail = kEnd;
  };
  static uint64_t Bit(size_t b) { return uint64_t{1} << (b % 64); }

  // Hands the instructions of bucket b to `finish` in the order added, and empties it.
  template <typename Finish>
  [[gnu::always_inline]] void TakeBucket(size_t b, Finish&& finish) {
    Bucket& bucket = buckets_[b];
    const uint32_t first = bucket.first;
    if (first == kEnd) return;
    const uint32_t head = bucket.head;
    const uint32_t tail = bucket.tail;
    bucket = Bucket{};
    finish(first);
    if (head == kEnd) return;
    for (uint32_t n = head; n != kEnd; n = nodes_[n].next) finish(nodes_[n].instr);
    nodes_[tail].next = free_;
    free_ = head;
  }

  void TakeMarks(size_t w, uint64_t marks, uint64_t* woken) {
    marked_[w] &= ~marks;
    for (; marks != 0; marks &= marks - 1) {
      const size_t b = w * 64 + static_cast<size_t>(__builtin_ctzll(marks));
      *woken |= wake_units_[b];
      wake_units_[b] = 0;
    }
  }

  void Use(size_t b) {
    if ((used_[b / 64] & Bit(b)) != 0) return;
    used_[b / 64] |= Bit(b);
    ++used_count_;
  }

  // Re-lays the ring so that it covers every pending cycle and `cycle`. Out of line: the ring
  // is re-laid a few times per run, and Push stays small enough to inline into the start.
  [[gnu::noinline]] void Relay(int64_t cycle) {
    struct Pending {
      int64_t cycle;
      Bucket bucket;
      bool used;
      uint64_t wake_units;
    };
    std::vector<Pending> pending;
    int64_t low = cycle;
    int64_t high = cycle;
    if (!buckets_.empty()) {
      const size_t mask = buckets_.size() - 1;
      for (size_t off = 0; off < buckets_.size(); ++off) {
        const size_t b = (static_cast<size_t>(base_) + off) & mask;
        const bool used = (used_[b / 64] & Bit(b)) != 0;
        if (!used && (marked_[b / 64] & Bit(b)) == 0) continue;
        const int64_t c = base_ + static_cast<int64_t>(off);
        pending.push_back(Pending{c, buckets_[b], used, wake_units_[b]});
        low = std::min(low, c);
        high = std::max(high, c);
      }
    }
    size_t size = std::max(buckets_.size(), kFirstSize);
    while (size < 2 * static_cast<uint64_t>(high - low + 1)) size *= 2;
    buckets_.assign(size, Bucket{});
    ring_size_ = size;
    used_.assign(size / 64, 0);
    wake_units_.assign(size, 0);
    marked_.assign(size / 64, 0);
    used_count_ = 0;
    base_ = low;
    for (const Pending& p : pending) {
      const size_t b = static_cast<size_t>(p.cycle) & (size - 1);
      if (p.used) Use(b);
      buckets_[b] = p.bucket;
      if (p.wake_units != 0) {
        marked_[b / 64] |= Bit(b);
        wake_units_[b] = p.wake_units;
      }
    }
  }

  std::vector<Bucket> buckets_;
  // The size of buckets_, kept beside it for the hot paths.
  size_t ring_size_ = 0;
  // Per bucket a bit: it holds an event (a completion or a wake).
  std::vector<uint64_t> used_;
  // Per bucket, the units that asked to be woken at its cycle, and a bit: it has some.
  std::vector<uint64_t> wake_units_;
  std::vector<uint64_t> marked_;
  // Units that asked for a cycle not after the current one.
  uint64_t early_units_ = 0;
  std::vector<Node> nodes_;
  uint32_t free_ = kEnd;
  size_t used_count_ = 0;
  // Every pending event and mark lies in [base_, base_ + ring size).
  int64_t base_ = 0;
  // The cycle the last move went to; every mark lies past it.
  int64_t current_ = 0;
};

}  // namespace nyra::compile::schedule
