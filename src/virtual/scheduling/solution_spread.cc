// Spreading a super convolution over neighbouring convolution units in interconnect groups,
// undoing it, and checking the groups of a solution.
#include <glog/logging.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <tuple>
#include <variant>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/valid_for_wide_input.h"

namespace nyra::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::InterconnectType;

// Whether the chip starts `a` and `b` in one wide-input run: every member of a run works on
// the window, padding, kernel, strides and number format of the run's last one, and reads
// only its input and weight addresses from itself. Matrix products are left to
// ValidForWideInput.
bool OneWideInputWindow(const InstructionVariant& a, const InstructionVariant& b) {
  const auto* x = std::get_if<instructions::Convolution>(&a);
  const auto* y = std::get_if<instructions::Convolution>(&b);
  if (x == nullptr || y == nullptr) return true;
  const auto window = [](const instructions::Convolution& c) {
    return std::tie(c.toh, c.tow, c.tih, c.tiw, c.inStride, c.tpad, c.lpad, c.kh, c.kw, c.ys, c.xs,
                    c.zero_point, c.signed_input, c.is_small, c.bf16_on);
  };
  return window(*x) == window(*y);
}

// The runs of `range` from the last convolution to the first, of up to `spread` members; a
// last run of one is avoided by closing the one before it a member short, and otherwise the
// very last convolution is left alone.
std::vector<std::vector<InstrId>> Runs(const std::vector<InstrId>& range, int spread) {
  LOG_IF(FATAL, !(range.size() > 1)) << "Check failed: remaining_convs > 1 ";
  std::vector<std::vector<InstrId>> runs;
  int count = 0;
  size_t remaining = range.size();
  for (auto it = range.rbegin(); it != range.rend(); ++it) {
    if (count == 0) {
      if (remaining == 1) break;
      runs.emplace_back();
    }
    runs.back().push_back(*it);
    count = (count + 1) % spread;
    --remaining;
    if (remaining == 2 && count != 1 && count + 1 == spread) count = 0;
  }
  return runs;
}

// The wide-input runs the chip can start: each run cut where its members' windows differ.
std::vector<std::vector<InstrId>> CutWhereWindowsDiffer(
    const std::vector<std::vector<InstrId>>& runs, const Solution::Code& code) {
  std::vector<std::vector<InstrId>> cut;
  for (const std::vector<InstrId>& run : runs) {
    cut.emplace_back();
    for (InstrId c : run) {
      if (!cut.back().empty() && !OneWideInputWindow(code.instructions.at(cut.back().front()).first,
                                                     code.instructions.at(c).first)) {
        cut.emplace_back();
      }
      cut.back().push_back(c);
    }
  }
  return cut;
}

// Makes a group of every run of two or more on the units below `unit`, the first member of
// each on `unit` itself; a run of one stays ungrouped.
void FormGroups(Solution& solution, const std::vector<std::vector<InstrId>>& runs,
                InterconnectType type, const Unit& unit, const Solution::Code& code) {
  CHECK(solution.interconnect_group_id_gen != nullptr)
      << "the solution has no interconnect-group id generator";
  for (const std::vector<InstrId>& run : runs) {
    for (InstrId c : run) {
      const auto grouped = solution.interconnect_group_of.find(c);
      if (grouped == solution.interconnect_group_of.end()) continue;
      LOG_IF(FATAL, solution.interconnect_groups.at(grouped->second).type != InterconnectType::None)
          << "Check failed: InterconnectType(*it) == instructions::InterconnectType::None ";
    }
    if (run.size() < 2) continue;
    const Solution::InterconnectId current = solution.interconnect_group_id_gen->NewId();
    solution.interconnect_groups[current] = InterconnectConvGroup{current, type, {}};
    for (size_t count = 0; count < run.size(); ++count) {
      const InstrId c = run[count];
      solution.interconnect_groups.at(current).convs.push_back(c);
      solution.interconnect_group_of.emplace(c, current);
      solution.non_conv_unit_of[c] = Unit{unit.type, unit.index - static_cast<int>(count)};
      LOG_IF(FATAL, !(solution.non_conv_unit_of.at(c).index >= 0))
          << "Check failed: non_conv_unit_of.at(*it).id >= 0 ";
      const InstructionVariant& instr = code.instructions.at(c).first;
      if (count > 0) {
        LOG_IF(FATAL, !(instructions::GetDestinations(instr).size() == 1))
            << "Check failed: GetDestinations(code(*it)).size() == 1 ";
        solution.spread_follower_convs.insert(c);
      }
      for (const buffer::XBuf& b : instructions::GetSources(instr)) {
        solution.buffer_interconnect_groups[b].insert(current);
      }
    }
  }
}

// The second-generation chip reads a wide-kernel run's one input tile through a port of its
// bank per column, which the list scheduler does not book: on its one-port presets a group
// could never start, and with two ports it would start on a port nobody reserved. Its columns
// then accumulate on one unit, as the split code reads.
bool WideKernelRunsStart(const Arch& arch) { return !arch.has_axo2; }

}  // namespace

bool Solution::Spread(IdGen<SuperConv>::Id super_conv, int spread, const Code& code,
                      BufferLedger& ledger, const Arch& arch, const SchedulerConfig& config,
                      Random& random, bool reassign_banks) {
  if (spread < 2) return true;
  const Unit unit = super_conv_unit_of.at(super_conv);
  const std::vector<InstrId> order = super_conv_order.at(super_conv);
  if (order.size() < 2) return true;
  const InstructionVariant& first = code.instructions.at(order.front()).first;
  if (instructions::NeverSpreads(first)) return true;
  const int fixed = config.fixed_interconnect_size;
  const int chain = Bf16ChainLength(first, arch, config);
  const int run = Bf16RunLength(super_conv, code, arch, config);
  if (run == 1) return true;
  const int s = run > 0 ? run : std::min<int>(spread, static_cast<int>(order.size()));
  if (run > 0 && !RunFitsBelow(unit.index, s, arch)) return true;
  for (InstrId c : order) {
    if (interconnect::ValidForWideInput(first, code.instructions.at(c).first, ledger)) continue;
    if (fixed >= 1) {
      throw std::runtime_error(
          "Cannot generate (fixed) interconnect for all super convs. Aborting");
    }
    return true;
  }
  const size_t k = WideKernelModeConvs(super_conv, code, config);
  const size_t groups_before = interconnect_groups.size();
  const bool wide_kernel = config.wide_kernel_mode;
  const bool wide_input = config.wide_input_mode;
  // A bf16 convolution's kernel columns accumulate on its unit, each sum rounded.
  if (k > 0 && wide_kernel && static_cast<size_t>(s) >= k &&
      KernelColumnsCanGroup(first, arch, config)) {
    FormGroups(*this, Runs(std::vector<InstrId>(order.begin(), order.begin() + k), s),
               InterconnectType::WideKernel, unit, code);
  }
  if (wide_input && order.size() >= k + 2) {
    size_t begin = k;
    if (chain > 0 && (order.size() - k) % static_cast<size_t>(chain) == 1) begin = k + 1;
    if (fixed != 0 && order.size() >= static_cast<size_t>(fixed) &&
        order.size() % static_cast<size_t>(fixed) == 1) {
      if (wide_kernel)
        throw std::invalid_argument("wide kernel mode not supported with fixed size");
      begin = 1;
    }
    const std::vector<std::vector<InstrId>> runs =
        Runs(std::vector<InstrId>(order.begin() + begin, order.end()), s);
    const std::vector<std::vector<InstrId>> cut = CutWhereWindowsDiffer(runs, code);
    if (fixed >= 1 && cut.size() != runs.size()) {
      throw std::runtime_error(
          "Cannot generate (fixed) interconnect for all super convs. Aborting");
    }
    FormGroups(*this, cut, InterconnectType::WideInput, unit, code);
  }
  if (interconnect_groups.size() == groups_before) return true;
  spread_super_convs.emplace(super_conv, s);
  if (!reassign_banks) return true;
  return AssignBanks(code, ledger, arch, random, unit.index / arch.reduction_chain_length);
}

bool Solution::CanSpread(IdGen<SuperConv>::Id super_conv, int spread, const Code& code,
                         const BufferLedger& ledger, const Arch& arch,
                         const SchedulerConfig& config) const {
  if (spread < 2) return false;
  const std::vector<InstrId>& order = super_conv_order.at(super_conv);
  if (order.size() < 2) return false;
  const InstructionVariant& first = code.instructions.at(order.front()).first;
  if (instructions::NeverSpreads(first)) return false;
  if (config.fixed_interconnect_size >= 1 || Bf16RunLength(super_conv, code, arch, config) != 0) {
    return true;
  }
  if (WideInputReadsATensorTwice(super_conv, code, config)) return false;
  for (InstrId c : order) {
    if (!interconnect::ValidForWideInput(first, code.instructions.at(c).first, ledger)) {
      return false;
    }
  }
  const size_t k = WideKernelModeConvs(super_conv, code, config);
  const size_t s = std::min<size_t>(static_cast<size_t>(spread), order.size());
  const bool wide_kernel =
      k > 0 && config.wide_kernel_mode && s >= k && KernelColumnsCanGroup(first, arch, config);
  const bool wide_input = config.wide_input_mode && order.size() >= k + 2;
  return wide_kernel || wide_input;
}

int Solution::Bf16ChainLength(const InstructionVariant& first, const Arch& arch,
                              const SchedulerConfig& config) {
  if (!config.wide_input_mode) return 0;
  const auto* product = std::get_if<instructions::MatMul>(&first);
  if (product != nullptr) return product->bf16on ? 1 : 0;
  const auto* conv = std::get_if<instructions::Convolution>(&first);
  if (conv == nullptr || !conv->bf16_on) return 0;
  const int fixed = config.fixed_interconnect_size;
  return fixed > 0 ? fixed : arch.convolution_unit_count;
}

bool Solution::KernelColumnsCanGroup(const InstructionVariant& first, const Arch& arch,
                                     const SchedulerConfig& config) {
  return Bf16ChainLength(first, arch, config) == 0 && WideKernelRunsStart(arch);
}

int Solution::Bf16RunLength(IdGen<SuperConv>::Id super_conv, const Code& code, const Arch& arch,
                            const SchedulerConfig& config) const {
  const std::vector<InstrId>& order = super_conv_order.at(super_conv);
  const int chain = Bf16ChainLength(code.instructions.at(order.front()).first, arch, config);
  if (chain <= 1) return chain;
  const size_t chunks = order.size() - WideKernelModeConvs(super_conv, code, config);
  return chunks < 2 ? 1 : static_cast<int>(std::min<size_t>(chunks, static_cast<size_t>(chain)));
}

bool Solution::RunFitsBelow(int unit_index, int length, const Arch& arch) {
  const int group = arch.reduction_chain_length;
  return group >= 1 && unit_index >= 0 && unit_index % group + 1 >= length;
}

void Solution::ClearSpread(IdGen<SuperConv>::Id super_conv, const Code& code, BufferLedger& ledger,
                           const Arch& arch, Random& random, bool reassign_banks) {
  const std::vector<InstrId>& order = super_conv_order.at(super_conv);
  for (InstrId c : order) {
    const auto grouped = interconnect_group_of.find(c);
    if (grouped == interconnect_group_of.end()) continue;
    const InterconnectType type = interconnect_groups.at(grouped->second).type;
    LOG_IF(FATAL, !(type == InterconnectType::None || type == InterconnectType::WideInput))
        << "Check failed: InterconnectType(conv_id) == instructions::InterconnectType::None || "
           "InterconnectType(conv_id) == instructions::InterconnectType::WideInput ";
  }
  for (InstrId c : order) {
    non_conv_unit_of[c] = super_conv_unit_of.at(super_conv);
    const InstructionVariant& instr = code.instructions.at(c).first;
    LOG_IF(FATAL, !(instructions::GetDestinations(instr).size() == 1))
        << "Check failed: GetDestinations(code(conv_id)).size() == 1 ";
    spread_follower_convs.erase(c);
    const auto grouped = interconnect_group_of.find(c);
    if (grouped == interconnect_group_of.end()) continue;
    const InterconnectId g = grouped->second;
    for (const buffer::XBuf& b : instructions::GetSources(instr)) {
      const auto of_buffer = buffer_interconnect_groups.find(b);
      if (of_buffer != buffer_interconnect_groups.end()) of_buffer->second.erase(g);
    }
    interconnect_groups.erase(g);
    interconnect_group_of.erase(grouped);
  }
  spread_super_convs.erase(super_conv);
  if (reassign_banks && !AssignBanks(code, ledger, arch, random, 0)) {
    throw std::logic_error("Failed to assign banks");
  }
}

bool Solution::WideInputReadsATensorTwice(IdGen<SuperConv>::Id super_conv, const Code& code,
                                          const SchedulerConfig& config) const {
  if (!config.wide_input_mode) return false;
  const std::vector<InstrId>& order = super_conv_order.at(super_conv);
  const auto plain = [&code](InstrId c) {
    const auto* conv = std::get_if<instructions::Convolution>(&code.instructions.at(c).first);
    return conv != nullptr && conv->plain_order;
  };
  if (std::any_of(order.begin(), order.end(), plain)) return true;
  std::set<buffer::DBuf> tiles;
  for (size_t k = WideKernelModeConvs(super_conv, code, config); k < order.size(); ++k) {
    const auto* conv =
        std::get_if<instructions::Convolution>(&code.instructions.at(order[k]).first);
    if (conv != nullptr && !tiles.insert(conv->dbuf).second) return true;
  }
  return false;
}

unsigned Solution::WideKernelModeConvs(IdGen<SuperConv>::Id super_conv, const Code& code,
                                       const SchedulerConfig& config) const {
  const std::vector<InstrId>& order = super_conv_order.at(super_conv);
  if (!config.wide_kernel_mode) return 0;
  unsigned count = 0;
  buffer::DBuf data;
  // A matrix product has no kernel columns to spread: its super convolution has no wide-kernel
  // part. Nor do chunks of a concatenation that lists one tensor twice, which read one tile with
  // a whole kernel each: the chip runs a wide-kernel group of single columns only.
  for (InstrId c : order) {
    const auto* conv = std::get_if<instructions::Convolution>(&code.instructions.at(c).first);
    if (conv == nullptr || conv->kw > 1) break;
    if (count == 0) data = conv->dbuf;
    if (conv->dbuf != data) break;
    ++count;
  }
  return count == 1 ? 0 : count;
}

void Solution::CheckInterconnectGroups(int alignment) const {
  std::set<InterconnectId> used;
  for (const auto& [conv, group_id] : interconnect_group_of) {
    const auto group = interconnect_groups.find(group_id);
    if (group == interconnect_groups.end()) throw std::logic_error("IC group of insn not found");
    if (group->second.convs.size() < 2) throw std::logic_error("IC group size <= 1");
    int top = -1;
    for (InstrId member : group->second.convs)
      top = std::max(top, non_conv_unit_of.at(member).index);
    if ((top + 1) % alignment != 0) throw std::logic_error("IC group not aligned");
    used.insert(group_id);
  }
  if (used.size() != interconnect_groups.size()) throw std::logic_error("Unused IC groups found");
}

}  // namespace nyra::compile::schedule
