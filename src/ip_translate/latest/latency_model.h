// How long each generic IP instruction keeps its unit busy, how much later its semaphore
// signals and bank releases follow, and which memory banks it holds from its start until that
// release. Pure functions of the instruction and the architecture; the simulator's event loop
// calls them for every instruction it starts.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_latest/ip-api/src/encoding/records.h"
#include "axo/axo_latest/ip-api/src/encoding/units.h"
#include "ip_translate/latest/sim_serdes.h"

namespace nyra::sim {
inline namespace latest {

// One memory bank as the simulator's port table keys it: the memory kind as its bank-0 Mem
// (Mem::DataMem, Mem::AccMem, Mem::WeightMem) and the bank number.
using BankKey = std::tuple<axo::Mem, uint32_t>;
// The banks an instruction holds, in a fixed order; a bank named by two addresses is listed
// twice.
using BankList = std::vector<BankKey>;

// Cycles from start to completion, in 32-bit wrapping arithmetic. `dma_beats_per_pixel` is the
// simulator's channels × a_width / axi_data_width.
int Latency(const axo::Arch& arch, int32_t dma_beats_per_pixel,
            const axo::LatestIpInstruction& instr);

// Cycles from completion to the release of the instruction's signals and banks.
int ReleaseDelay(const axo::Arch& arch, const axo::LatestIpInstruction& instr);

// Replaces `banks` with the instruction's banks; reuses its storage, so the event loop's
// readiness test allocates nothing once the list has grown.
void Banks(const axo::Arch& arch, const axo::LatestIpInstruction& instr, BankList& banks);
BankList Banks(const axo::Arch& arch, const axo::LatestIpInstruction& instr);

// The kinds with address lists or several entries: their banks appended to `banks`. The
// Convolution reads only output_addr, input_addr, weight_addr and reduct_mode: a chain that
// shares weights or widens the input writes no accumulator bank of its own.
void AppendBanks(const axo::Arch& arch, const axo::Convolution& i, BankList& banks);
void AppendBanks(const axo::Arch& arch, const axo::LoadTile& i, BankList& banks);
void AppendBanks(const axo::Arch& arch, const axo::LoadWeight& i, BankList& banks);
void AppendBanks(const axo::Arch& arch, const axo::RunPipeline& i, BankList& banks);
void AppendBanks(const axo::Arch& arch, const axo::RunScale& i, BankList& banks);
void AppendBanks(const axo::Arch& arch, const axo::RunMaxPool& i, BankList& banks);

}  // namespace latest
}  // namespace nyra::sim
