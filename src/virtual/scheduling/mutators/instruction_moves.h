// The primitives the mutators and the pre-scheduling phase share for single instructions:
// moving one to another unit, the front-biased choice of an instruction that waited, and the
// time spans of instruction lists in the partition's last list schedule.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "virtual/instr_id.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

// A Convolution, DWConvolution or MatMul, or an ActRegular or ActResidual; an id the code does
// not hold throws std::out_of_range.
bool IsConvOrAct(const Partition& partition, instructions::InstrId id);

// Sets the instruction's unit, which it must have already (std::out_of_range otherwise).
bool MoveInstr(Solution& solution, instructions::InstrId id, const Unit& unit);

// Puts the instruction on a unit of its module drawn uniformly from the partition's random
// source (possibly the unit it is on).
bool MoveInstrToRandUnit(const Partition& partition, Solution& solution, instructions::InstrId id);

// A unit of the list other than `current`, drawn uniformly, one draw per attempt; with a
// single unit that unit after one draw.
Unit NextUnit(Random& random, const std::vector<Unit>& units, const Unit& current);

// The front-biased pick among the instructions that waited in the window in the partition's
// current solution, longest first, without `skip`: index min(geometric(1 / (n / 5)), n - 1),
// one engine output or more per pick. 0, with nothing drawn, when none waited.
instructions::InstrId RandMostWaitingInstr(const Partition& partition, const Span& window,
                                           const std::set<instructions::InstrId>& skip);

// From the smallest start to the largest end of the instructions' spans in the partition's last
// list schedule ([0,0] for none); an instruction without a span throws std::out_of_range.
Span InstructionsSpan(const Partition& partition, const std::vector<instructions::InstrId>& ids);

// The longest span duration among the instructions (0 for none).
int32_t MaxSpanDuration(const Partition& partition, const std::vector<instructions::InstrId>& ids);

}  // namespace nyra::compile::schedule
