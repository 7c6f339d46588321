#include "virtual/scheduling/sequential_allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"
#include "virtual/instruction_queries.h"

namespace nyra::compile::schedule {
namespace {

using instructions::Convolution;
using instructions::InterconnectType;
using test_code::ABuf;
using test_code::CodeBuilder;
using test_code::DBuf;
using test_code::InstrId;
using test_code::WBuf;
using test_code::XBuf;
using Bank = SequentialAllocator::Bank;
using Status = SequentialAllocator::Status;

constexpr Bank kData0{Memory::DATA_MEM, 0};

// A small architecture: 8 convolution units over 2 act units, `banks` data banks of
// `bank_size` addresses, one weight bank of 1000.
Arch SmallArch(int banks = 2, int bank_size = 1000) {
  Arch arch = test_code::ArchWithUnits(8, 0, 2);
  arch.data_mem_banks = banks;
  arch.data_mem_bank_size = bank_size;
  arch.weight_mem_banks = 1;
  arch.weight_mem_bank_size = 1000;
  arch.acc_mem_bank_size = 1000;
  arch.reduction_chain_length = 4;
  return arch;
}

class SequentialAllocatorTest : public ::testing::Test {
 protected:
  // Puts a convolution (or matmul) on a unit: as its own super convolution, one per unit.
  void OnUnit(InstrId conv, int unit) {
    const Unit u{Module::CONVOLUTION, unit};
    traits[conv] = CompTraits{static_cast<uint64_t>(unit) + 1};
    solution.super_conv_unit_of[unit + 1] = u;
    solution.non_conv_unit_of[conv] = u;
  }
  void InBank(const XBuf& b, int bank) { solution.bank_of[DupOf(b, 0)] = {BufType(b), bank}; }

  SequentialAllocator& Make(bool progress = false) {
    config = test_code::SchedulerConfigOf(progress ? "progress_bars: true" : "{}");
    allocator = std::make_unique<SequentialAllocator>(arch, config, "sub", random, traits, solution,
                                                      bars, b.code);
    return *allocator;
  }
  const PhysicalBuffer& At(const XBuf& buf) const { return allocator->physical_buffers().at(buf); }
  template <typename T>
  const T& Instr(InstrId id) const {
    return std::get<T>(allocator->code().instructions.at(id).first);
  }

  Arch arch = SmallArch();
  SchedulerConfig config{nullptr};
  Random random{arch};
  CompTraitsMap traits;
  Solution solution;
  std::ostringstream out;
  ProgressBars bars{out};
  CodeBuilder b;
  std::unique_ptr<SequentialAllocator> allocator;
};

TEST_F(SequentialAllocatorTest, EmptyCodeIsOkWithNoPlacements) {
  SequentialAllocator& alloc = Make(true);
  alloc.DoIt();
  EXPECT_TRUE(alloc.physical_buffers().empty());
  EXPECT_TRUE(alloc.code().program_order.empty());
  EXPECT_EQ(bars.dynamic_progress.size(), 1u);
  std::ostringstream bar;
  bars.dynamic_progress[0].Render(bar);
  EXPECT_THAT(bar.str(), ::testing::HasSubstr("sub allocation "));
  EXPECT_THAT(bar.str(), ::testing::HasSubstr("0/0"));
  EXPECT_TRUE(bars.dynamic_progress[0].IsCompleted());
}

TEST_F(SequentialAllocatorTest, AliasesTakeTheirRootsPlacement) {
  const DBuf t1 = b.LoadTile(2, 2);
  const DBuf t2 = b.LoadTile(2, 2);
  const DBuf merged = b.Merge({t1, t2});
  b.Store(merged);
  SequentialAllocator& alloc = Make(true);
  alloc.DoIt();
  EXPECT_EQ(alloc.spans().size(), 1u);
  EXPECT_EQ(At(merged).size, 8);
  EXPECT_EQ(At(t1), At(merged));
  EXPECT_EQ(At(t2), At(merged));
  std::ostringstream bar;
  bars.dynamic_progress[0].Render(bar);
  EXPECT_THAT(bar.str(), ::testing::HasSubstr("1/1"));
}

TEST_F(SequentialAllocatorTest, LockGroupIsUnitModuloChainLength) {
  const DBuf d = b.LoadTile();
  const WBuf w = b.LoadWeight();
  const ABuf acc = b.Conv(d, w);
  const InstrId conv = b.Last();
  b.Store(b.Act(acc, b.LoadWeight()));
  OnUnit(conv, 5);
  SequentialAllocator& alloc = Make();
  alloc.DoIt();
  const Convolution& c = Instr<Convolution>(conv);
  EXPECT_EQ(c.lock_group, 1);
  EXPECT_EQ(std::vector<int>({c.d_ord, c.d_cnt, c.w_ord, c.w_cnt}), std::vector<int>({0, 1, 0, 1}));
}

TEST_F(SequentialAllocatorTest, RejectsChainLengthBelowOne) {
  arch.reduction_chain_length = 0;
  EXPECT_THROW(Make().DoIt(), std::invalid_argument);
}

TEST_F(SequentialAllocatorTest, MissingConvolutionUnitThrows) {
  b.Store(b.Act(b.Conv(b.LoadTile(), b.LoadWeight()), b.LoadWeight()));
  OnUnit(b.At(2), 0);
  solution.non_conv_unit_of.erase(b.At(2));
  EXPECT_THROW(Make().DoIt(), std::runtime_error);
}

struct GroupCase {
  const char* name;
  InterconnectType type;
  std::vector<int> d_ord;
  int d_cnt;
  std::vector<int> w_ord;
  int w_cnt;
};

class InterconnectGroupTest : public SequentialAllocatorTest,
                              public ::testing::WithParamInterface<GroupCase> {};

// Three group members on units 0, 1, 2 (the last in reduction position last), reading data
// placed at 200, 0 and 100 and weights placed in code order.
TEST_P(InterconnectGroupTest, OrdersFollowPlacedOffsets) {
  const GroupCase& c = GetParam();
  std::vector<DBuf> data;
  for (int i = 0; i < 3; ++i) data.push_back(b.LoadTile(10, 10));
  std::vector<WBuf> weights;
  for (int i = 0; i < 3; ++i) weights.push_back(b.LoadWeight(10));
  for (const DBuf& d : data) InBank(d, 0);
  const std::vector<DBuf> read = {data[2], data[0], data[1]};
  for (const WBuf& w : weights) InBank(w, 0);
  std::vector<InstrId> convs;
  ABuf last_acc;
  for (int i = 0; i < 3; ++i) {
    Convolution conv;
    conv.dest = b.NewAcc();
    conv.dbuf = read[i];
    conv.wbuf = weights[i];
    conv.toh = conv.tow = 2;
    conv.reduct_prev = i > 0;
    conv.reduct_next = i < 2;
    conv.interconnect = c.type;
    last_acc = conv.dest;
    convs.push_back(b.Append(conv).id);
    OnUnit(convs.back(), i);
  }
  b.Store(b.Act(last_acc, b.LoadWeight()));
  solution.interconnect_groups[7] = InterconnectConvGroup{7, c.type, convs};
  for (InstrId id : convs) solution.interconnect_group_of[id] = 7;

  SequentialAllocator& alloc = Make();
  alloc.DoIt();
  EXPECT_EQ(At(data[0]).offset, 0);
  EXPECT_EQ(At(data[2]).offset, 200);
  for (int i = 0; i < 3; ++i) {
    const Convolution& conv = Instr<Convolution>(convs[i]);
    SCOPED_TRACE(i);
    EXPECT_EQ(conv.lock_group, 2);
    EXPECT_EQ(conv.d_ord, c.d_ord[i]);
    EXPECT_EQ(conv.d_cnt, c.d_cnt);
    EXPECT_EQ(conv.w_ord, c.w_ord[i]);
    EXPECT_EQ(conv.w_cnt, c.w_cnt);
  }
  // The first member's input is read by nothing later and stays live until the last member.
  EXPECT_EQ(alloc.spans().at(data[2]).end, alloc.spans().at(data[1]).end);
  EXPECT_EQ(alloc.spans().at(data[2]).end, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Types, InterconnectGroupTest,
    ::testing::Values(
        GroupCase{"WideInput", InterconnectType::WideInput, {2, 0, 1}, 3, {0, 1, 2}, 3},
        GroupCase{"SharedData", InterconnectType::SharedData, {0, 0, 0}, 1, {0, 1, 2}, 3},
        GroupCase{"WideKernel", InterconnectType::WideKernel, {0, 0, 0}, 1, {0, 1, 2}, 3},
        GroupCase{"SharedWeight", InterconnectType::SharedWeight, {2, 0, 1}, 3, {0, 0, 0}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::compile::schedule
