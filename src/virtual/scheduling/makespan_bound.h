// A lower bound of the makespan that any solution of a partition's code can reach under the
// list scheduler's model: what the search is measured against.
#pragma once

#include <algorithm>
#include <cstdint>

namespace nyra::compile::schedule {

class Partition;

// Each term holds for every solution (any unit assignment, order, spread, duplicates and
// banks) and every run the list scheduler makes with memory ports respected.
struct MakespanBound {
  // The busiest pool of units: per module, and per set of modules that share units (weight
  // loads on the tile loaders, depthwise convolutions on the convolution units), the earliest
  // start any of its instructions can have, its total busy time spread evenly over its units,
  // and the shortest time from the end of a unit's last instruction to the end of the run.
  int64_t units = 0;
  // The same for the convolutions of one super convolution, which share one unit unless an
  // interconnect mode lets them spread over several.
  int64_t super_convs = 0;
  // The longest chain of dependent instructions, each weighted by its module and data
  // latency (and the unit's setup overlap where that is longer).
  int64_t chain = 0;
  // Every access of a data or weight buffer holds a port of its bank for the instruction's
  // module latency: the accesses of each memory over all the ports it has, with the same
  // earliest start and closing time as for units. Reads that an interconnect group may share
  // are not counted.
  int64_t ports = 0;
  // Every convolution and depthwise unit holds a few accumulator banks; an accumulator keeps
  // one from the start of its first writing convolution to the completion of the act that
  // reads it last: the shortest such holds over all banks of all units, with the same earliest
  // start and closing time as for units. Counted only without interconnect modes, for
  // accumulators whose readers all follow every writer and none of which gives the bank back
  // early.
  int64_t accumulators = 0;

  int64_t Value() const { return std::max({units, super_convs, chain, ports, accumulators}); }
};

// Reads the partition's code tables, super convolutions, architecture and configuration;
// solution-independent. A dependency cycle is a fatal check.
MakespanBound LowerBound(const Partition& partition);

}  // namespace nyra::compile::schedule
