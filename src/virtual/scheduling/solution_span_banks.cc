// Bank assignment from the live ranges of buffers in one list schedule: buffers of one memory
// that are in use in a common cycle get different banks.
#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include <boost/icl/interval_map.hpp>

#include "config/arch.h"
#include "virtual/scheduling/assign_banks.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"

namespace nyra::compile::schedule {

// Sets the bank of copy 0 of each buffer, whose bank_of entry must already exist. Returns false
// when either memory has too few banks; weight banks may have been rewritten by then.
bool Solution::AssignBanks(const Code& code, BufferLedger& ledger,
                           const std::unordered_map<InstrId, Span>& spans, const Arch& arch) {
  ledger.Populate(code);

  std::map<XBuf, Span> live;
  for (InstrId id : code.program_order) {
    // Merges need no span and do not lengthen the life of the buffers they name.
    if (std::holds_alternative<instructions::MergeSubTiles>(code.instructions.at(id).first)) {
      continue;
    }
    const Span& span = spans.at(id);
    for (const XBuf& b : ledger.instr_buffers_.at(id)) {
      if (std::holds_alternative<buffer::ABuf>(b) || std::holds_alternative<buffer::SBuf>(b)) {
        continue;
      }
      // The range covers the gaps between uses too: uses at [3,7] and [12,15] give [3,15], as the
      // contents must survive in between.
      const auto [it, inserted] = live.try_emplace(b, span);
      if (inserted) continue;
      it->second.start = std::min(it->second.start, span.start);
      it->second.end = std::max(it->second.end, span.end);
    }
  }

  boost::icl::interval_map<int64_t, std::set<XBuf>> timeline;
  for (const auto& [b, range] : live) {
    // Closed ends make buffers that share a single cycle conflict: [0,5] and [5,8] are both live
    // in cycle 5.
    timeline += std::make_pair(
        boost::icl::discrete_interval<int64_t>::closed(range.start, range.end), std::set<XBuf>{b});
  }
  for (const auto& segment : timeline) {
    std::set<XBuf> weights;
    std::set<XBuf> data;
    for (const XBuf& b : segment.second) {
      if (std::holds_alternative<buffer::WBuf>(b)) weights.insert(b);
      if (std::holds_alternative<buffer::DBuf>(b)) data.insert(b);
    }
    // Weights and data are kept apart because each memory numbers its own banks.
    ledger.AddParallelWeightBuffers(weights);
    ledger.AddParallelDataBuffers(data);
  }

  try {
    // The qualifier is needed: inside the class the member AssignBanks hides the namespace
    // function.
    for (const auto& [b, bank] :
         schedule::AssignBanks(ledger.adjacent_weight_buffers_, arch.weight_mem_banks, {})) {
      bank_of.at(DupOf(b, 0)) = Bank{Memory::WEIGHT_MEM, bank};
    }
    for (const auto& [b, bank] :
         schedule::AssignBanks(ledger.adjacent_data_buffers_, arch.data_mem_banks, {})) {
      bank_of.at(DupOf(b, 0)) = Bank{Memory::DATA_MEM, bank};
    }
  } catch (const NotEnoughBanksError&) {
    return false;
  }
  return true;
}

}  // namespace nyra::compile::schedule
