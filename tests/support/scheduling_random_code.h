// Random virtual codes of a given size for the list scheduler's property tests and its
// benchmark, and a simple complete solution for them: units dealt round robin, every
// convolution chain on one unit with its activations on the act unit that owns it, banks drawn
// at random, some buffers with a second copy. Everything comes from a seeded engine.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "support/scheduling_code_builder.h"
#include "virtual/def_use_graph.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/id_gen.h"
#include "virtual/scheduling/instance.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/scheduling/super_conv_ledger.h"
#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule::test_code {

// A code of roughly `blocks` pieces, each a tile load with a convolution chain and its
// activations, a max-pool, or two max-pools merged into one tile; every buffer is read (the
// data buffers nobody reads are stored). Buffers are small (a few cycles per load).
inline Code RandomCode(uint64_t seed, int blocks) {
  std::mt19937_64 rng(seed);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  CodeBuilder b;
  std::vector<DBuf> data;
  std::set<int64_t> read;
  const auto use = [&read](const DBuf& d) { read.insert(d.id); };
  const auto any_data = [&]() {
    if (data.empty() || pick(3) == 0) {
      // The width is drawn before the height, each in a statement of its own: two draws in one
      // argument list come in an order each compiler picks for itself.
      const int width = 1 + pick(3);
      const int height = 1 + pick(3);
      data.push_back(b.LoadTile(height, width));
    }
    return data[static_cast<size_t>(pick(static_cast<int>(data.size())))];
  };
  const auto max_pool = [&](const DBuf& in) {
    instructions::RunMaxPool mp;
    mp.dest = b.NewData();
    mp.dbuf = in;
    mp.toh = 1 + pick(2);
    mp.tow = 1 + pick(2);
    mp.ph = 1;
    mp.pw = 1 + pick(2);
    use(in);
    return b.Append(mp).dest;
  };
  for (int k = 0; k < blocks; ++k) {
    switch (pick(3)) {
      case 0: {
        const DBuf in = any_data();
        const WBuf w = b.LoadWeight(1 + pick(4));
        use(in);
        ABuf acc = b.Conv(in, w, {}, 1, 1 + pick(2));
        const int chain = pick(3);
        for (int c = 0; c < chain; ++c) acc = b.Conv(in, w, acc, 1, 1 + pick(2));
        const int acts = 1 + pick(2);
        for (int a = 0; a < acts; ++a) data.push_back(b.Act(acc, b.LoadWeight(1 + pick(2))));
        break;
      }
      case 1:
        data.push_back(max_pool(any_data()));
        break;
      default: {
        const DBuf in = any_data();
        const DBuf left = max_pool(in);
        const DBuf right = max_pool(in);
        data.push_back(b.Merge({left, right}));
        break;
      }
    }
  }
  for (const DBuf& d : data) {
    if (read.contains(d.id)) continue;
    instructions::StoreTile store;
    store.databuf = d;
    store.h = 1;
    store.w = 1 + pick(3);
    b.Append(store);
  }
  return b.code;
}

// The super convolutions of a code, as the scheduler builds them.
struct SuperConvTables {
  explicit SuperConvTables(const Code& code) {
    const DefUseGraph def_use(code);
    BufferLedger ledger;
    ledger.Populate(code);
    PopulateSuperConvs(code, def_use, ledger, super_conv_ids, group_ids, super_convs, groups,
                       traits);
  }

  IdGen<SuperConv> super_conv_ids;
  IdGen<SuperConvGroup> group_ids;
  SuperConvs super_convs;
  SuperConvGroups groups;
  CompTraitsMap traits;
};

// A complete solution in program order: each super-convolution group enters the compute order
// at its first instruction, every other act-unit instruction alone; loads, stores and
// convolution chains dealt round robin over their units.
inline Solution RoundRobinSolution(const Code& code, const SuperConvTables& tables,
                                   const Arch& arch, const SchedulerConfig& config,
                                   IdGen<Instance>& instance_ids, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Solution s;
  std::map<Module, size_t> dealt;
  const auto deal = [&](Module m) {
    const std::vector<Unit> units = AssignableToUnits(arch, config, m);
    return units[dealt[m]++ % units.size()];
  };
  std::set<IdGen<SuperConvGroup>::Id> entered;
  for (InstrId id : code.program_order) {
    const auto& instr = code.instructions.at(id).first;
    const Module module = instructions::ModuleType(instr);
    if (module == Module::MERGE) continue;
    const auto traits = tables.traits.find(id);
    if (traits != tables.traits.end()) {
      const SuperConv& sc = tables.super_convs.at(traits->second.super_conv);
      if (!s.super_conv_unit_of.contains(sc.id)) {
        s.super_conv_unit_of[sc.id] = deal(sc.type);
        s.super_conv_order[sc.id] = sc.convs;
      }
      if (sc.group != 0 && entered.insert(sc.group).second) s.compute_order.push_back(sc.group);
      continue;
    }
    s.non_conv_unit_of[id] = deal(module);
    if (module == Module::ACTIVATION) s.compute_order.push_back(id);
  }
  // Banks drawn at random among those that no copy of the buffer, and no copy of a buffer it
  // must not share a bank with, holds yet (as bank assignment guarantees).
  BufferLedger ledger;
  ledger.Populate(code);
  for (const XBuf& buf : ledger.root_buffers_) {
    if (buffer::BufType(buf) == Memory::ACC_MEM) continue;
    std::vector<IdGen<Instance>::Id>& dups = s.duplicates[buf];
    dups.push_back(0);
    if (rng() % 5 == 0) dups.push_back(instance_ids.NewId());
  }
  for (const XBuf& buf : ledger.root_buffers_) {
    const Memory memory = buffer::BufType(buf);
    if (memory == Memory::ACC_MEM) continue;
    const int banks = memory == Memory::DATA_MEM ? arch.data_mem_banks : arch.weight_mem_banks;
    std::set<int> taken;
    const auto take_banks_of = [&](const XBuf& other) {
      const auto dups = s.duplicates.find(other);
      if (dups == s.duplicates.end()) return;
      for (IdGen<Instance>::Id dup : dups->second) {
        const auto bank = s.bank_of.find(DupOf(other, dup));
        if (bank != s.bank_of.end()) taken.insert(std::get<1>(bank->second));
      }
    };
    take_banks_of(buf);
    for (const XBuf& other : ledger.incompatible_buffers_.at(buf)) take_banks_of(other);
    for (IdGen<Instance>::Id dup : s.duplicates.at(buf)) {
      const int first = static_cast<int>(rng() % static_cast<uint64_t>(banks));
      int bank = first;
      for (int k = 0; k < banks; ++k) {
        bank = (first + k) % banks;
        if (!taken.contains(bank)) break;
      }
      taken.insert(bank);
      s.bank_of[DupOf(buf, dup)] = {memory, bank};
    }
  }
  return s;
}

}  // namespace nyra::compile::schedule::test_code
