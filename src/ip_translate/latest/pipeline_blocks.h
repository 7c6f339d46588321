// The untraced, uncompared activation run of the generic IP in blocks of eight positions of
// one lane, on AVX2 and AVX-512: the bytes position after position leaves.
#pragma once

#include <cstddef>

#include "base/cpu_isa.h"
#include "ip_translate/held_stage.h"
#include "ip_translate/latest/simulator_core.h"

namespace nyra::sim {
inline namespace latest {

// Runs `i` lane after lane over the first `lanes` lanes, each lane's rows in blocks of eight
// positions, when `isa` has vectors, every row of every operand and output lies inside its
// memory, every requantisation the run takes has a shift below 64 and the blocks keep the
// order of the reads and writes (model::BlocksKeepTheOrder); otherwise returns false, having
// done nothing. With `held`, a lane whose values all fit in 32 bits takes blocks of eight
// positions in 32-bit words (sixteen on AVX-512 where blocks of sixteen keep the order), its
// stages' held forms (model::HeldStage) kept in `held`.
bool PipelineBlocks(const axo::RunPipeline& i, const Simulator::ActState& st,
                    const Simulator::Lanes32& acc, Simulator::Lanes8& data, size_t lanes,
                    cpu::Isa isa, model::HeldStageCache* held = nullptr);

}  // namespace latest
}  // namespace nyra::sim
