// Cutting one scheduling problem into parts that are searched independently, and joining the
// searched parts again: the split of the instructions by the time their current schedule
// finishes them, the part codes framed by placeholder loads and stores for the buffers that
// cross a part boundary, the restriction of the whole solution to a part and the merge of the
// parts' solutions.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"

namespace nyra::compile::schedule::partitioning {

using Code = instructions::CodeEmitter<instructions::InstructionVariant>;
using InstrId = instructions::InstrId;
// A part's code and its cut buffers (the roots read on one side of the part boundary and
// written on the other), ascending.
using PartCode = std::pair<Code, std::set<buffer::XBuf>>;
using SplitFunction = std::function<std::vector<std::set<InstrId>>()>;

// The instructions of each part, in part order. Candidates (every scheduled instruction but the
// loads) are taken earliest end first, ties by ascending id, max(candidates / n, 200) per part;
// each part then pulls in the super-convolution groups of its convolutions with their acts and
// the merges reading those acts, and whole interconnect groups, and then every unassigned
// instruction that something in the part depends on. What is left forms one last part. The
// number of parts is not bounded by n. n = 0 throws std::invalid_argument; ids missing from
// the code throw std::out_of_range.
std::vector<std::set<InstrId>> ScheduleSplit(const schedule::Partition& partition, uint32_t n);

// Splits the partition with ScheduleSplit into part partitions, each with a fresh random source,
// its part index, the whole solution restricted to it and its cut buffers as its fixed banks.
// Writes the listing "<name>_partition<i>.code" of every part code into the working directory
// (the name made safe as a file name; a file that cannot be opened is skipped). `random` is not
// drawn from. The counts of super convolutions, interconnect groups and spread super
// convolutions of the parts must add up to the whole's (fatal checks).
std::vector<schedule::Partition> CreatePartitions(const schedule::Partition& partition,
                                                  Random& random, int n, std::string name);

// Calls `split` once and builds one part code per set, in order, each sharing `code`'s id
// generator. `random` is not used.
std::vector<PartCode> CreatePartitions(const Code& code, Random& random,
                                       const SplitFunction& split);

// The part's instructions in program order, preceded by a DummyLoad for every DATA or WEIGHT
// root it reads and another part writes (descending buffer order) and followed by a DummyStore
// for every such root it writes and another part reads (ascending). Accumulator roots crossing
// the boundary are cut buffers without placeholders. Fresh ids come from the code's generator.
void CreatePartition(const Code& code, const std::set<InstrId>& part, PartCode& out);

// Whether the instruction is one of the placeholders of a part code; std::out_of_range for an
// id the code does not hold.
bool isPartitionDummyInstruction(const Code& code, InstrId id);

// The whole solution restricted to the part: what concerns its instructions, super
// convolutions (judged by their first instruction), interconnect groups (whole, in every part
// holding one of their convolutions) and buffers (its roots); its DummyLoads lead the load and
// store order, its DummyStores end both orders; every placeholder gets unit 0 of its module.
// A compute order entry that is a group id throws std::bad_variant_access.
Solution Partition(const Solution& whole, const schedule::Partition& part);

// The searched parts joined into one partition over the joined code (placeholders left out),
// built with a fresh random source and without part index, holding the united solution.
// An empty list throws std::invalid_argument.
schedule::Partition Merge(const std::vector<schedule::Partition>& parts);

// The codes in order without their placeholders, every instruction under its own id, sharing
// the first code's generator. An empty list throws std::invalid_argument.
Code Merge(const std::vector<const Code*>& codes);

// First and second united: maps keep the first's entry for a key both hold, orders are the
// first's entries followed by the second's (the compute order without `dummies`), sets and the
// buffers' interconnect groups are united; the schedule results and the fixed banks are empty.
// Both must share one interconnect-group generator (fatal check).
Solution Merge(const Solution& first, const Solution& second, const std::set<InstrId>& dummies);

}  // namespace nyra::compile::schedule::partitioning
