// Last access of every address of one synchronised memory resource: an interval map in
// which each address is covered by at most one recorded access, the latest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "virtual/instr_id.h"

namespace nyra::compile::sync {

class AccessLedger {
 public:
  struct Access {
    std::int32_t position;  // program-order number of the instruction; larger is later
    instructions::InstrId id;
    std::int32_t start;  // first address
    std::int32_t end;    // last address, inclusive
  };

  // Makes `access` the latest access of every address in [start, end], splitting the
  // older entries it partly covers.
  void Record(const Access& access);

  // Calls `callback` with every recorded entry that overlaps an interval of `accesses`,
  // latest position first (an entry overlapping several intervals comes once per
  // interval); returns whether any entry overlapped. The synchronisation pass relies on
  // meeting each unit's latest access before its earlier ones.
  template <typename Callback>
  bool ForEachOverlapping(const std::vector<Access>& accesses, Callback&& callback) const {
    collected_.clear();
    for (const Access& access : accesses) {
      const auto [first, last] = Overlapping(access);
      for (auto it = first; it != last; ++it) collected_.push_back(it);
    }
    if (collected_.empty()) return false;
    std::sort(collected_.begin(), collected_.end(),
              [](Iterator a, Iterator b) { return a->position > b->position; });
    for (Iterator it : collected_) callback(*it);
    return true;
  }

  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  struct ByStart {
    using is_transparent = void;
    bool operator()(const Access& a, const Access& b) const { return a.start < b.start; }
    bool operator()(const Access& a, std::int32_t s) const { return a.start < s; }
    bool operator()(std::int32_t s, const Access& a) const { return s < a.start; }
  };
  using Entries = std::set<Access, ByStart>;
  using Iterator = Entries::const_iterator;

  // The range of entries overlapping [access.start, access.end].
  std::pair<Iterator, Iterator> Overlapping(const Access& access) const;

  Entries entries_;
  // Scratch lists reused across calls so that the per-instruction calls do not allocate.
  mutable std::vector<Iterator> collected_;
  std::vector<Access> remainders_;
};

}  // namespace nyra::compile::sync
