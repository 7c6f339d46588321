// Recolouring the banks of the buffers used in one time slice.
#include "virtual/scheduling/mutators/reassign_banks.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "virtual/instruction_queries.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;

// A product truncated towards zero into the 32-bit range; values beyond it saturate, so that
// the conversion is always defined.
int32_t TruncateTo32(double value) {
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

// MatMul counts as a convolution here, while activations do not, unlike in IsConvOrAct.
bool IsConvType(const instructions::InstructionVariant& instr) {
  return std::holds_alternative<instructions::Convolution>(instr) ||
         std::holds_alternative<instructions::DWConvolution>(instr) ||
         std::holds_alternative<instructions::MatMul>(instr);
}

}  // namespace

std::tuple<std::vector<InstrId>, std::vector<InstrId>, int64_t> GetConvsLoadsSmallestSpan(
    const Partition& partition, const std::vector<InstrId>& ids) {
  int64_t smallest = std::numeric_limits<int64_t>::max();
  std::vector<InstrId> convs;
  std::vector<InstrId> loads;
  for (InstrId id : ids) {
    const auto& instr = partition.code_.instructions.at(id).first;
    if (IsConvType(instr)) {
      convs.push_back(id);
      // Only convolutions are looked up in the schedule, so a load needs no span. Convolutions
      // lasting 120 and 80 cycles give 80, however short a load beside them is.
      smallest = std::min(smallest, partition.InstructionSpan().at(id).Duration());
    } else if (instructions::IsLoad(instr)) {
      loads.push_back(id);
    }
  }
  return {convs, loads, smallest};
}

std::tuple<std::set<buffer::XBuf>, std::set<buffer::XBuf>> GetWeightDataBuffers(
    const Partition& partition, const std::vector<InstrId>& convs,
    const std::vector<InstrId>& loads) {
  std::set<buffer::XBuf> weight;
  std::set<buffer::XBuf> data;
  for (InstrId id : convs) {
    for (const buffer::XBuf& source :
         instructions::GetSources(partition.code_.instructions.at(id).first)) {
      // Zero buffers are skipped before their memory type is asked for. Sources in memories other
      // than data and weight are left out, and the sets keep a buffer shared by several
      // convolutions once.
      if (buffer::IsZeroBuf(source)) continue;
      const Memory memory = buffer::BufType(source);
      if (memory == Memory::DATA_MEM) data.insert(source);
      if (memory == Memory::WEIGHT_MEM) weight.insert(source);
    }
  }
  for (InstrId id : loads) {
    for (const buffer::XBuf& dest :
         instructions::GetDestinations(partition.code_.instructions.at(id).first)) {
      if (!buffer::IsZeroBuf(dest) && buffer::BufType(dest) == Memory::WEIGHT_MEM) {
        weight.insert(dest);
      }
    }
  }
  return {weight, data};
}

ReassignBanks::ReassignBanks(Partition& partition, int32_t window_count)
    : SolutionMutator(partition, window_count, -1, true),
      slice_lengths_(static_cast<size_t>(std::max(window_count, 0)), 2000) {}

// The base class is initialised before the members, so size() is read while the vector still holds
// its elements; the move into slice_lengths_ happens afterwards.
ReassignBanks::ReassignBanks(Partition& partition, std::vector<int32_t> slice_lengths)
    : SolutionMutator(partition, static_cast<int32_t>(slice_lengths.size()), -1, true),
      slice_lengths_(std::move(slice_lengths)) {}

// The slice lengths are not reset here, so what earlier attempts adapted carries over to the next
// solution.
void ReassignBanks::Init(const Solution& solution) {
  SolutionMutator::Init(solution);
  solution_ = solution;
  has_next_ = true;
}

void ReassignBanks::GrowSlice(size_t w) {
  int32_t& length = slice_lengths_.at(w);
  const int64_t grown = TruncateTo32(length * 1.01);
  // The duration of the single window [0, INT64_MAX] does not fit 64 bits; it caps nothing.
  const Span& window = windows_.at(w);
  // Both ends of a window count, hence the added 1: a window from 0 to 1500 lasts 1501 cycles. A
  // length of 2000 would grow to 2020 but is cut to 1501 there.
  const int64_t cycles = window.end - window.start;
  const int64_t duration = cycles == std::numeric_limits<int64_t>::max() ? cycles : cycles + 1;
  length = static_cast<int32_t>(std::min(duration, grown));
}

void ReassignBanks::ShrinkSlice(size_t w, int64_t smallest) {
  int32_t& length = slice_lengths_.at(w);
  // The doubling is unsigned, so a very large value wraps instead of overflowing a signed type.
  const auto twice = static_cast<int32_t>(static_cast<uint64_t>(smallest) * 2);
  // Twice the shortest convolution is a floor and can even raise the length. From 2000, a shortest
  // span of 300 gives max(1980, 600) = 1980, while 1200 gives 2400.
  length = std::max(TruncateTo32(length * 0.99), twice);
}

std::optional<Solution> ReassignBanks::Next() {
  if (!has_next_) return std::nullopt;
  has_next_ = false;
  Random& random = partition_->random_;
  const auto w = static_cast<size_t>(random.NextInt(static_cast<int>(windows_.size())));
  const Span& window = windows_.at(w);
  // Both ends are cut to 32 bits before the subtraction. For the window [0, INT64_MAX] the end
  // becomes -1 and so does the length, which makes the slice start at 0.
  const auto start32 = static_cast<int32_t>(window.start);
  const auto length =
      static_cast<int32_t>(static_cast<int64_t>(static_cast<int32_t>(window.end)) - start32);
  // An empty (or, cut to 32 bits, inverted) window still takes its draw but offsets nothing.
  const int offset = random.NextInt(std::max(length, 0));
  const int64_t start = static_cast<int64_t>(start32) + (length > 0 ? offset : 0);
  // The slice may run past the window: from 0 to 1000, an offset of 900 and a slice length of 2000
  // give an end of 2900.
  const Span slice(start, start + slice_lengths_.at(w), false);

  const std::vector<InstrId> waiting =
      solution_.waiting_instructions.MostWaiting(partition_->code_, slice, {});
  const auto [convs, loads, smallest] = GetConvsLoadsSmallestSpan(*partition_, waiting);
  // Without a convolution there is nothing to recolour, so the slice grows to reach more
  // instructions in a later attempt.
  if (convs.empty()) {
    GrowSlice(w);
    return std::nullopt;
  }
  const auto [weight, data] = GetWeightDataBuffers(*partition_, convs, loads);
  const Arch& arch = *partition_->arch_;
  // Weights go first, and a failure there skips the data buffers. Both calls work on solution_
  // itself, so after a failure it must not be used again before Init; has_next_ is already false
  // and blocks that.
  if (!solution_.AssignBanksForParallelBuffers(partition_->code_, partition_->buffer_ledger_,
                                               random, weight, arch.weight_mem_banks, false, 0) ||
      !solution_.AssignBanksForParallelBuffers(partition_->code_, partition_->buffer_ledger_,
                                               random, data, arch.data_mem_banks, true, 0)) {
    ShrinkSlice(w, smallest);
    return std::nullopt;
  }
  GrowSlice(w);
  return solution_;
}

}  // namespace nyra::compile::schedule
