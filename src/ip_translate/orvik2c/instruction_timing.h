// The timing and memory-bank model of the second-generation simulators: for every instruction,
// the cycles from its start to its completion (Latency), from its completion to its release
// (DataLatency), and the banks whose ports it holds from start to release. Pure functions of
// the instruction and the architecture; products of fields wrap in 32 bits like the IP tools'
// arithmetic.
#pragma once

#include <cstdint>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "ip_translate/orvik2c/sim_instruction.h"

namespace nyra::sim {
inline namespace orvik2c {

int32_t MainIpLatency(const axo::Arch& arch, const MainIpInstruction& instr);
int32_t MainIpDataLatency(const axo::Arch& arch, const MainIpInstruction& instr);
// Appends the instruction's banks to `out` (not cleared first), in access order.
void AppendMainIpBanks(const axo::Arch& arch, const MainIpInstruction& instr, BankList& out);

// `transfer_factor` scales the reshaper IP's DMA transfers (channels x a_width / axi_data_width).
int32_t ReshaperLatency(int32_t transfer_factor, const ReshaperIpInstruction& instr);
int32_t ReshaperDataLatency(const ReshaperIpInstruction& instr);
void AppendReshaperBanks(const axo::Arch& arch, const ReshaperIpInstruction& instr, BankList& out);

}  // namespace orvik2c
}  // namespace nyra::sim
