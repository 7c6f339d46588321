// The scheduler's cost model of the IP: for every instruction of a code, the cycles its unit is
// busy (module latency) and the further cycles until its results can be read (data latency),
// each a closed formula over the instruction's fields and a few architecture values.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "config/arch.h"
#include "virtual/code.h"
#include "virtual/instr_id.h"
#include "virtual/instructions.h"

namespace nyra::compile::schedule {

// Copied and moved member-wise; the Arch must outlive the ledger.
class LatencyLedger {
 public:
  using Code = instructions::CodeEmitter<instructions::InstructionVariant>;

  struct Traits {
    int32_t module_latency;
    int32_t data_latency;
  };

  // An empty ledger. An Arch whose axi_data_width is 0 throws std::invalid_argument.
  explicit LatencyLedger(const Arch& arch);

  // Replaces every entry by the latencies of the code's instructions. An id of the program
  // order the code does not hold throws std::out_of_range ("unordered_map::at").
  void Populate(const Code& code);

  int32_t ModuleLatency(const instructions::InstructionVariant& instr) const;
  int32_t DataLatency(const instructions::InstructionVariant& instr) const;
  // max(ch + 2, ih) * (CeilDiv(ow, ch) * (iw / ch) * batches - 1) + ch + 6 + ih, as the IP
  // times the product (never fewer than one step).
  int32_t ModuleLatency(const instructions::MatMul& mm) const;
  // ch + (kh * kw - 1) * max(ch + 10, toh * tow) + 14 + toh * tow; a small-channel convolution
  // costs (toh * tow + ch + 14) per sub-kernel of its small-channel plan.
  int32_t ModuleLatency(const instructions::Convolution& conv) const;

 private:
  const Arch* arch_;

 public:
  // Bus beats per pixel: channels * a_width / axi_data_width, truncated.
  int32_t beats_per_pixel;
  // One entry per instruction of the last populated code; the list scheduler reads it with at.
  std::unordered_map<instructions::InstrId, Traits> traits;
};

}  // namespace nyra::compile::schedule
