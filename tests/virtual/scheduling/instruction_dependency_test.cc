// Predecessor and successor sets of small codes: activations wait for their whole super
// convolution, convolutions of one chain do not wait for each other, merges are folded away.
#include "virtual/scheduling/instruction_dependency.h"
#include "support/check_failure.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/scheduling_code_builder.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/super_conv_ledger.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using Table = std::map<InstrId, std::set<InstrId>>;

Table Ordered(const DependencyMap& map) {
  Table t;
  for (const auto& entry : map) t.emplace(entry.first, entry.second);
  return t;
}

// The inverse of a predecessor table over every instruction of the code.
Table Inverse(const Code& code, const Table& preds) {
  Table t;
  for (InstrId id : code.program_order) t[id];
  for (const auto& entry : preds) {
    for (InstrId p : entry.second) t[p].insert(entry.first);
  }
  return t;
}

// The super convolutions and compute traits the scheduler would build for the code.
struct Dependencies {
  explicit Dependencies(const Code& code) : def_use(code) {
    ledger.Populate(code);
    PopulateSuperConvs(code, def_use, ledger, super_conv_ids, group_ids, super_convs, groups,
                       traits);
  }

  DefUseGraph def_use;
  BufferLedger ledger;
  IdGen<SuperConv> super_conv_ids;
  IdGen<SuperConvGroup> group_ids;
  SuperConvs super_convs;
  SuperConvGroups groups;
  CompTraitsMap traits;
};

TEST(InstructionDependency, ActivationWaitsForTheWholeSuperConv) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const WBuf p = b.LoadWeight();
  const ABuf a1 = b.Conv(d, w);
  const ABuf a2 = b.Conv(d, w, a1);
  b.Store(b.Act(a2, p));
  const InstrId load = b.At(0), weights = b.At(1), params = b.At(2), c1 = b.At(3), c2 = b.At(4),
                act = b.At(5), store = b.At(6);
  const Dependencies built(b.code);
  const InstructionDependency deps(b.code, built.def_use, built.super_convs, built.traits);

  const Table preds = {{load, {}},
                       {weights, {}},
                       {params, {}},
                       {c1, {load, weights}},
                       {c2, {load, weights}},
                       {act, {c1, c2, params}},
                       {store, {act}}};
  EXPECT_EQ(Ordered(deps.Predecessors()), preds);
  EXPECT_EQ(Ordered(deps.Successors()), Inverse(b.code, preds));
}

TEST(InstructionDependency, MatMulFeedingAnActivation) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const ABuf a1 = b.MatMul(d, w);
  const ABuf a2 = b.MatMul(d, w, a1);
  b.Act(a2, w);
  const Dependencies built(b.code);
  const InstructionDependency deps(b.code, built.def_use, built.super_convs, built.traits);
  EXPECT_EQ(Ordered(deps.Predecessors()).at(b.At(4)), (std::set{b.At(1), b.At(2), b.At(3)}));
  EXPECT_TRUE(Ordered(deps.Predecessors()).at(b.At(3)).count(b.At(2)) == 0);
}

TEST(InstructionDependency, MergesAreFoldedIntoTheirReaders) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const DBuf t1 = b.Act(b.Conv(d, w), w);
  const DBuf t2 = b.Act(b.Conv(d, w), w);
  const DBuf t3 = b.Merge({b.LoadTile()});
  const DBuf merged = b.Merge({t1, t2});
  b.Store(b.Merge({merged, t3}));
  const InstrId act1 = b.At(3), act2 = b.At(5), load2 = b.At(6), inner = b.At(7), first = b.At(8),
                last = b.At(9), store = b.At(10);
  const Dependencies built(b.code);
  const InstructionDependency deps(b.code, built.def_use, built.super_convs, built.traits);

  const Table preds = Ordered(deps.Predecessors());
  EXPECT_EQ(preds.at(store), (std::set{act1, act2, load2}));
  for (InstrId merge : {inner, first, last}) {
    EXPECT_EQ(preds.count(merge), 0u);
    EXPECT_TRUE(deps.Successors().at(merge).empty());
    for (const auto& entry : preds) EXPECT_EQ(entry.second.count(merge), 0u);
  }
  EXPECT_EQ(deps.Successors().at(act1), (std::set{store}));
  EXPECT_EQ(deps.Successors().at(load2), (std::set{store}));
  EXPECT_EQ(Ordered(deps.Successors()), Inverse(b.code, preds));
}

// Only ActRegular and ActResidual wait for a whole super convolution; any other reader of an
// accumulator, and every reader of a non-convolution, waits for its producer alone.
TEST(InstructionDependency, OtherReadersWaitForTheirProducer) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const ABuf a1 = b.Conv(d, w);
  const ABuf a2 = b.Conv(d, w, a1);
  instructions::Bf16MatReduceMax reduce;
  reduce.ibuf = a2;
  reduce.dest = b.NewData();
  b.Append(reduce);
  const DBuf out = b.Act(a2, w);
  b.ActResidualNoAcc(w, out, w);
  const InstrId c2 = b.At(3), act = b.At(5);
  const Dependencies built(b.code);
  const InstructionDependency deps(b.code, built.def_use, built.super_convs, built.traits);
  EXPECT_EQ(deps.Predecessors().at(b.At(4)), (std::set{c2}));
  EXPECT_EQ(deps.Predecessors().at(b.At(6)), (std::set{b.At(1), act}));
}

TEST(InstructionDependency, UnrelatedInstructionHasEmptySets) {
  CodeBuilder b;
  b.LoadTile();
  b.Store(b.LoadTile());
  const Dependencies built(b.code);
  const InstructionDependency deps(b.code, built.def_use, built.super_convs, built.traits);
  EXPECT_TRUE(deps.Predecessors().at(b.At(0)).empty());
  EXPECT_TRUE(deps.Successors().at(b.At(0)).empty());
  EXPECT_EQ(deps.Predecessors().at(b.At(2)), (std::set{b.At(1)}));
}

// A convolution feeding an activation, with hand-made super-convolution records.
class BrokenRecordsTest : public ::testing::Test {
 protected:
  BrokenRecordsTest() {
    const DBuf d = b.LoadTile();
    const WBuf w = b.LoadWeight();
    b.Act(b.Conv(d, w), w);
  }

  std::string OutOfRange() {
    const DefUseGraph def_use(b.code);
    try {
      InstructionDependency(b.code, def_use, super_convs, traits);
    } catch (const std::out_of_range& e) {
      return e.what();
    }
    return "";
  }

  CodeBuilder b;
  SuperConvs super_convs;
  CompTraitsMap traits;
};

TEST_F(BrokenRecordsTest, MissingTraitsOrSuperConvThrow) {
  EXPECT_EQ(OutOfRange(), "unordered_map::at");
  traits[b.At(2)] = CompTraits{7};
  EXPECT_EQ(OutOfRange(), "unordered_map::at");
}

TEST_F(BrokenRecordsTest, SuperConvWithoutActivationsIsFatal) {
  super_convs[1] = SuperConv{1, Module::CONVOLUTION, {b.At(2)}, {}};
  traits[b.At(2)] = CompTraits{1};
  const DefUseGraph def_use(b.code);
  EXPECT_CHECK_FAILURE(InstructionDependency(b.code, def_use, super_convs, traits),
                       "super_conv_.at\\(super_id\\).acts.size\\(\\) > 0");
}

}  // namespace
}  // namespace nyra::compile::schedule
