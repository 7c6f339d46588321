// Super convolutions and their groups over small codes, and the lookups that fail.
#include "virtual/scheduling/super_conv_ledger.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scheduling_code_builder.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using Ids = std::vector<InstrId>;
using ScIds = std::vector<IdGen<SuperConv>::Id>;

// The ids of the super convolutions SuperConvGroupOf returns.
ScIds GroupIds(SuperConvLedger& ledger, InstrId id) {
  // Keeps the order in which the ledger lists the group's members, so comparisons against the
  // result check order as well as membership.
  ScIds ids;
  for (const SuperConv* sc : ledger.SuperConvGroupOf(id)) ids.push_back(sc->id);
  return ids;
}

// The message of the std::out_of_range that `f` throws, or "" when it throws none.
template <typename F>
std::string OutOfRange(F&& f) {
  // Only std::out_of_range is caught; another exception type leaves the helper and fails the test.
  // The text compared is the standard library's own what() wording, so the expected strings depend
  // on the library implementation.
  try {
    f();
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  // No test expects an empty message, so a lookup that unexpectedly succeeds shows up as a
  // mismatch.
  return "";
}

TEST(SuperConvLedger, EmptyCodeAnswersNothing) {
  const Code code;
  SuperConvLedger ledger(code);
  // An unknown instruction makes both lookups throw; neither returns null or an empty group.
  EXPECT_EQ(OutOfRange([&] { ledger.SuperConvOf(InstrId{1}); }), "unordered_map::at");
  EXPECT_EQ(OutOfRange([&] { ledger.SuperConvGroupOf(InstrId{1}); }), "unordered_map::at");
}

TEST(SuperConvLedger, AccumulationChainWithOneActivation) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const ABuf a1 = b.Conv(d, w);
  const InstrId c1 = b.Last();
  // Passing the previous accumulator makes this convolution continue the chain. Without that
  // argument, as for c1, a convolution starts a super convolution of its own.
  const ABuf a2 = b.Conv(d, w, a1);
  const InstrId c2 = b.Last();
  const ABuf a3 = b.Conv(d, w, a2);
  const InstrId c3 = b.Last();
  b.Store(b.Act(a3, w));
  // Positions count from 0 in program order: tile load 0, weight load 1, convolutions 2 to 4,
  // activation 5, store 6.
  const InstrId act = b.At(5);
  SuperConvLedger ledger(b.code);

  const SuperConv& sc = ledger.SuperConvOf(c1);
  EXPECT_EQ(sc.id, 1u);
  EXPECT_EQ(sc.type, Module::CONVOLUTION);
  EXPECT_EQ(sc.convs, (Ids{c1, c2, c3}));
  EXPECT_EQ(sc.acts, Ids{act});
  EXPECT_EQ(sc.group, 1u);
  // Addresses are compared, not values: each convolution of the chain and its activation must lead
  // to one shared record, not to equal copies.
  for (InstrId id : {c2, c3, act}) EXPECT_EQ(&ledger.SuperConvOf(id), &sc);
  const std::vector<SuperConv*> group = ledger.SuperConvGroupOf(act);
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0], &sc);
}

TEST(SuperConvLedger, FoundingInstructionDecidesTheType) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const ABuf mm = b.MatMul(d, w);
  const InstrId matmul = b.Last();
  const ABuf dw = b.DWConv(d, w);
  const InstrId dwconv = b.Last();
  // A convolution continuing the depthwise chain joins it.
  const ABuf mixed = b.Conv(d, w, dw);
  const InstrId conv = b.Last();
  // Super convolution ids follow the founding instructions, group ids follow the activations. The
  // matmul chain comes first in both, so the depthwise chain gets id 2 and group 2.
  b.Store(b.Act(mm, w));
  b.Store(b.Act(mixed, w));
  SuperConvLedger ledger(b.code);

  EXPECT_EQ(ledger.SuperConvOf(matmul).type, Module::CONVOLUTION);
  const SuperConv& depthwise = ledger.SuperConvOf(dwconv);
  EXPECT_EQ(depthwise.type, Module::DW_CONVOLUTION);
  EXPECT_EQ(depthwise.convs, (Ids{dwconv, conv}));
  EXPECT_EQ(depthwise.id, 2u);
  EXPECT_EQ(depthwise.group, 2u);
  // The group takes the type of the super convolution that created it.
  const std::vector<SuperConv*> group = ledger.SuperConvGroupOf(conv);
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0]->type, Module::DW_CONVOLUTION);
}

TEST(SuperConvLedger, ChainsFeedingOneMergeShareAGroup) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const ABuf first = b.Conv(d, w);
  const InstrId c1 = b.Last();
  const ABuf second = b.Conv(d, w);
  const InstrId c2 = b.Last();
  // The second chain's activation comes first in program order.
  const DBuf t2 = b.Act(second, w);
  const InstrId act2 = b.Last();
  const DBuf t1 = b.Act(first, w);
  const InstrId act1 = b.Last();
  // Merging t1 and t2 is what ties the two otherwise independent chains together; separate stores
  // would leave each activation with its own destination.
  b.Store(b.Merge({t1, t2}));
  SuperConvLedger ledger(b.code);

  const auto s1 = ledger.SuperConvOf(c1).id;
  const auto s2 = ledger.SuperConvOf(c2).id;
  EXPECT_EQ(s1, 1u);
  EXPECT_EQ(s2, 2u);
  // Members are listed in the order their activations joined, not by id: act2 precedes act1, so
  // the list is {2, 1}. Any convolution or activation of either chain gives the same list.
  for (InstrId id : {c1, c2, act1, act2}) EXPECT_EQ(GroupIds(ledger, id), (ScIds{s2, s1}));
  EXPECT_EQ(ledger.SuperConvOf(c1).group, ledger.SuperConvOf(c2).group);
}

TEST(SuperConvLedger, LaterActivationsFollowTheFirstGroupOrFoundTheirOwn) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const ABuf x = b.Conv(d, w);
  const InstrId cx = b.Last();
  const ABuf y = b.Conv(d, w);
  const InstrId cy = b.Last();
  const DBuf tx = b.Act(x, w);  // creates group 1 for the merged tile
  const DBuf ty = b.Act(y, w);  // joins group 1: y remembers no buffer
  b.Store(b.Merge({tx, ty}));
  b.Store(b.Act(x, w));            // another buffer, but x's acts stay in group 1
  const DBuf other = b.Act(y, w);  // y's next act founds group 2
  b.Store(other);
  SuperConvLedger ledger(b.code);

  const SuperConv& sx = ledger.SuperConvOf(cx);
  const SuperConv& sy = ledger.SuperConvOf(cy);
  EXPECT_EQ(sx.acts.size(), 2u);
  EXPECT_EQ(sy.acts.size(), 2u);
  EXPECT_EQ(sx.group, 1u);
  // A super convolution's group field holds the latest group: y joined group 1 through ty, then
  // founding group 2 overwrote the field.
  EXPECT_EQ(sy.group, 2u);
  // Group 1 still lists y although y's own field now says 2, so membership is not symmetric: x's
  // lookup returns both, y's only itself. The second activation of x does not list x twice.
  EXPECT_EQ(GroupIds(ledger, cx), (ScIds{sx.id, sy.id}));
  EXPECT_EQ(GroupIds(ledger, cy), ScIds{sy.id});
}

TEST(SuperConvLedger, ConvsWithoutActivationHaveNoGroup) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  b.Conv(d, w);
  const InstrId conv = b.Last();
  SuperConvLedger ledger(b.code);

  EXPECT_EQ(ledger.SuperConvOf(conv).convs, Ids{conv});
  // Group ids start at 1, so 0 means that no activation has assigned a group. The super
  // convolution itself can still be looked up; only the group lookup throws.
  EXPECT_EQ(ledger.SuperConvOf(conv).group, 0u);
  EXPECT_EQ(OutOfRange([&] { ledger.SuperConvGroupOf(conv); }), "unordered_map::at");
}

TEST(SuperConvLedger, OtherKindsBelongToNoSuperConv) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  // This activation takes a tile instead of an accumulator, so it has no convolution chain to
  // belong to.
  const DBuf r = b.ActResidualNoAcc(w, d, w);
  b.Store(r);
  const DBuf merged = b.Merge({b.LoadTile()});
  b.Store(merged);
  SuperConvLedger ledger(b.code);

  // Covers every instruction of the code, including loads, stores and the merge.
  for (InstrId id : b.code.program_order) {
    EXPECT_EQ(OutOfRange([&] { ledger.SuperConvOf(id); }), "unordered_map::at");
  }
}

TEST(SuperConvLedger, ActivationWithoutProducerFailsTheConstruction) {
  CodeBuilder b;
  const WBuf w = b.LoadWeight();
  // NewAcc hands out an accumulator that no instruction writes, so the search for the activation's
  // producer fails while the ledger is being built.
  b.Act(b.NewAcc(), w);
  EXPECT_EQ(OutOfRange([&] { SuperConvLedger ledger(b.code); }), "map::at");
}

TEST(SuperConvLedger, ActivationOfANonConvProducerFailsTheConstruction) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  instructions::ActResidualNoAcc into_acc;
  into_acc.dest = b.NewAcc();
  into_acc.i0_buf = w;
  into_acc.i1_buf = d;
  into_acc.param_buf = w;
  // Here the accumulator does have a producer, but one that belongs to no super convolution. The
  // failure therefore comes from a different lookup, which the unordered_map::at text tells apart
  // from the map::at of an unwritten accumulator.
  const ABuf acc = std::get<ABuf>(b.Append(into_acc).dest);
  b.Store(b.Act(acc, w));
  EXPECT_EQ(OutOfRange([&] { SuperConvLedger ledger(b.code); }), "unordered_map::at");
}

TEST(SuperConvLedger, IdsRestartPerLedger) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  b.Store(b.Act(b.Conv(d, w), w));
  const InstrId conv = b.At(2);
  SuperConvLedger first(b.code);
  SuperConvLedger second(b.code);
  // Both ledgers are alive at once over the same code, so equal ids show that the counters are not
  // shared between them.
  EXPECT_EQ(first.SuperConvOf(conv).id, 1u);
  EXPECT_EQ(second.SuperConvOf(conv).id, 1u);
  EXPECT_EQ(second.SuperConvOf(conv).group, 1u);
}

TEST(PopulateSuperConvs, FillsTheCallersRecordsFromItsGenerators) {
  CodeBuilder b;
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  b.Store(b.Act(b.Conv(d, w), w));
  BufferLedger buffers;
  // The buffer ledger and the def-use graph are inputs here, so both are built from the same code
  // before the call.
  buffers.Populate(b.code);
  const DefUseGraph def_use(b.code);
  IdGen<SuperConv> sc_ids;
  IdGen<SuperConvGroup> group_ids;
  // Uses up id 1, so the first super convolution becomes 2. The group generator is left untouched
  // and still starts at 1.
  sc_ids.NewId();  // ids continue from the generators' counters
  SuperConvs super_convs;
  SuperConvGroups groups;
  CompTraitsMap traits;
  PopulateSuperConvs(b.code, def_use, buffers, sc_ids, group_ids, super_convs, groups, traits);
  ASSERT_EQ(super_convs.size(), 1u);
  EXPECT_EQ(super_convs.begin()->first, 2u);
  EXPECT_EQ(groups.at(1).super_convs, ScIds{2});
  // Only the convolution at position 2 and the activation at position 3 get traits; the two loads
  // and the store get none.
  EXPECT_EQ(traits.size(), 2u);
  EXPECT_EQ(traits.at(b.At(2)).super_conv, 2u);
  EXPECT_EQ(traits.at(b.At(3)).super_conv, 2u);
}

}  // namespace
}  // namespace nyra::compile::schedule
