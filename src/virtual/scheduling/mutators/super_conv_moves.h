// The primitives for whole super convolutions that the mutators and the scheduling driver
// share: whether one may change, moving it (with its acts) to another convolution unit,
// taking its instructions out of the compute order and back, re-spreading it, and where a
// wider spread would fit in the current schedule.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "virtual/instr_id.h"
#include "virtual/scheduling/id_gen.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

using SuperConvIdT = IdGen<SuperConv>::Id;
using TabooSet = std::set<instructions::InstrId>;
using TriedUnits = std::map<instructions::InstrId, std::set<Unit>>;

// The super convolution holding a convolution or act (std::out_of_range otherwise).
SuperConvIdT SuperConvId(const Partition& partition, instructions::InstrId id);

// False when one of its convolutions is in a shared-data, shared-weight or wide-kernel group,
// and with `check_wide_kernel` when it has a wide-kernel part.
bool SuperConvOkToMutate(const Partition& partition, const Solution& solution,
                         SuperConvIdT super_conv, bool check_wide_kernel);

// Its spread, 1 when it is not spread.
int32_t SuperConvCrtSpread(const Solution& solution, SuperConvIdT super_conv);

// Erases the compute-order entries from its first to its last inner instruction and returns
// the position that held them (now the entry after them, its first act).
std::vector<ScheduleId>::iterator EraseSuperConvFromComputeOrder(Solution& solution,
                                                                 SuperConvIdT super_conv);

// Inserts its inner order at `where`, which must be followed by its acts (fatal otherwise).
void InsertSuperConvToComputeOrder(const Partition& partition, Solution& solution,
                                   SuperConvIdT super_conv,
                                   std::vector<ScheduleId>::iterator where);

// ClearSpread, then Spread with the new spread; the result of Spread.
bool RespreadSuperConv(const Partition& partition, Solution& solution, SuperConvIdT super_conv,
                       int32_t spread, bool reassign_banks);

// Puts it on `unit` and its acts on the act unit owning that unit, then re-spreads it. The
// compute order is left alone.
bool MoveSuperConv(const Partition& partition, Solution& solution, SuperConvIdT super_conv,
                   const Unit& unit, int32_t spread, bool reassign_banks);

// The units the super convolution of the instruction may move to keeping its spread s (every
// assignable unit when it is not spread; else those whose chain position is a multiple of s),
// with s; (empty, 0) when none. The taboo set and the record are not used by this form.
std::tuple<std::vector<Unit>, int32_t> PossibleUnitsAndSpread(const Partition& partition,
                                                              const Solution& solution,
                                                              instructions::InstrId id,
                                                              TabooSet& taboo, TriedUnits& tried);

// Moves the super convolution of the instruction to another possible unit drawn from the
// partition's random source; false when it may not change or has no other unit.
bool MoveSuperConvOfToRandUnit(const Partition& partition, Solution& solution,
                               instructions::InstrId id, TabooSet& taboo, TriedUnits& tried);
bool MoveSuperConvOfToRandUnit(const Partition& partition, Solution& solution,
                               instructions::InstrId id);

// The taboo-aware forms for mutators that remember what they tried. A spread super convolution
// keeps the units it was not tried on whose spread rule (the spreading mutator's) gives its
// spread; when no unit remains the instruction joins the taboo set. The move records the drawn
// unit as tried before comparing it with the current one.
std::tuple<std::vector<Unit>, int32_t> PossibleUnitsAndSpreadTabooAware(const Partition& partition,
                                                                        const Solution& solution,
                                                                        instructions::InstrId id,
                                                                        TabooSet& taboo,
                                                                        TriedUnits& tried);
bool MoveSuperConvOfToRandUnitTabooAware(const Partition& partition, Solution& solution,
                                         instructions::InstrId id, TabooSet& taboo,
                                         TriedUnits& tried);

// For every super convolution that could use more units: (super conv, unit index, chain
// position) of every unit that ends a run of units free during its time window at least as
// long as its instruction count; higher chain positions first, odd units first, lower units
// first. `best_only` keeps the best choice of each super convolution.
std::vector<std::tuple<SuperConvIdT, int32_t, int32_t>> ExtendSpreadChoices(
    const Partition& partition, bool best_only);

}  // namespace nyra::compile::schedule
