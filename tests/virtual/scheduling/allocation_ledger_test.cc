// The allocator's ledger kept across attempts against the buffer ledger populated from scratch:
// after every kind of rewrite the allocator makes, the same sizes, roots, uses and
// incompatibilities.
#include "virtual/scheduling/allocation_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scheduling_code_builder.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/buffer_ledger.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using instructions::InstructionVariant;

template <typename T>
std::vector<T> Listed(const std::set<T>& set) {
  return {set.begin(), set.end()};
}

// The code of the cases: a weight load with a copy, a data load read by two convolutions of
// one interconnect group, an accumulation chain, sub-tiles of a merge written by two
// activations, a spilled tile and a store of the merged tile.
struct Fixture {
  CodeBuilder b;
  Solution solution;
  DBuf in;
  WBuf w;
  WBuf w_copy;
  ABuf a1;
  ABuf a2;
  ABuf a3;
  DBuf t1;
  DBuf t2;
  DBuf merged;
  InstrId load_in;
  InstrId load_w;
  InstrId conv1;
  InstrId conv2;
  InstrId conv3;
  InstrId act1;
  InstrId act2;
  InstrId merge;
  InstrId store;
  // The instructions a change rewrote in place or erased, as the allocator records them.
  std::vector<InstrId> touched;

  Fixture() {
    w_copy = b.NewWeight();
    w = b.LoadWeight(4, {w_copy});
    load_w = b.Last();
    in = b.LoadTile(2, 3);
    load_in = b.Last();
    a1 = b.Conv(in, w);
    conv1 = b.Last();
    a2 = b.Conv(in, w_copy, a1);
    conv2 = b.Last();
    a3 = b.Conv(in, w);
    conv3 = b.Last();
    t1 = b.Act(a2, w);
    act1 = b.Last();
    t2 = b.Act(a3, w_copy);
    act2 = b.Last();
    b.Spill(t1);
    merged = b.Merge({t1, t2});
    merge = b.Last();
    b.Store(merged);
    store = b.Last();
    InterconnectConvGroup group;
    group.convs = {conv1, conv3};
    solution.interconnect_groups[1] = group;
    solution.interconnect_group_of[conv1] = 1;
    solution.interconnect_group_of[conv3] = 1;
  }

  InstructionVariant& At(InstrId id) { return b.code.instructions.at(id).first; }
  template <typename T>
  T& As(InstrId id) {
    return std::get<T>(At(id));
  }
  // Inserts `instr` under a fresh id just before `before`.
  template <typename T>
  InstrId InsertBefore(T instr, InstrId before) {
    instr.id = b.code.id_gen->NewInstrId();
    b.code.insertAt(InstructionVariant(instr), b.code.getIt(before));
    return instr.id;
  }
};

// The digests as a walk over the whole code gives them.
AllocationLedger::Digest DigestOf(const Code& code) {
  struct Fnv {
    uint64_t h = 1469598103934665603ULL;
    void Mix(uint64_t v) {
      for (int k = 0; k < 8; ++k) {
        h ^= (v >> (8 * k)) & 0xff;
        h *= 1099511628211ULL;
      }
    }
  };
  Fnv form;
  Fnv shape;
  std::map<XBuf, uint64_t> number;
  const auto mix_list = [&](const std::vector<XBuf>& list) {
    form.Mix(list.size());
    shape.Mix(list.size());
    for (const XBuf& b : list) {
      form.Mix(b.index());
      form.Mix(number.try_emplace(b, number.size()).first->second);
      shape.Mix(b.index());
      shape.Mix(std::visit([](const auto& held) { return static_cast<uint64_t>(held.id); }, b));
    }
  };
  for (InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    form.Mix(instr.index());
    shape.Mix(instr.index());
    shape.Mix(static_cast<uint64_t>(id.value));
    mix_list(instructions::GetSources(instr));
    mix_list(instructions::GetDestinations(instr));
  }
  return {form.h, shape.h};
}

void ExpectSameAsPopulate(const AllocationLedger& kept, Fixture& f) {
  const AllocationLedger::Digest digest = DigestOf(f.b.code);
  EXPECT_EQ(kept.digest().form, digest.form);
  EXPECT_EQ(kept.digest().shape, digest.shape);

  BufferLedger full;
  full.Populate(f.b.code);
  f.solution.InsertParallelConstraintsInBufferLedger(full);

  EXPECT_EQ(kept.buffer_count(), full.buf_traits_.size());
  for (const auto& [buf, traits] : full.buf_traits_) {
    ASSERT_TRUE(kept.Defines(buf)) << buf;
    EXPECT_EQ(kept.SizeOf(buf), traits.size) << buf;
    EXPECT_EQ(kept.AliasOf(buf), traits.root) << buf;
  }
  ASSERT_EQ(kept.uses_in_order().size(), f.b.code.program_order.size());
  size_t p = 0;
  for (InstrId id : f.b.code.program_order) {
    const AllocationLedger::Uses& uses = kept.UsesOf(id);
    EXPECT_EQ(kept.PositionOf(id), static_cast<int64_t>(p)) << id;
    EXPECT_EQ(&uses, kept.uses_in_order()[p++]) << id;
    EXPECT_EQ(uses.reads, Listed(full.instr_reads_.at(id))) << id;
    EXPECT_EQ(uses.writes, Listed(full.instr_writes_.at(id))) << id;
    EXPECT_EQ(uses.acc_reads, Listed(full.instr_acc_reads_.at(id))) << id;
    EXPECT_EQ(uses.acc_writes, Listed(full.instr_acc_writes_.at(id))) << id;
    std::vector<int32_t> slots;
    const auto slot = [&](const XBuf& b) { slots.push_back(kept.slots_in_order().at(b)); };
    for (const XBuf& b : uses.reads) slot(b);
    for (const XBuf& b : uses.writes) slot(b);
    for (const ABuf& b : uses.acc_reads) slot(b);
    for (const ABuf& b : uses.acc_writes) slot(b);
    EXPECT_EQ(uses.slots, slots) << id;
  }
  std::set<int32_t> distinct;
  for (const auto& [root, slot] : kept.slots_in_order()) {
    EXPECT_LT(static_cast<size_t>(slot), kept.slot_count()) << root;
    EXPECT_TRUE(distinct.insert(slot).second) << root;
  }
  for (const auto& [buf, traits] : full.buf_traits_) {
    std::vector<XBuf> expected;
    if (const auto list = full.incompatible_buffers_.find(buf);
        list != full.incompatible_buffers_.end()) {
      expected = list->second;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept.IncompatibleOf(buf), expected) << buf;
  }
}

struct Change {
  std::string name;
  std::function<void(Fixture&)> apply;
};

void PrintTo(const Change& change, std::ostream* os) { *os << change.name; }

// The rewrites of the allocator's cuts, spills and fills, each on the code as it stands.
const std::vector<Change>& Changes() {
  static const std::vector<Change> changes = {
      {"MoveALoadBeforeItsReader",
       [](Fixture& f) {
         f.b.code.program_order.splice(f.b.code.getIt(f.conv3), f.b.code.program_order,
                                       f.b.code.getIt(f.load_in));
         f.b.code.program_order.splice(f.b.code.getIt(f.conv1), f.b.code.program_order,
                                       f.b.code.getIt(f.load_in));
       }},
      {"GiveTheLaterReadersAFreshCopy",
       [](Fixture& f) {
         instructions::LoadTile copy = f.As<instructions::LoadTile>(f.load_in);
         copy.dest = f.b.NewData();
         copy.duplicates.clear();
         const DBuf fresh = copy.dest;
         f.InsertBefore(copy, f.conv3);
         f.As<instructions::Convolution>(f.conv3).dbuf = fresh;
         f.touched = {f.conv3};
       }},
      {"ReadAnotherBufferInAnInterconnectGroup",
       [](Fixture& f) {
         f.As<instructions::Convolution>(f.conv3).wbuf = f.w_copy;
         f.touched = {f.conv3};
       }},
      {"TakeACopyAwayFromItsLoad",
       [](Fixture& f) {
         f.As<instructions::LoadWeight>(f.load_w).duplicates.clear();
         f.As<instructions::Convolution>(f.conv2).wbuf = f.w;
         f.As<instructions::Convolution>(f.conv3).wbuf = f.w;
         f.As<instructions::ActRegular>(f.act2).param_buf = f.w;
         f.touched = {f.load_w, f.conv2, f.conv3, f.act2};
       }},
      {"EraseAChainMemberAndItsReaders",
       [](Fixture& f) {
         // The chain's second member and what reads it go, with the merge's first input; the
         // chain's first member is left without a reader.
         f.As<instructions::MergeSubTiles>(f.merge).inputs = {f.t2};
         for (InstrId id : f.b.code.program_order) {
           if (std::holds_alternative<instructions::SpillTile>(f.At(id))) {
             f.b.code.erase(id);
             f.touched.push_back(id);
             break;
           }
         }
         f.b.code.erase(f.act1);
         f.b.code.erase(f.conv2);
         f.touched.insert(f.touched.end(), {f.merge, f.act1, f.conv2});
       }},
      {"SpillAfterTheProducerAndFillBeforeTheReader",
       [](Fixture& f) {
         instructions::SpillTile spill;
         spill.dest_buf = f.b.code.id_gen->NewBuffer<buffer::SPILL>();
         spill.databuf = f.in;
         spill.h = 2;
         spill.w = 3;
         f.InsertBefore(spill, f.conv1);
         instructions::FillTile fill;
         fill.dest = f.b.NewData();
         fill.spill = spill.dest_buf;
         fill.h = 2;
         fill.w = 3;
         const DBuf filled = fill.dest;
         f.InsertBefore(fill, f.conv2);
         f.As<instructions::Convolution>(f.conv2).dbuf = filled;
         f.As<instructions::Convolution>(f.conv3).dbuf = filled;
         f.touched = {f.conv2, f.conv3};
       }},
      {"SplitAPendingMerge",
       [](Fixture& f) {
         // The sub-tile already written goes to an early merge; the pending merge reads a
         // fresh fill of it, so the sub-tile's root changes.
         instructions::MergeSubTiles early;
         early.dest = f.b.NewData();
         early.inputs = {f.t1};
         early.oH = 4;
         early.oW = 2;
         f.InsertBefore(early, f.act2);
         instructions::FillTile fill;
         fill.dest = f.b.NewData();
         fill.spill = f.b.code.id_gen->NewBuffer<buffer::SPILL>();
         fill.h = 2;
         fill.w = 2;
         f.InsertBefore(fill, f.merge);
         f.As<instructions::MergeSubTiles>(f.merge).inputs[0] = fill.dest;
         f.touched = {f.merge};
       }},
      {"GiveASubTileWriterACopy",
       [](Fixture& f) {
         // The writer of a merge's sub-tile is taken again, and with it the sub-tile's
         // definition: its root must come from the merge again.
         f.As<instructions::ActRegular>(f.act1).duplicates.push_back(f.b.NewData());
         f.touched = {f.act1};
       }},
      {"LoadACopyUnderIdsOfEveryWidth",
       [](Fixture& f) {
         // Ids of two, three, six and eight bytes, with zero bytes between nonzero ones: the
         // digests mix every byte of every value.
         instructions::LoadTile copy = f.As<instructions::LoadTile>(f.load_in);
         copy.id = InstrId{(int64_t{1} << 40) | 0x0203};
         copy.dest = DBuf{(int64_t{0x7f} << 56) | 0x10005};
         copy.duplicates = {DBuf{0x1234}};
         f.b.code.insertAt(InstructionVariant(copy), f.b.code.getIt(f.conv1));
       }},
      {"ChangeNothing", [](Fixture&) {}},
  };
  return changes;
}

class AllocationLedgerChange : public ::testing::TestWithParam<Change> {};

TEST_P(AllocationLedgerChange, KeptLedgerEqualsTheLedgerPopulatedFromScratch) {
  Fixture f;
  AllocationLedger kept;
  kept.Update(f.b.code, f.solution);
  ExpectSameAsPopulate(kept, f);
  GetParam().apply(f);
  kept.Update(f.b.code, f.solution);
  ExpectSameAsPopulate(kept, f);
}

// The allocator names the instructions it rewrote in place or erased; the update reads those
// and the new ones from the code and takes every other instruction as it was.
TEST_P(AllocationLedgerChange, LedgerUpdatedFromTheTouchedInstructionsEqualsAFreshOne) {
  Fixture f;
  AllocationLedger kept;
  kept.Update(f.b.code, f.solution, &f.touched);
  ExpectSameAsPopulate(kept, f);
  GetParam().apply(f);
  kept.Update(f.b.code, f.solution, &f.touched);
  ExpectSameAsPopulate(kept, f);
}

INSTANTIATE_TEST_SUITE_P(Rewrites, AllocationLedgerChange, ::testing::ValuesIn(Changes()),
                         [](const auto& info) { return info.param.name; });

// One ledger kept through all rewrites one after another, as across the attempts of one
// allocation.
TEST(AllocationLedger, KeptThroughEveryRewriteInTurn) {
  for (const bool touched_list : {false, true}) {
    SCOPED_TRACE(touched_list ? "from the touched instructions" : "from the whole code");
    Fixture f;
    AllocationLedger kept;
    kept.Update(f.b.code, f.solution);
    for (const Change& change : Changes()) {
      if (change.name == "EraseAChainMemberAndItsReaders") continue;
      SCOPED_TRACE(change.name);
      const std::map<XBuf, int32_t> slots = kept.slots_in_order();
      f.touched.clear();
      change.apply(f);
      kept.Update(f.b.code, f.solution, touched_list ? &f.touched : nullptr);
      ExpectSameAsPopulate(kept, f);
      // A root keeps its slot.
      for (const auto& [root, slot] : slots)
        EXPECT_EQ(kept.slots_in_order().at(root), slot) << root;
    }
  }
}

// An update takes again only what a rewrite touched: the instructions that changed, and the
// readers and writers of a buffer whose root changed.
TEST(AllocationLedger, TakesAgainOnlyWhatTheRewriteTouched) {
  struct Case {
    std::string change;
    size_t retaken;
  };
  const Case cases[] = {
      {"ChangeNothing", 0},
      {"MoveALoadBeforeItsReader", 0},
      {"ReadAnotherBufferInAnInterconnectGroup", 1},
      // The writer alone: the sub-tile defined again keeps its root.
      {"GiveASubTileWriterACopy", 1},
      // The new copy's load and its reader.
      {"GiveTheLaterReadersAFreshCopy", 2},
      // The early merge, the fill, the pending merge, and the writer and spill of the
      // sub-tile that the early merge re-roots.
      {"SplitAPendingMerge", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Fixture f;
    AllocationLedger kept;
    kept.Update(f.b.code, f.solution);
    EXPECT_EQ(kept.retaken(), f.b.code.program_order.size());
    const auto change = std::find_if(Changes().begin(), Changes().end(),
                                     [&](const Change& x) { return x.name == c.change; });
    ASSERT_NE(change, Changes().end());
    change->apply(f);
    kept.Update(f.b.code, f.solution);
    EXPECT_EQ(kept.retaken(), c.retaken);
  }
}

TEST(AllocationLedger, FailsAsThePopulatedLedgerDoes) {
  {
    // A buffer read but never defined.
    Fixture f;
    AllocationLedger kept;
    kept.Update(f.b.code, f.solution);
    f.As<instructions::Convolution>(f.conv3).dbuf = f.b.NewData();
    EXPECT_THROW(kept.Update(f.b.code, f.solution), std::out_of_range);
  }
  {
    // A buffer defined twice.
    Fixture f;
    AllocationLedger kept;
    kept.Update(f.b.code, f.solution);
    instructions::LoadTile again = f.As<instructions::LoadTile>(f.load_in);
    f.InsertBefore(again, f.store);
    EXPECT_THROW(kept.Update(f.b.code, f.solution), std::logic_error);
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
