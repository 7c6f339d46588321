// Latencies, release delays and bank lists of the first-generation instructions: the timing it
// shares with the generic IP (latency_frame.h) over its own records.
#include "ip_translate/orvik1/latency_model_orvik1.h"

#include <variant>

#include "axo/axo_orvik1/ip-api/src/encoding/encoding_traits.h"
#include "ip_translate/latency_frame.h"

namespace nyra::sim {
inline namespace orvik1 {
namespace {

namespace o1 = axo::orvik1;

using LatencyOf = timing::LatencyOf<o1::Orvik1Encoding, axo::Arch>;
using ReleaseDelayOf = timing::ReleaseDelayOf<o1::Orvik1Encoding, axo::Arch>;
using BanksOf = timing::BanksOf<o1::Orvik1Encoding, axo::Arch>;

}  // namespace

int Latency(const axo::Arch& arch, int32_t dma_cost, const o1::Orvik1Instruction& instr) {
  return std::visit(LatencyOf{arch, timing::U(dma_cost)}, instr);
}

int ReleaseDelay(const axo::Arch& arch, const o1::Orvik1Instruction& instr) {
  return std::visit(ReleaseDelayOf{arch}, instr);
}

void Banks(const axo::Arch& arch, const o1::Orvik1Instruction& instr, BankList& banks) {
  banks.clear();
  std::visit(BanksOf{arch, banks}, instr);
}

BankList Banks(const axo::Arch& arch, const o1::Orvik1Instruction& instr) {
  BankList banks;
  Banks(arch, instr, banks);
  return banks;
}

}  // namespace orvik1
}  // namespace nyra::sim
