// The simulators' instruction sets and one queued instruction: the IP record with the debug
// location it reports and checks outputs by.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"
#include "ip_translate/decoded_record.h"

namespace nyra::sim {
inline namespace orvik2c {

// The main IP's 24 kinds, Convolution to RunConversion; every per-kind visitor of the simulator
// follows this order. The reshaper IP's three kinds.
using MainIpInstruction = axo::IpInstructionVariant;
using ReshaperIpInstruction = axo::ReshaperInstructionVariant;

// V is MainIpInstruction or ReshaperIpInstruction.
template <typename V>
using SimInstruction = DecodedRecord<V>;

// The unit of port accounting: a memory (always bank member 0: the data, weight or
// accumulator memory) and the bank number within it; ordered memory first.
struct Bank {
  axo::Mem mem;
  uint32_t number = 0;

  friend constexpr bool operator==(const Bank&, const Bank&) = default;
  friend constexpr auto operator<=>(const Bank&, const Bank&) = default;
};

// An instruction's banks, one entry per access site, repeats kept.
using BankList = std::vector<Bank>;

// The accumulator memory as it appears in a bank.
inline constexpr axo::Mem kAccMem{axo::Mem::AccMem, 0};

}  // namespace orvik2c
}  // namespace nyra::sim
