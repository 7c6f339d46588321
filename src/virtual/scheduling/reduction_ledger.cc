// Grouping the convolutions of a code by shared input buffer and parameters.
#include "virtual/scheduling/reduction_ledger.h"

#include <tuple>
#include <utility>
#include <variant>

namespace nyra::compile {
namespace {

using instructions::Convolution;
using instructions::InstrId;

// Everything that must be equal for convolutions to take one input together; buffers, ids, the
// accumulate flag, the transposed and bf16 flags and the packing and synchronisation fields are
// left out.
using ParameterKey =
    std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
               int32_t, int32_t, bool, int32_t, int32_t, int32_t, int32_t, bool>;

ParameterKey KeyOf(const Convolution& c) {
  return {c.toh,   c.tow,   c.tih,      c.tiw,      c.tpad,       c.lpad,
          c.kh,    c.kw,    c.ys,       c.xs,       c.zero_point, c.signed_input,
          c.dil_h, c.dil_w, c.inStride, c.isub_off, c.is_small};
}

// Groups the convolutions of every shared buffer by parameter key; the first group of a
// convolution is the one it is looked up by.
template <typename Buffer>
void GroupShared(const ReductionLedger::Code& code,
                 const std::map<Buffer, std::set<InstrId>>& readers,
                 std::list<ReductionLedger::Group>& groups,
                 std::map<InstrId, ReductionLedger::Group*>& group_of) {
  for (const auto& entry : readers) {
    if (entry.second.size() == 1) continue;
    std::multimap<ParameterKey, InstrId> by_key;
    for (InstrId id : entry.second) {
      by_key.emplace(KeyOf(std::get<Convolution>(code.instructions.at(id).first)), id);
    }
    for (auto it = by_key.begin(); it != by_key.end();) {
      const auto end = by_key.upper_bound(it->first);
      ReductionLedger::Group group;
      for (; it != end; ++it) group.insert(it->second);
      if (group.size() < 2) continue;
      ReductionLedger::Group& kept = groups.emplace_back(std::move(group));
      for (InstrId id : kept) group_of.emplace(id, &kept);
    }
  }
}

// Points each lookup of `to` at the group of `to_groups` at the position its source group has in
// `from_groups`.
void Repoint(const std::list<ReductionLedger::Group>& from_groups,
             const std::map<InstrId, ReductionLedger::Group*>& from,
             std::list<ReductionLedger::Group>& to_groups,
             std::map<InstrId, ReductionLedger::Group*>& to) {
  std::map<const ReductionLedger::Group*, ReductionLedger::Group*> moved;
  auto target = to_groups.begin();
  for (const ReductionLedger::Group& group : from_groups) moved.emplace(&group, &*target++);
  to.clear();
  for (const auto& entry : from) to.emplace(entry.first, moved.at(entry.second));
}

}  // namespace

ReductionLedger::ReductionLedger(const Arch& arch) : arch_(&arch) {}

ReductionLedger::ReductionLedger(const ReductionLedger& other)
    : arch_(other.arch_),
      shared_data_groups(other.shared_data_groups),
      shared_weight_groups(other.shared_weight_groups) {
  Repoint(other.shared_data_groups, other.shared_data_group_of, shared_data_groups,
          shared_data_group_of);
  Repoint(other.shared_weight_groups, other.shared_weight_group_of, shared_weight_groups,
          shared_weight_group_of);
}

ReductionLedger& ReductionLedger::operator=(const ReductionLedger& other) {
  if (this == &other) return *this;
  arch_ = other.arch_;
  shared_data_groups = other.shared_data_groups;
  shared_weight_groups = other.shared_weight_groups;
  Repoint(other.shared_data_groups, other.shared_data_group_of, shared_data_groups,
          shared_data_group_of);
  Repoint(other.shared_weight_groups, other.shared_weight_group_of, shared_weight_groups,
          shared_weight_group_of);
  return *this;
}

void ReductionLedger::Populate(const Code& code) {
  shared_data_groups.clear();
  shared_weight_groups.clear();
  shared_data_group_of.clear();
  shared_weight_group_of.clear();

  std::map<buffer::DBuf, std::set<InstrId>> data_readers;
  std::map<buffer::WBuf, std::set<InstrId>> weight_readers;
  for (InstrId id : code.program_order) {
    const auto* conv = std::get_if<Convolution>(&code.instructions.at(id).first);
    if (conv == nullptr) continue;
    data_readers[conv->dbuf].insert(id);
    weight_readers[conv->wbuf].insert(id);
  }

  GroupShared(code, data_readers, shared_data_groups, shared_data_group_of);
  GroupShared(code, weight_readers, shared_weight_groups, shared_weight_group_of);
}

}  // namespace nyra::compile
