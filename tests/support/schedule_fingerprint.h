// One number for everything an evaluation of a solution leaves, so that a change of any single
// cycle, conflict or room conflict shows in the tests that pin schedules.
#pragma once

#include <cstdint>
#include <variant>

#include "virtual/scheduling/partition.h"

namespace nyra::compile::schedule::test {

// FNV-1a over the makespan, the span and ready cycle of every instruction in program order, the
// conflicts and the copies without room.
inline uint64_t ScheduleFingerprint(const Partition& p, const Solution& s) {
  uint64_t h = 1469598103934665603ULL;
  const auto mix = [&h](int64_t v) {
    for (int k = 0; k < 8; ++k) {
      h ^= static_cast<uint64_t>(v >> (8 * k)) & 0xff;
      h *= 1099511628211ULL;
    }
  };
  const auto mix_instance = [&mix](const Instance& n) {
    mix(static_cast<int64_t>(n.id.index()));
    mix(static_cast<int64_t>(std::visit([](const auto& b) { return b.id; }, n.id)));
    mix(static_cast<int64_t>(n.dup));
  };
  mix(p.EstimatedTime());
  const auto& spans = p.InstructionSpan();
  // A map that was never given its empty key has no table, and sparsehash's find() and end()
  // then offset a null pointer (undefined); an empty map is not searched.
  const auto& ready_at = s.waiting_instructions.ready_at;
  for (const instructions::InstrId id : p.code_.program_order) {
    const auto span = spans.find(id);
    mix(span == spans.end() ? -1 : span->second.start);
    mix(span == spans.end() ? -1 : span->second.end);
    int64_t ready_time = -1;
    if (!ready_at.empty()) {
      const auto ready = ready_at.find(id);
      if (ready != ready_at.end()) ready_time = ready->second;
    }
    mix(ready_time);
  }
  for (const auto& [key, span] : s.conflicting_bufs) {
    mix(std::get<0>(key).value);
    mix_instance(std::get<1>(key));
    mix(span.start);
    mix(span.end);
  }
  for (const Instance& n : p.scheduler_->allocation_conflicts_) mix_instance(n);
  return h;
}

}  // namespace nyra::compile::schedule::test
