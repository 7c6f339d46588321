#include "virtual/scheduling/sequential_allocator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sequential_allocator_fixture.h"
#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"
#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"

namespace nyra::compile::schedule {
namespace {

using namespace allocator_test;  // NOLINT: the shared fixture's names
using instructions::Convolution;
using instructions::InterconnectType;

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

// Reads `first`'s data input at its first use and writes `second` there; `first` is defined by
// a later load of h x w. The two data buffers both start at position 2 (after two weights).
struct StartTogether {
  DBuf first;
  DBuf second;
};
StartTogether BuildStartTogether(CodeBuilder& b, int32_t h, int32_t w) {
  StartTogether s;
  s.first = b.NewData();
  const WBuf i0 = b.LoadWeight();
  const WBuf params = b.LoadWeight();
  s.second = b.ActResidualNoAcc(i0, s.first, params);  // 2 x 2
  instructions::LoadTile load;
  load.dest = s.first;
  load.h = h;
  load.w = w;
  b.Append(load);
  b.Store(s.second);
  return s;
}

// Larger first; equal sizes in buffer order (the read buffer has the lower id).
TEST_F(SequentialAllocatorTest, BuffersStartingTogetherGoLargestFirst) {
  struct Case {
    int32_t h, w;
    int first_offset, second_offset;
  };
  for (const Case& c : {Case{3, 2, 0, 6}, Case{1, 2, 4, 0}, Case{2, 2, 0, 4}}) {
    SCOPED_TRACE(c.h * c.w);
    arch = SmallArch(1, 10);
    b = CodeBuilder();
    solution = Solution();
    const StartTogether s = BuildStartTogether(b, c.h, c.w);
    for (InstrId id : {b.At(0), b.At(1)}) {
      InBank(std::get<instructions::LoadWeight>(b.code.instructions.at(id).first).dest, 0);
    }
    InBank(s.first, 0);
    InBank(s.second, 0);
    ASSERT_EQ(Make().TryAllocate(), Status::Ok);
    EXPECT_EQ(allocator->spans().at(s.first).start, 2);
    EXPECT_EQ(allocator->spans().at(s.second).start, 2);
    EXPECT_EQ(At(s.first).offset, c.first_offset);
    EXPECT_EQ(At(s.second).offset, c.second_offset);
  }
}

// dA is last read where dB is written: both are live there and must not share addresses.
struct ReadThenWrite {
  DBuf a;
  DBuf b;
};
ReadThenWrite BuildReadThenWrite(CodeBuilder& b) {
  ReadThenWrite r;
  r.a = b.LoadTile(2, 3);
  const WBuf i0 = b.LoadWeight();
  const WBuf params = b.LoadWeight();
  r.b = b.ActResidualNoAcc(i0, r.a, params);
  b.Store(r.b);
  return r;
}

TEST_F(SequentialAllocatorTest, BufferEndingWhereAnotherStartsKeepsItsAddresses) {
  arch = SmallArch(1, 12);
  const ReadThenWrite r = BuildReadThenWrite(b);
  for (InstrId id : {b.At(1), b.At(2)}) {
    InBank(std::get<instructions::LoadWeight>(b.code.instructions.at(id).first).dest, 0);
  }
  InBank(r.a, 0);
  InBank(r.b, 0);
  ASSERT_EQ(Make().TryAllocate(), Status::Ok);
  EXPECT_EQ(allocator->spans().at(r.a).end, 3);
  EXPECT_EQ(allocator->spans().at(r.b).start, 3);
  EXPECT_EQ(At(r.a).offset, 0);
  EXPECT_EQ(At(r.b).offset, 6);
}

TEST_F(SequentialAllocatorTest, FullSolutionBankFallsBackToACompatibleBank) {
  arch = SmallArch(4, 6);
  random = Random(arch);
  const ReadThenWrite r = BuildReadThenWrite(b);
  for (InstrId id : {b.At(1), b.At(2)}) {
    InBank(std::get<instructions::LoadWeight>(b.code.instructions.at(id).first).dest, 0);
  }
  InBank(r.a, 0);
  InBank(r.b, 0);
  const Solution before = solution;
  ASSERT_EQ(Make().TryAllocate(), Status::Ok);
  EXPECT_EQ(At(r.a), (PhysicalBuffer{Memory::DATA_MEM, 0, 6}));
  const Bank bank = BankOf(arch, At(r.b));
  EXPECT_NE(bank, kData0);
  EXPECT_EQ(At(r.b).offset, std::get<1>(bank) * 6);
  EXPECT_EQ(solution.bank_of, before.bank_of);
  // The bank is the first of the shuffled banks other than the full one.
  Random reference(arch);
  std::vector<Bank> banks = {kData0, Bank{Memory::DATA_MEM, 1}, Bank{Memory::DATA_MEM, 2},
                             Bank{Memory::DATA_MEM, 3}};
  reference.Shuffle(banks);
  EXPECT_EQ(bank, banks[0] == kData0 ? banks[1] : banks[0]);
  // dA was released at position 3 and still blocks its bank for buffers incompatible with it.
  EXPECT_TRUE(allocator->IsIncompatible(r.b, kData0));
  EXPECT_FALSE(allocator->IsIncompatible(r.b, Bank{Memory::WEIGHT_MEM, 0}));
  EXPECT_FALSE(allocator->IsIncompatible(r.b, bank));
}

TEST_F(SequentialAllocatorTest, FirstFailureStopsTheStep) {
  arch = SmallArch(2, 10);
  const StartTogether s = BuildStartTogether(b, 4, 3);  // 12 addresses fit in no bank
  for (InstrId id : {b.At(0), b.At(1)}) {
    InBank(std::get<instructions::LoadWeight>(b.code.instructions.at(id).first).dest, 0);
  }
  InBank(s.second, 1);
  SequentialAllocator& alloc = Make();
  EXPECT_EQ(alloc.TryAllocate(), Status::Failed);
  EXPECT_EQ(alloc.pos(), 2);
  EXPECT_FALSE(alloc.physical_buffers().contains(s.first));
  EXPECT_FALSE(alloc.physical_buffers().contains(s.second));
  // Not placed yet, but assigned to bank 1 by the solution.
  EXPECT_TRUE(alloc.IsIncompatible(s.first, Bank{Memory::DATA_MEM, 1}));
  EXPECT_FALSE(alloc.IsIncompatible(s.first, kData0));
  try {
    Make().DoIt();
    FAIL() << "expected a failed allocation";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("sub: Failed to allocate"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("position 2"));
  }
}

// Two small score buffers written into weight memory and held across the start of a large
// one, in the two banks the solution gives them, the third bank holding the parameters every
// writer reads: the walk finds no bank for the large one, and written weights are never
// spilled. The walk after the failure packs the small ones into one bank and leaves the other
// to the large one.
TEST_F(SequentialAllocatorTest, AFailedWalkIsTriedAgainPackingSmallBuffersTogether) {
  struct Case {
    int bank_size;
    const char* refusal;  // empty: allocated
  };
  // 4 + 4 and 9 words: three banks of 12 hold them packed beside the parameters; in banks of 9
  // the two small ones still fit one bank and the large one another. In banks of 7 the small
  // ones share none, and the walk fails as before.
  const Case cases[] = {{12, ""}, {9, ""}, {7, "sub: Failed to allocate at position"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bank_size);
    b = CodeBuilder();
    solution = Solution();
    traits.clear();
    arch = SmallArch();
    arch.weight_mem_banks = 3;
    arch.weight_mem_bank_size = c.bank_size;
    const WBuf params = b.LoadWeight(1);
    InBank(params, 0);
    int unit = 0;
    const auto written = [&](int32_t words) {
      const DBuf q = b.LoadTile(1, 1);
      const WBuf k = b.LoadWeight(1);
      InBank(k, 0);
      instructions::ActRegular act;
      act.dest = b.NewWeight();
      act.input_buf = b.Conv(q, k);
      OnUnit(b.Last(), unit++);
      act.param_buf = params;
      act.height = 1;
      act.width = words;
      return std::get<WBuf>(b.Append(act).dest);
    };
    const WBuf first = written(4);
    const WBuf second = written(4);
    const WBuf large = written(9);
    const WBuf readers = b.LoadWeight(1);
    InBank(readers, 0);
    for (const WBuf& w : {large, first, second})
      b.Store(b.ActResidualNoAcc(w, b.LoadTile(1, 1), readers));
    InBank(first, 1);
    InBank(second, 2);
    ASSERT_EQ(Make().TryAllocate(), Status::Failed);
    std::string error;
    try {
      Make().DoIt();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (*c.refusal != '\0') {
      EXPECT_THAT(error, ::testing::StartsWith(c.refusal));
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(BankOf(arch, At(first)), BankOf(arch, At(second)));
    EXPECT_NE(BankOf(arch, At(first)), BankOf(arch, At(large)));
    EXPECT_NE(BankOf(arch, At(params)), BankOf(arch, At(large)));
  }
}

// A buffer larger than every bank fails the allocation naming the buffer, its size, the bank's
// and its writer; one that would fit an empty bank names only the position.
TEST_F(SequentialAllocatorTest, BufferLargerThanABankIsNamed) {
  struct Case {
    int height;
    const char* text;  // empty: only the position is named
  };
  const Case cases[] = {
      {11, " is larger than a bank of 10 words; written by "},
      {10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    b = CodeBuilder();
    arch = SmallArch(1, 10);
    const DBuf a = b.LoadTile(2, 3);
    const DBuf big = b.LoadTile(c.height, 1);
    b.Store(big);
    b.Store(a);
    std::string error;
    try {
      Make().DoIt();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (*c.text == '\0') {
      EXPECT_EQ(error.find("larger than a bank"), std::string::npos) << error;
      continue;
    }
    std::ostringstream buffer;
    buffer << XBuf(big);
    EXPECT_THAT(error, ::testing::StartsWith("sub: Failed to allocate at position 1 (buffer " +
                                             buffer.str() + " of 11 words"));
    EXPECT_THAT(error, ::testing::HasSubstr(c.text));
    EXPECT_THAT(error, ::testing::HasSubstr("LoadTile"));
  }
}

// With 8 convolution units over 2 act units, act unit 1 owns the region from 2^13 (S = 1000 x
// 8), unit 4's two slots first; unit 5's slots at 10192 and 11192 alternate.
TEST_F(SequentialAllocatorTest, AccumulatorSlotsOfAUnitAlternate) {
  std::vector<ABuf> accs;
  for (int k = 0; k < 3; ++k) {
    accs.push_back(b.Conv(b.LoadTile(), b.LoadWeight()));
    OnUnit(b.Last(), 5);
    b.Store(b.Act(accs.back(), b.LoadWeight()));
  }
  SequentialAllocator& alloc = Make();
  alloc.DoIt();
  EXPECT_EQ(At(accs[0]), (PhysicalBuffer{Memory::ACC_MEM, 10192, 1000}));
  EXPECT_EQ(At(accs[1]), (PhysicalBuffer{Memory::ACC_MEM, 11192, 1000}));
  EXPECT_EQ(At(accs[2]), (PhysicalBuffer{Memory::ACC_MEM, 10192, 1000}));
  EXPECT_EQ(alloc.placed_count(), alloc.spans().size());
}

// The two-positions-per-draw shuffle written out from its definition.
std::vector<Bank> ReferenceShuffle(std::vector<Bank> v, std::mt19937_64& g) {
  const auto draw = [&g](uint64_t r) {
    unsigned __int128 p = static_cast<unsigned __int128>(g()) * r;
    if (static_cast<uint64_t>(p) < r) {
      const uint64_t t = (0 - r) % r;
      while (static_cast<uint64_t>(p) < t) p = static_cast<unsigned __int128>(g()) * r;
    }
    return static_cast<size_t>(p >> 64);
  };
  const size_t n = v.size();
  if (n <= 1) return v;
  size_t i = 1;
  if (n % 2 == 0) {
    std::swap(v[1], v[draw(2)]);
    i = 2;
  }
  for (; i < n; i += 2) {
    const size_t x = draw((i + 1) * (i + 2));
    std::swap(v[i], v[x / (i + 2)]);
    std::swap(v[i + 1], v[x % (i + 2)]);
  }
  return v;
}

TEST_F(SequentialAllocatorTest, BanksRandomlyIsTheReferenceShuffle) {
  for (int banks : {1, 2, 5, 8}) {
    SCOPED_TRACE(banks);
    arch = SmallArch(banks, 10);
    random = Random(arch);
    b = CodeBuilder();
    SequentialAllocator& alloc = Make();
    ASSERT_EQ(alloc.TryAllocate(), Status::Ok);  // builds the banks, draws nothing
    std::vector<Bank> in_order;
    for (int k = 0; k < banks; ++k) in_order.emplace_back(Memory::DATA_MEM, k);
    std::mt19937_64 reference;
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(alloc.BanksRandomly(Memory::DATA_MEM), ReferenceShuffle(in_order, reference));
    }
    EXPECT_EQ(random.engine, reference);
    EXPECT_EQ(alloc.BanksRandomly(Memory::WEIGHT_MEM),
              std::vector<Bank>({{Memory::WEIGHT_MEM, 0}}));
    EXPECT_EQ(random.engine, reference);
    EXPECT_THROW(alloc.BanksRandomly(Memory::ACC_MEM), std::out_of_range);
  }
}

// dA (6) is loaded first and read last; dB (6) does not fit beside it in a bank of 10, so the
// load of dA is moved to just before its reader and the next attempt places both.
TEST_F(SequentialAllocatorTest, SpillMovesALoneLoadBeforeItsReader) {
  arch = SmallArch(1, 10);
  const DBuf a = b.LoadTile(2, 3);
  const InstrId load_a = b.Last();
  const DBuf d = b.LoadTile(2, 3);
  b.Store(d);
  b.Store(a);
  const InstrId store_a = b.Last();
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  EXPECT_EQ(alloc.pos(), 1);
  const std::vector<InstrId> order(alloc.code().program_order.begin(),
                                   alloc.code().program_order.end());
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[2], load_a);
  EXPECT_EQ(order[3], store_a);
  EXPECT_EQ(Instr<instructions::LoadTile>(load_a).dest, a);

  Make().DoIt();
  EXPECT_EQ(At(a).offset, 0);
  EXPECT_EQ(At(d).offset, 0);
}

// The live ranges and placements by buffer describe the attempt last made: the first, which
// stops at dB; the next, on the code the cut rewrote; none after ClearState.
TEST_F(SequentialAllocatorTest, TablesByBufferFollowEveryAttempt) {
  arch = SmallArch(1, 10);
  const DBuf a = b.LoadTile(2, 3);
  const DBuf d = b.LoadTile(2, 3);
  b.Store(d);
  b.Store(a);
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  EXPECT_EQ(alloc.spans().at(a), Span(0, 3));
  EXPECT_EQ(alloc.spans().at(d), Span(1, 2));
  EXPECT_EQ(alloc.physical_buffers().size(), 1u);
  EXPECT_EQ(At(a).offset, 0);

  ASSERT_EQ(alloc.TryAllocate(), Status::Ok);
  EXPECT_EQ(alloc.spans().at(d), Span(0, 1));
  EXPECT_EQ(alloc.spans().at(a), Span(2, 3));
  EXPECT_EQ(alloc.physical_buffers().size(), 2u);
  EXPECT_EQ(At(a).offset, 0);
  EXPECT_EQ(At(d).offset, 0);
  EXPECT_EQ(alloc.placed_count(), 2u);

  alloc.ClearState();
  EXPECT_TRUE(alloc.spans().empty());
  EXPECT_TRUE(alloc.physical_buffers().empty());
}

// A group whose release still leaves no room is skipped: with nothing else to cut, both sweeps
// fail and the code is left as it was.
TEST_F(SequentialAllocatorTest, SpillFailsWhenNoGroupLeavesRoom) {
  arch = SmallArch(1, 10);
  const DBuf a = b.LoadTile(2, 3);
  const DBuf d = b.LoadTile(2, 3);
  b.Store(d);
  b.Store(a);
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  const std::vector<InstrId> before(alloc.code().program_order.begin(),
                                    alloc.code().program_order.end());
  EXPECT_FALSE(alloc.TrySpill(Memory::DATA_MEM, 11));
  EXPECT_EQ(
      std::vector<InstrId>(alloc.code().program_order.begin(), alloc.code().program_order.end()),
      before);
}

// Victims must live strictly across the position: the buffer starting there is no victim.
TEST_F(SequentialAllocatorTest, VictimBoundsAreStrict) {
  arch = SmallArch(1, 10);
  const DBuf a = b.LoadTile(2, 3);
  const DBuf d = b.LoadTile(2, 3);
  b.Store(d);
  b.Store(a);
  SequentialAllocator& alloc = Make();
  ASSERT_EQ(alloc.TryAllocate(), Status::Retry);
  EXPECT_THAT(alloc.LookForVictims(kData0, false), ::testing::ElementsAre(XBuf(a)));
  EXPECT_TRUE(alloc.CanCutBuffer(a, 6, false));
  std::vector<XBuf> victims{a};
  std::vector<std::vector<XBuf>> groups;
  alloc.ConsecutiveSubsets(victims, groups);
  EXPECT_THAT(groups, ::testing::ElementsAre(::testing::ElementsAre(XBuf(a))));
}

// A small architecture with `data_bank` and `weight_bank` addresses in each of two data and two
// weight banks.
Arch PropertyArch(int banks, int data_bank, int weight_bank) {
  Arch arch = test_code::ArchWithUnits(4, 0, 2, 2, 2, 1);
  arch.data_mem_banks = banks;
  arch.data_mem_bank_size = data_bank;
  arch.weight_mem_banks = banks;
  arch.weight_mem_bank_size = weight_bank;
  arch.reduction_chain_length = 2;
  return arch;
}

// Allocates `code` under a round-robin solution; the allocator is returned after DoIt.
struct Allocation {
  Allocation(const Arch& arch, const test_code::Code& code, uint64_t seed)
      : config(test_code::SchedulerConfigOf("{}")), tables(code), random(arch), bars(out) {
    solution = test_code::RoundRobinSolution(code, tables, arch, config, instance_ids, seed);
    for (const auto& entry : tables.traits) {
      if (!IsConv(code, entry.first)) continue;
      solution.non_conv_unit_of[entry.first] =
          solution.super_conv_unit_of.at(entry.second.super_conv);
    }
    alloc = std::make_unique<SequentialAllocator>(arch, config, "prop", random, tables.traits,
                                                  solution, bars, code);
  }

  SchedulerConfig config;
  test_code::SuperConvTables tables;
  IdGen<Instance> instance_ids;
  Solution solution;
  Random random;
  std::ostringstream out;
  ProgressBars bars;
  std::unique_ptr<SequentialAllocator> alloc;
};

// Every reader of the returned code follows a writer of what it reads, every buffer it defines
// has a placement inside its bank, and no two buffers live at one position of it overlap in one
// bank (or one accumulator slot).
void ExpectSoundAllocation(const Arch& arch, const SequentialAllocator& alloc) {
  const test_code::Code& code = alloc.code();
  const auto& placed = alloc.physical_buffers();
  std::set<XBuf> defined;
  for (const test_code::InstrId id : code.program_order) {
    const instructions::InstructionVariant& instr = code.instructions.at(id).first;
    for (const XBuf& buf : instructions::GetSources(instr)) {
      EXPECT_TRUE(defined.contains(buf)) << buf << " read before it is written by " << id;
    }
    for (const XBuf& buf : instructions::GetDestinations(instr)) {
      defined.insert(buf);
      if (std::holds_alternative<SBuf>(buf)) continue;
      EXPECT_TRUE(placed.contains(buf)) << buf;
    }
  }
  for (const auto& entry : placed) {
    const PhysicalBuffer& p = entry.second;
    if (p.mem == Memory::ACC_MEM) continue;
    const int bank_size =
        p.mem == Memory::DATA_MEM ? arch.data_mem_bank_size : arch.weight_mem_bank_size;
    const int bank = std::get<1>(BankOf(arch, p));
    EXPECT_LE(p.offset + p.size, (bank + 1) * bank_size) << entry.first;
  }
  std::vector<std::pair<XBuf, Span>> live(alloc.spans().begin(), alloc.spans().end());
  for (size_t i = 0; i < live.size(); ++i) {
    for (size_t j = i + 1; j < live.size(); ++j) {
      const Span& si = live[i].second;
      const Span& sj = live[j].second;
      if (si.end < sj.start || sj.end < si.start) continue;
      const PhysicalBuffer& pi = placed.at(live[i].first);
      const PhysicalBuffer& pj = placed.at(live[j].first);
      if (pi.mem != pj.mem) continue;
      EXPECT_TRUE(pi.offset + pi.size <= pj.offset || pj.offset + pj.size <= pi.offset)
          << live[i].first << " and " << live[j].first;
    }
  }
}

// Random small codes that fit.
TEST(SequentialAllocatorProperty, PlacementsStayInsideBanksAndNeverOverlap) {
  const Arch arch = PropertyArch(4, 4096, 4096);
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    const test_code::Code code = test_code::RandomCode(seed, 8 + static_cast<int>(seed));
    Allocation run(arch, code, seed);
    run.alloc->DoIt();
    ExpectSoundAllocation(arch, *run.alloc);
    EXPECT_EQ(run.alloc->code().program_order, code.program_order);
  }
}

// Codes of tile loads, convolution chains with their activations, max-pools and merges of two
// activation sub-tiles, every data buffer read; all of it can be moved, duplicated, spilled and
// filled.
test_code::Code SpillableCode(uint64_t seed, int blocks) {
  std::mt19937_64 rng(seed);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  CodeBuilder b;
  std::vector<DBuf> data;
  std::set<XBuf> read;
  const auto any_data = [&]() {
    if (data.empty() || pick(3) == 0) {
      // The width is drawn before the height, each in a statement of its own: two draws in one
      // argument list come in an order each compiler picks for itself.
      const int width = 1 + pick(3);
      const int height = 1 + pick(3);
      data.push_back(b.LoadTile(height, width));
    }
    const DBuf d = data[static_cast<size_t>(pick(static_cast<int>(data.size())))];
    read.insert(d);
    return d;
  };
  const auto conv = [&]() {
    const DBuf in = any_data();
    const WBuf w = b.LoadWeight(1 + pick(4));
    ABuf acc = b.Conv(in, w, {}, 1, 1 + pick(2));
    for (int c = pick(2); c > 0; --c) acc = b.Conv(in, w, acc, 1, 1 + pick(2));
    return acc;
  };
  for (int k = 0; k < blocks; ++k) {
    switch (pick(3)) {
      case 0: {
        const ABuf acc = conv();
        for (int a = 1 + pick(2); a > 0; --a) data.push_back(b.Act(acc, b.LoadWeight(1 + pick(2))));
        break;
      }
      case 1: {
        instructions::RunMaxPool mp;
        mp.dest = b.NewData();
        mp.dbuf = any_data();
        mp.toh = 1 + pick(2);
        mp.tow = 1 + pick(2);
        data.push_back(b.Append(mp).dest);
        break;
      }
      default: {
        // Two sub-tiles of h x w stacked into a 2h x w tile.
        const int h = 1 + pick(2);
        const int w = 1 + pick(3);
        const ABuf acc = conv();
        const WBuf params = b.LoadWeight(1 + pick(2));
        std::vector<DBuf> tiles;
        for (int t = 0; t < 2; ++t) {
          instructions::ActRegular act;
          act.dest = b.NewData();
          act.input_buf = acc;
          act.param_buf = params;
          act.height = h;
          act.width = w;
          act.out_stride = w;
          act.osub_off = t * h * w;
          tiles.push_back(std::get<DBuf>(b.Append(act).dest));
        }
        data.push_back(b.Merge(tiles, 2 * h, w));
        break;
      }
    }
  }
  for (const DBuf& d : data) {
    if (!read.contains(d)) b.Store(d);
  }
  return b.code;
}

// Random small codes that do not fit as they stand: the allocation ends with the bounded error
// or with a sound placement of a rewritten code, and most end with a placement.
TEST(SequentialAllocatorProperty, CodesThatDoNotFitAreRewrittenUntilTheyDo) {
  const Arch arch = PropertyArch(2, 20, 6);
  int rewritten = 0;
  int failed = 0;
  constexpr int kSeeds = 60;
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    const test_code::Code code = SpillableCode(seed, 10 + static_cast<int>(seed % 8));
    Allocation run(arch, code, seed);
    try {
      run.alloc->DoIt();
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("prop: Failed to allocate"));
      ++failed;
      continue;
    }
    ExpectSoundAllocation(arch, *run.alloc);
    if (run.alloc->code().program_order != code.program_order) ++rewritten;
  }
  EXPECT_GE(rewritten, kSeeds / 2);
  EXPECT_LE(failed, kSeeds / 4);
}

// FNV-1a over the printed code in program order and every placement, or over the error text of
// a failed allocation: one number for everything an allocation leaves.
uint64_t AllocationFingerprint(const SequentialAllocator& alloc, const std::string& error) {
  std::ostringstream text;
  if (!error.empty()) {
    text << error;
  } else {
    for (const test_code::InstrId id : alloc.code().program_order) {
      text << id << ' ' << alloc.code().instructions.at(id).first << '\n';
    }
    for (const auto& [buf, p] : alloc.physical_buffers()) {
      text << buf << ' ' << static_cast<int>(p.mem) << ' ' << p.offset << ' ' << p.size << '\n';
    }
  }
  uint64_t h = 1469598103934665603ULL;
  for (const char c : text.str()) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// Allocations that spill, move, duplicate and fill many times, pinned: the spill search must
// try the same groups in the same order however it finds them (codes of 40 blocks and more give
// banks dozens of victims). Codes whose cut loads were renewed at their old places came back to
// the same forms at one position (seeds 11, 12 and 15 stopped so after 93 to 211 attempts); with
// the copies loaded just before their first later reader 12 and 15 fit, and 11 finds nothing to
// cut at its position, naming it.
TEST(SequentialAllocatorProperty, RewritingAllocationsArePinned) {
  struct Case {
    uint64_t seed;
    int blocks;
    int data_bank;
    uint64_t fingerprint;
    const char* error;  // empty when the allocation succeeds
  };
  const Case cases[] = {
      {1, 12, 20, 14660286606729300843u, ""},
      {2, 17, 20, 18215134768325041519u, ""},
      {3, 11, 20, 7728661175553692325u, ""},
      {7, 15, 20, 12470341960824632060u, ""},
      {13, 80, 60, 13954311382292133168u, ""},
      {14, 120, 90, 16369719350788453719u, ""},
      {11, 40, 40, 13241084836910133056u, "prop: Failed to allocate at position 41"},
      {12, 60, 60, 7692441854803190788u, ""},
      {15, 160, 120, 16865431417122368717u, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const Arch arch = PropertyArch(2, c.data_bank, 6);
    const test_code::Code code = SpillableCode(c.seed, c.blocks);
    Allocation run(arch, code, c.seed);
    std::string error;
    try {
      run.alloc->DoIt();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(AllocationFingerprint(*run.alloc, error), c.fingerprint);
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
