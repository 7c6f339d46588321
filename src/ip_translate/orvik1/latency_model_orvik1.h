// How long each first-generation instruction keeps its unit busy, how much later its semaphore
// signals and bank releases follow, and which memory banks it holds from its start until that
// release. Pure functions of the instruction and the architecture; the simulator's event loop
// calls them for every instruction it starts.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_orvik1/ip-api/src/encoding/records.h"
#include "axo/axo_orvik1/ip-api/src/encoding/units.h"
#include "ip_translate/orvik1/sim_serdes_orvik1.h"

namespace nyra::sim {
inline namespace orvik1 {

// One memory bank as the simulator's port table keys it: the memory kind as its bank-0 Mem
// (Mem::DataMem, Mem::AccMem, Mem::WeightMem) and the bank number.
using BankKey = std::tuple<axo::orvik1::Mem, uint32_t>;
// The banks an instruction holds, in a fixed order; a bank named by two addresses is listed
// twice.
using BankList = std::vector<BankKey>;

// Cycles from start to completion, in 32-bit wrapping arithmetic. `dma_cost` is the
// simulator's channels × a_width / axi_data_width.
int Latency(const axo::Arch& arch, int32_t dma_cost, const axo::orvik1::Orvik1Instruction& instr);

// Cycles from completion to the release of the instruction's signals and banks.
int ReleaseDelay(const axo::Arch& arch, const axo::orvik1::Orvik1Instruction& instr);

// Replaces `banks` with the instruction's banks; reuses its storage, so the event loop's
// readiness test allocates nothing once the list has grown. A Convolution of a chain that
// shares weights or widens the input (reduct_mode 1 or 2) holds no accumulator bank of its own;
// a RunPipeline holds its second input's bank only for pattern selectors 2 and 3, the ones
// that read it.
void Banks(const axo::Arch& arch, const axo::orvik1::Orvik1Instruction& instr, BankList& banks);
BankList Banks(const axo::Arch& arch, const axo::orvik1::Orvik1Instruction& instr);

}  // namespace orvik1
}  // namespace nyra::sim
