// Latencies, release delays and bank lists of the generic IP instructions: the timing it shares
// with the first generation (latency_frame.h) over its own records.
#include "ip_translate/latest/latency_model.h"

#include <variant>

#include "axo/axo_latest/ip-api/src/encoding/encoding_traits.h"
#include "ip_translate/latency_frame.h"

namespace nyra::sim {
// Answers the timing questions by applying visitors from the shared timing frame, bound here to
// this record set and architecture type. An instruction held in the variant goes through
// std::visit, which picks the visitor's overload for the record inside; a caller that already has
// a concrete record reaches the same bank visitor directly. No state is kept between calls.
inline namespace latest {
namespace {

using LatencyOf = timing::LatencyOf<axo::LatestEncoding, axo::Arch>;
using ReleaseDelayOf = timing::ReleaseDelayOf<axo::LatestEncoding, axo::Arch>;
using BanksOf = timing::BanksOf<axo::LatestEncoding, axo::Arch>;

}  // namespace

int Latency(const axo::Arch& arch, int32_t dma_beats_per_pixel,
            const axo::LatestIpInstruction& instr) {
  return std::visit(LatencyOf{arch, timing::U(dma_beats_per_pixel)}, instr);
}

int ReleaseDelay(const axo::Arch& arch, const axo::LatestIpInstruction& instr) {
  return std::visit(ReleaseDelayOf{arch}, instr);
}

void Banks(const axo::Arch& arch, const axo::LatestIpInstruction& instr, BankList& banks) {
  // The visitor only adds entries, so without this the previous instruction's banks would stay in
  // the list. Clearing a vector keeps its capacity.
  banks.clear();
  std::visit(BanksOf{arch, banks}, instr);
}

BankList Banks(const axo::Arch& arch, const axo::LatestIpInstruction& instr) {
  // Starts from an empty vector on every call, so repeated queries cannot reuse storage as the
  // overload above does.
  BankList banks;
  Banks(arch, instr, banks);
  return banks;
}

// Unlike Banks, the AppendBanks overloads never clear: a list that arrives with two entries keeps
// them in front of the new ones.
void AppendBanks(const axo::Arch& arch, const axo::Convolution& i, BankList& banks) {
  BanksOf{arch, banks}(i);
}

void AppendBanks(const axo::Arch& arch, const axo::LoadTile& i, BankList& banks) {
  BanksOf{arch, banks}(i);
}

void AppendBanks(const axo::Arch& arch, const axo::LoadWeight& i, BankList& banks) {
  BanksOf{arch, banks}(i);
}

void AppendBanks(const axo::Arch& arch, const axo::RunPipeline& i, BankList& banks) {
  BanksOf{arch, banks}(i);
}

void AppendBanks(const axo::Arch& arch, const axo::RunScale& i, BankList& banks) {
  BanksOf{arch, banks}(i);
}

void AppendBanks(const axo::Arch& arch, const axo::RunMaxPool& i, BankList& banks) {
  BanksOf{arch, banks}(i);
}

}  // namespace latest
}  // namespace nyra::sim
