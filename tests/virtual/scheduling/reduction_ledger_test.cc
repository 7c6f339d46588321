// Groups of convolutions that read one data or weight buffer with equal parameters.
#include "virtual/scheduling/reduction_ledger.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scheduling_code_builder.h"

namespace nyra::compile {
namespace {

using namespace schedule::test_code;  // NOLINT: the builder's buffer and id names
using instructions::Convolution;
using Group = ReductionLedger::Group;
using Groups = std::vector<Group>;

// Copies the ledger's list into a vector for comparison with a literal. The order of the groups is
// compared too, not just their content.
Groups AsVector(const std::list<Group>& groups) { return Groups(groups.begin(), groups.end()); }

// Returns a reference into the code, so a test can change a field after appending, provided it
// does so before Populate reads it. std::get throws if position n holds something other than a
// convolution.
Convolution& ConvAt(CodeBuilder& b, size_t n) {
  return std::get<Convolution>(b.code.instructions.at(b.At(n)).first);
}

// The four loads of the constructor take positions 0 to 3 of the program, so the first convolution
// a test appends is ConvAt(b, 4).
class ReductionLedgerTest : public ::testing::Test {
 protected:
  ReductionLedgerTest() : arch(ArchWithUnits(4, 0, 2)), ledger(arch) {
    d1 = b.LoadTile();
    d2 = b.LoadTile();
    w1 = b.LoadWeight();
    w2 = b.LoadWeight();
  }

  // Appends a convolution and returns its id.
  InstrId Conv(DBuf d, WBuf w) {
    b.Conv(d, w);
    return b.Last();
  }

  Arch arch;
  // Built from arch, so it has to be declared after it.
  ReductionLedger ledger;
  CodeBuilder b;
  DBuf d1, d2;
  WBuf w1, w2;
};

TEST_F(ReductionLedgerTest, SharedDataGroupOfEqualKeys) {
  const InstrId a = Conv(d1, w1), c = Conv(d1, w2), odd = Conv(d1, w2);
  // Position 6 is odd, the third convolution. Its changed kw gives it a key of its own, and a
  // convolution without a partner forms no group and has no map entry.
  ConvAt(b, 6).kw = 3;
  ledger.Populate(b.code);
  EXPECT_EQ(AsVector(ledger.shared_data_groups), (Groups{{a, c}}));
  EXPECT_EQ(ledger.shared_data_group_of.at(a), &ledger.shared_data_groups.front());
  EXPECT_EQ(ledger.shared_data_group_of.at(c), &ledger.shared_data_groups.front());
  EXPECT_EQ(ledger.shared_data_group_of.count(odd), 0u);
  // c and odd share w2 but not their key.
  EXPECT_TRUE(ledger.shared_weight_groups.empty());
  EXPECT_TRUE(ledger.shared_weight_group_of.empty());
}

TEST_F(ReductionLedgerTest, SharedWeightOnlyWhenDataDiffers) {
  const InstrId a = Conv(d1, w1), c = Conv(d2, w1);
  ledger.Populate(b.code);
  EXPECT_TRUE(ledger.shared_data_groups.empty());
  EXPECT_EQ(AsVector(ledger.shared_weight_groups), (Groups{{a, c}}));
  EXPECT_EQ(ledger.shared_weight_group_of.at(c), &ledger.shared_weight_groups.front());
}

// The first four cases change a field of the key and split the pair; the rest change fields
// outside it. The position in the list decides the expectation, so a new key field belongs before
// index 4 and that bound must grow with it.
TEST_F(ReductionLedgerTest, KeyFieldsSplitOtherFieldsDoNot) {
  const std::vector<std::pair<std::string, std::function<void(Convolution&)>>> cases = {
      {"zero_point", [](Convolution& c) { c.zero_point = 3; }},
      {"signed_input", [](Convolution& c) { c.signed_input = true; }},
      {"is_small", [](Convolution& c) { c.is_small = true; }},
      {"isub_off", [](Convolution& c) { c.isub_off = 8; }},
      {"accumulate", [](Convolution& c) { c.accumulate = true; }},
      {"bf16_on", [](Convolution& c) { c.bf16_on = true; }},
      {"is_transposed", [](Convolution& c) { c.is_transposed = true; }},
      {"lock_group", [](Convolution& c) { c.lock_group = 2; }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    CodeBuilder code;
    const DBuf d = code.LoadTile();
    const WBuf w = code.LoadWeight();
    code.Conv(d, w);
    code.Conv(d, w);
    // This builder has two loads, so position 3 is the second convolution.
    cases[i].second(ConvAt(code, 3));
    // One ledger serves all the cases, so groups left over from the previous case would spoil the
    // counts.
    ledger.Populate(code.code);
    const size_t expected = i < 4 ? 0 : 1;
    EXPECT_EQ(ledger.shared_data_groups.size(), expected);
    // A pair that shares both buffers is in a data group and a weight group at once.
    EXPECT_EQ(ledger.shared_weight_groups.size(), expected);
  }
}

TEST_F(ReductionLedgerTest, OnlyConvolutionsAreGrouped) {
  b.DWConv(d1, w1);
  b.DWConv(d1, w1);
  b.MatMul(d1, w1);
  b.MatMul(d1, w1);
  // Reads the same buffers as the four instructions before it, so it would have partners if
  // depthwise convolutions or matrix products counted.
  const InstrId c = Conv(d1, w1);
  ledger.Populate(b.code);
  EXPECT_TRUE(ledger.shared_data_groups.empty());
  EXPECT_TRUE(ledger.shared_weight_groups.empty());
  EXPECT_EQ(ledger.shared_data_group_of.count(c), 0u);
}

TEST_F(ReductionLedgerTest, NothingSharedGivesEmptyMembers) {
  Conv(d1, w1);
  Conv(d2, w2);
  ledger.Populate(b.code);
  EXPECT_TRUE(ledger.shared_data_groups.empty());
  EXPECT_TRUE(ledger.shared_weight_groups.empty());
  EXPECT_TRUE(ledger.shared_data_group_of.empty());
  EXPECT_TRUE(ledger.shared_weight_group_of.empty());
}

TEST_F(ReductionLedgerTest, GroupsByBufferThenKey) {
  // d2 is read by a pair with toh 2 and a pair with toh 1; d1 by one pair.
  const InstrId big1 = Conv(d2, w1), small1 = Conv(d2, w2), big2 = Conv(d2, w2),
                small2 = Conv(d2, w1), x = Conv(d1, w1), y = Conv(d1, w2);
  ConvAt(b, 5).toh = 1;
  ConvAt(b, 7).toh = 1;
  ledger.Populate(b.code);
  // Groups come in buffer order, not program order: the d1 pair is first although it was appended
  // last. Within d2 the smaller toh comes first, and inside a group the ids keep program order.
  EXPECT_EQ(AsVector(ledger.shared_data_groups), (Groups{{x, y}, {small1, small2}, {big1, big2}}));
  // w1 is read by big1 and x (equal keys) and small2; w2 by small1, big2 and y.
  EXPECT_EQ(AsVector(ledger.shared_weight_groups), (Groups{{big1, x}, {big2, y}}));
  EXPECT_EQ(*ledger.shared_weight_group_of.at(y), (Group{big2, y}));

  // Populating again replaces every group.
  CodeBuilder other;
  // Code without instructions must clear the maps as well as the lists, since the map entries
  // point at list elements.
  ledger.Populate(other.code);
  EXPECT_TRUE(ledger.shared_data_groups.empty());
  EXPECT_TRUE(ledger.shared_weight_group_of.empty());
}

// The maps hold pointers to elements of the ledger's own lists. Copying them member by member
// would leave the copy pointing into the source, so the addresses are checked as well as the ids.
TEST_F(ReductionLedgerTest, CopiesPointIntoTheirOwnGroups) {
  const InstrId a = Conv(d1, w1), c = Conv(d1, w1);
  ledger.Populate(b.code);
  auto copy = std::make_unique<ReductionLedger>(ledger);
  ReductionLedger assigned(arch);
  assigned = ledger;
  for (const ReductionLedger* l : {copy.get(), &assigned}) {
    EXPECT_EQ(l->shared_data_group_of.at(a), &l->shared_data_groups.front());
    EXPECT_EQ(l->shared_weight_group_of.at(c), &l->shared_weight_groups.front());
    EXPECT_EQ(*l->shared_data_group_of.at(c), (Group{a, c}));
  }
  // Drops the source's groups. A copy that still pointed at them would now read freed elements.
  ledger.Populate(CodeBuilder().code);
  EXPECT_EQ(*copy->shared_weight_group_of.at(a), (Group{a, c}));

  const ReductionLedger moved(std::move(*copy));
  // Destroys the moved-from ledger, so the pointers in moved must lead to elements it now owns.
  copy.reset();
  EXPECT_EQ(moved.shared_data_group_of.at(a), &moved.shared_data_groups.front());
  EXPECT_EQ(*assigned.shared_data_group_of.at(a), (Group{a, c}));
}

TEST_F(ReductionLedgerTest, ProgramIdMissingFromTheCodeThrows) {
  Conv(d1, w1);
  // No instruction has this id. Populate must throw on it rather than skip it.
  b.code.program_order.push_back(InstrId{77});
  EXPECT_THROW(ledger.Populate(b.code), std::out_of_range);
}

}  // namespace
}  // namespace nyra::compile
