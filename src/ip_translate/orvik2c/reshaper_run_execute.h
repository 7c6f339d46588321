// One permutator program run of the reshaper IP: code words from the weight memory, 16-bit
// elements read from and bytes written to the data memory.
#pragma once

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "ip_translate/orvik2c/act_state.h"
#include "ip_translate/orvik2c/dump_transaction.h"
#include "ip_translate/orvik2c/reference_index.h"
#include "ip_translate/orvik2c/tile_move_execute.h"
#include "ir/location.h"

namespace nyra::sim {
inline namespace orvik2c {

// input_addr and output_addr count units of 16 rows, code_addr rows. The code word of
// instruction i is byte n = weight lane n at code_addr + i, the bytes past the weight lanes 0.
// Needs at least 2 data lanes and at most 64 weight lanes (std::invalid_argument otherwise);
// an access outside the memories throws std::out_of_range.
void ExecuteRunReshaper(const axo::RunReshaper& instr, DumpTransaction& log, DataMemory& data_mem,
                        const WeightMemory& weight_mem, const debug::Location& location,
                        const ReferenceBuffers& buffers);

}  // namespace orvik2c
}  // namespace nyra::sim
