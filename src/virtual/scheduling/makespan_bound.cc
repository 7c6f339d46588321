// The makespan lower bound of a partition's code: unit pools, super convolutions, dependency
// chains, memory ports and accumulator banks.
#include "virtual/scheduling/makespan_bound.h"

#include <glog/logging.h>

#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <vector>

#include "virtual/scheduling/list_scheduler_tables.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int kModules = 8;

// Instructions that compete for `capacity` units (or ports) which each of them holds for its
// `work` cycles: none starts before the smallest head, and the run goes on for at least the
// smallest closing time after the last of them lets its unit go.
struct Pool {
  int64_t work = 0;
  int64_t head = kNever;
  int64_t closing = kNever;

  void Add(int64_t w, int64_t h, int64_t c) {
    work += w;
    head = std::min(head, h);
    closing = std::min(closing, c);
  }
  int64_t Bound(int64_t capacity) const {
    if (work == 0 || capacity < 1) return 0;
    return head + (work + capacity - 1) / capacity + closing;
  }
};

// The module whose units run instructions of `module`, none for instructions that no unit runs.
std::optional<Module> PoolOf(const Arch& arch, Module module) {
  switch (module) {
    case Module::LOAD_WEIGHT:
      return CountOf(arch, Module::LOAD_WEIGHT) > 0 ? Module::LOAD_WEIGHT : Module::LOAD_TILE;
    case Module::DW_CONVOLUTION:
      return CountOf(arch, Module::DW_CONVOLUTION) > 0 ? Module::DW_CONVOLUTION
                                                       : Module::CONVOLUTION;
    case Module::LOAD_TILE:
    case Module::STORE_TILE:
    case Module::CONVOLUTION:
    case Module::ACTIVATION:
      return module;
    case Module::MERGE:
    case Module::PERMUTATOR:
      // The list scheduler has no units of these.
      break;
  }
  return std::nullopt;
}

int Index(Module m) { return static_cast<int>(m); }

// The accumulator banks of all convolution and depthwise units as one pool. Without spread
// followers an accumulator joins its unit at the start of its first writer and leaves it at
// the completion of the read that takes its count of reads left (the writer's number of acts)
// below one. When every reader follows every writer and the count is at least the number of
// readers, it leaves only after the last reader has completed and never joins again, so it
// holds its bank at least from the start of any writer to the completion of any reader: the
// longest dependency path between them.
int64_t AccumulatorBound(const ListSchedulerTables& t, const Arch& arch,
                         const std::vector<uint32_t>& order, const std::vector<int64_t>& done,
                         const std::vector<int64_t>& head, const std::vector<int64_t>& tail) {
  const size_t n = t.InstrCount();
  const size_t count = t.accumulators.size();
  std::vector<std::vector<uint32_t>> writers(count), readers(count);
  for (uint32_t i = 0; i < n; ++i) {
    if (t.instrs[i].is_merge) continue;
    for (uint32_t a : t.acc_destinations.Row(i)) writers[a].push_back(i);
    for (uint32_t a : t.acc_sources.Row(i)) readers[a].push_back(i);
  }
  std::vector<size_t> position(n);
  for (size_t k = 0; k < order.size(); ++k) position[order[k]] = k;

  // reach[i]: the longest path from the writer's start to i's start, -1 when i does not follow.
  // The walk from a writer visits only what follows it, in the order's positions (every
  // predecessor of an instruction comes earlier in the order, so its path is complete when it
  // is taken), and ends at its last reader; only the entries it touched are reset. A writer
  // far ahead of its readers in the order so costs what follows it, not the stretch between.
  std::vector<int64_t> reach(n, -1);
  std::vector<uint32_t> touched;
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ahead;
  Pool pool;
  for (size_t a = 0; a < count; ++a) {
    if (writers[a].empty() || readers[a].empty()) continue;
    size_t last = 0;
    for (uint32_t r : readers[a]) last = std::max(last, position[r]);
    bool counted = true;
    int64_t hold = 0;
    for (uint32_t w : writers[a]) {
      if (t.instrs[w].super_conv_acts < static_cast<int32_t>(readers[a].size())) counted = false;
      if (!counted) break;
      reach[w] = 0;
      touched.assign(1, w);
      ahead = {};
      ahead.push(position[w]);
      while (!ahead.empty() && ahead.top() <= last) {
        const uint32_t i = order[ahead.top()];
        ahead.pop();
        for (uint32_t s : t.successors.Row(i)) {
          if (reach[s] < 0) {
            touched.push_back(s);
            ahead.push(position[s]);
          }
          reach[s] = std::max(reach[s], reach[i] + done[i]);
        }
      }
      for (uint32_t r : readers[a]) {
        if (reach[r] < 0) counted = false;
        hold = std::max(hold, reach[r] + done[r]);
      }
      for (uint32_t i : touched) reach[i] = -1;
    }
    if (!counted) continue;
    int64_t first = kNever, closing = kNever;
    for (uint32_t w : writers[a]) first = std::min(first, head[w]);
    for (uint32_t r : readers[a]) closing = std::min(closing, tail[r] - done[r]);
    pool.Add(hold, first, closing);
  }
  const int64_t units = static_cast<int64_t>(CountOf(arch, Module::CONVOLUTION)) +
                        CountOf(arch, Module::DW_CONVOLUTION);
  return pool.Bound(units * std::max(arch.acc_mem_banks_per_conv, 0));
}

}  // namespace

MakespanBound LowerBound(const Partition& partition) {
  const ListSchedulerTables& t = *partition.scheduler_tables_;
  const Arch& arch = *partition.arch_;
  const SchedulerConfig& config = *partition.config_;
  const size_t n = t.InstrCount();
  const bool act_overlap = config.prefer_act_setup_overlap;

  // A topological order (Kahn's, from the instructions without predecessors).
  std::vector<uint32_t> order;
  order.reserve(n);
  std::vector<uint32_t> pending(t.num_predecessors.begin(), t.num_predecessors.end());
  for (uint32_t i = 0; i < n; ++i) {
    if (pending[i] == 0) order.push_back(i);
  }
  for (size_t k = 0; k < order.size(); ++k) {
    for (uint32_t s : t.successors.Row(order[k])) {
      if (--pending[s] == 0) order.push_back(s);
    }
  }
  CHECK(order.size() == n) << "the dependencies of " << partition.name_ << " hold a cycle";

  // busy: cycles an instruction keeps its unit; done: from its start to its completion.
  std::vector<int64_t> busy(n), done(n), head(n, 0), tail(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    const ListSchedulerTables::Instr& info = t.instrs[i];
    const int64_t extra = act_overlap && info.module == Module::ACTIVATION ? 10 : 0;
    busy[i] = info.module_latency + extra;
    done[i] = static_cast<int64_t>(info.module_latency) + info.data_latency;
  }
  // head: the earliest start; tail: from the start to the end of the run, at least.
  for (uint32_t i : order) {
    for (uint32_t s : t.successors.Row(i)) head[s] = std::max(head[s], head[i] + done[i]);
  }
  MakespanBound bound;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const uint32_t i = *it;
    int64_t after = 0;
    for (uint32_t s : t.successors.Row(i)) after = std::max(after, tail[s]);
    tail[i] = std::max(busy[i], done[i] + after);
    bound.chain = std::max(bound.chain, head[i] + tail[i]);
  }

  Pool modules[kModules];
  Pool pools[kModules];
  for (uint32_t i = 0; i < n; ++i) {
    const ListSchedulerTables::Instr& info = t.instrs[i];
    if (info.is_merge) continue;
    const std::optional<Module> pool = PoolOf(arch, info.module);
    if (!pool) continue;
    modules[Index(info.module)].Add(busy[i], head[i], tail[i] - busy[i]);
    pools[Index(*pool)].Add(busy[i], head[i], tail[i] - busy[i]);
  }
  for (int m = 0; m < kModules; ++m) {
    const std::optional<Module> pool = PoolOf(arch, static_cast<Module>(m));
    if (!pool) continue;
    const int64_t units = CountOf(arch, *pool);
    bound.units =
        std::max({bound.units, modules[m].Bound(units), pools[Index(*pool)].Bound(units)});
  }

  // Without an interconnect mode no super convolution is spread: all its convolutions run on
  // one unit.
  const bool may_spread = config.any_interconnect_mode();
  for (const auto& [id, super_conv] : *partition.super_conv_) {
    const std::optional<Module> pool = PoolOf(arch, super_conv.type);
    if (!pool) continue;
    Pool convs;
    for (instructions::InstrId c : super_conv.convs) {
      const uint32_t i = t.IndexOf(c);
      if (i == ListSchedulerTables::kNone) continue;
      convs.Add(busy[i], head[i], tail[i] - busy[i]);
    }
    bound.super_convs =
        std::max(bound.super_convs, convs.Bound(may_spread ? CountOf(arch, *pool) : 1));
  }

  const int64_t ports = arch.memory_porting == Arch::OnePort ? 1 : 2;
  const bool shared_data = config.shared_data_mode;
  const bool shared_weights = config.shared_weight_mode;
  Pool data, weights;
  for (uint32_t i = 0; i < n; ++i) {
    const ListSchedulerTables::Instr& info = t.instrs[i];
    if (info.is_merge || !PoolOf(arch, info.module)) continue;
    int64_t data_accesses = 0, weight_accesses = 0;
    // Every copy of a destination is booked; one counts.
    for (uint32_t b : t.destinations.Row(i)) {
      data_accesses += t.buffer_is_data[b];
      weight_accesses += t.buffer_is_weight[b];
    }
    for (uint32_t b : t.sources.Row(i)) {
      if (!shared_data) data_accesses += t.buffer_is_data[b];
      if (!shared_weights) weight_accesses += t.buffer_is_weight[b];
    }
    const int64_t m = info.module_latency;
    if (data_accesses > 0) data.Add(data_accesses * m, head[i], tail[i] - m);
    if (weight_accesses > 0) weights.Add(weight_accesses * m, head[i], tail[i] - m);
  }
  bound.ports = std::max(data.Bound(ports * std::max(arch.data_mem_banks, 0)),
                         weights.Bound(ports * std::max(arch.weight_mem_banks, 0)));
  if (!may_spread) bound.accumulators = AccumulatorBound(t, arch, order, done, head, tail);
  return bound;
}

}  // namespace nyra::compile::schedule
