// The pending events of a list schedule run, kept by cycle: a ring of one bucket per cycle
// over the cycles from the current one on, each bucket holding the instructions that complete
// at its cycle in the order they were added, and a mark when the cycle only wakes the
// scheduler. Events come off by cycle; of one cycle, the instructions in the order added.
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
        const size_t b = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
        head_[b] = kEnd;
        tail_[b] = kEnd;
      }
      used_[w] = 0;
      wake_[w] = 0;
    }
    nodes_.clear();
    free_ = kEnd;
    used_count_ = 0;
    base_ = 0;
  }

  bool empty() const { return used_count_ == 0; }

  // Adds an event at `cycle` (any cycle: one before the current or far ahead re-lays the ring).
  void Push(int64_t cycle, uint32_t instr) {
    if (cycle < base_ || static_cast<uint64_t>(cycle - base_) >= head_.size()) Relay(cycle);
    const size_t b = static_cast<size_t>(cycle) & (head_.size() - 1);
    Use(b);
    if (instr == kWake) {
      wake_[b / 64] |= Bit(b);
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
    if (tail_[b] == kEnd) {
      head_[b] = n;
    } else {
      nodes_[tail_[b]].next = n;
    }
    tail_[b] = n;
  }

  // The earliest cycle with an event, which becomes the current cycle. Not on an empty
  // calendar.
  int64_t Front() {
    const size_t mask = head_.size() - 1;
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
    return base_;
  }

  // Takes the next instruction completing at the current cycle, in the order added. False
  // when none is left; the cycle is then done and leaves the calendar.
  bool Pop(uint32_t* instr) {
    const size_t b = static_cast<size_t>(base_) & (head_.size() - 1);
    const uint32_t n = head_[b];
    if (n == kEnd) {
      if ((used_[b / 64] & Bit(b)) != 0) {
        used_[b / 64] &= ~Bit(b);
        wake_[b / 64] &= ~Bit(b);
        --used_count_;
      }
      return false;
    }
    *instr = nodes_[n].instr;
    head_[b] = nodes_[n].next;
    if (head_[b] == kEnd) tail_[b] = kEnd;
    nodes_[n].next = free_;
    free_ = n;
    return true;
  }

  void swap(EventCalendar& other) {
    head_.swap(other.head_);
    tail_.swap(other.tail_);
    used_.swap(other.used_);
    wake_.swap(other.wake_);
    nodes_.swap(other.nodes_);
    std::swap(free_, other.free_);
    std::swap(used_count_, other.used_count_);
    std::swap(base_, other.base_);
  }

 private:
  static constexpr uint32_t kEnd = std::numeric_limits<uint32_t>::max();
  static constexpr size_t kFirstSize = 1024;
  struct Node {
    uint32_t instr;
    uint32_t next;
  };
  static uint64_t Bit(size_t b) { return uint64_t{1} << (b % 64); }

  void Use(size_t b) {
    if ((used_[b / 64] & Bit(b)) != 0) return;
    used_[b / 64] |= Bit(b);
    ++used_count_;
  }

  // Re-lays the ring so that it covers every pending cycle and `cycle`.
  void Relay(int64_t cycle) {
    struct Bucket {
      int64_t cycle;
      uint32_t head;
      uint32_t tail;
      bool wake;
    };
    std::vector<Bucket> pending;
    int64_t low = cycle;
    int64_t high = cycle;
    if (!head_.empty()) {
      const size_t mask = head_.size() - 1;
      for (size_t off = 0; off < head_.size(); ++off) {
        const size_t b = (static_cast<size_t>(base_) + off) & mask;
        if ((used_[b / 64] & Bit(b)) == 0) continue;
        const int64_t c = base_ + static_cast<int64_t>(off);
        pending.push_back(Bucket{c, head_[b], tail_[b], (wake_[b / 64] & Bit(b)) != 0});
        low = std::min(low, c);
        high = std::max(high, c);
      }
    }
    size_t size = std::max(head_.size(), kFirstSize);
    while (size < 2 * static_cast<uint64_t>(high - low + 1)) size *= 2;
    head_.assign(size, kEnd);
    tail_.assign(size, kEnd);
    used_.assign(size / 64, 0);
    wake_.assign(size / 64, 0);
    used_count_ = 0;
    base_ = low;
    for (const Bucket& p : pending) {
      const size_t b = static_cast<size_t>(p.cycle) & (size - 1);
      Use(b);
      head_[b] = p.head;
      tail_[b] = p.tail;
      if (p.wake) wake_[b / 64] |= Bit(b);
    }
  }

  // Per bucket: its first and last instruction node, kEnd for none. A bucket not in use has
  // neither.
  std::vector<uint32_t> head_;
  std::vector<uint32_t> tail_;
  // Per bucket a bit: it holds an event; it holds a wake.
  std::vector<uint64_t> used_;
  std::vector<uint64_t> wake_;
  std::vector<Node> nodes_;
  uint32_t free_ = kEnd;
  size_t used_count_ = 0;
  // The current cycle: every pending event lies in [base_, base_ + ring size).
  int64_t base_ = 0;
};

}  // namespace nyra::compile::schedule
