// The untraced, uncompared activation run of the first-generation IP in blocks of eight
// positions of one lane, on AVX2 and AVX-512: the bytes position after position leaves.
#pragma once

#include <cstddef>

#include "base/cpu_isa.h"
#include "ip_translate/orvik1/simulator_core_orvik1.h"

namespace nyra::sim {
inline namespace orvik1 {

// Runs `i` lane after lane over the first `lanes` lanes, each lane's rows in blocks of eight
// positions, when `isa` has vectors, every row of every operand and output lies inside its
// memory, no requantisation can refuse its shift, the offset activation (whose halvings
// differ per position) is off and the blocks keep the order of the reads and writes
// (model::BlocksKeepTheOrder); otherwise returns false, having done nothing.
bool PipelineBlocks(const axo::orvik1::RunPipeline& i, const ActState& st,
                    const Simulator::Lanes32& acc, Simulator::Lanes8& data, size_t lanes,
                    cpu::Isa isa);

}  // namespace orvik1
}  // namespace nyra::sim
