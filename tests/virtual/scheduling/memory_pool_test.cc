// First-fit address pools of the allocator and the bank of a placed buffer.
#include "virtual/scheduling/memory_pool.h"
#include "support/check_failure.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/scheduling_code_builder.h"

namespace nyra::compile::schedule {
namespace {

using Ranges = std::vector<MemoryPool::Range>;

// A pool of [start, end] in which only `free` is free.
MemoryPool PoolWithFree(int start, int end, const Ranges& free) {
  MemoryPool pool(Memory::DATA_MEM, start, end);
  // Both ends of a range are inclusive, hence the + 1. Taking the whole pool first leaves nothing
  // free, so the loop below can release exactly the wanted ranges.
  pool.Allocate(end - start + 1);
  for (const auto& [first, last] : free) {
    pool.Deallocate(PhysicalBuffer{Memory::DATA_MEM, first, last - first + 1});
  }
  return pool;
}

// Ten of the addresses 0 to 99 leave 10 to 99, which the request for 90 uses up exactly. A request
// that finds no room returns an empty optional and leaves the pool as it was.
TEST(MemoryPool, HandsOutBlocksFromTheLowEnd) {
  MemoryPool pool(Memory::WEIGHT_MEM, 0, 99);
  EXPECT_EQ(pool.FreeRanges(), (Ranges{{0, 99}}));
  EXPECT_EQ(pool.Allocate(10), (PhysicalBuffer{Memory::WEIGHT_MEM, 0, 10}));
  EXPECT_EQ(pool.Allocate(90), (PhysicalBuffer{Memory::WEIGHT_MEM, 10, 90}));
  EXPECT_TRUE(pool.FreeRanges().empty());
  EXPECT_FALSE(pool.Allocate(1).has_value());
  EXPECT_TRUE(pool.FreeRanges().empty());
}

// A used-up range has to leave the list entirely; a leftover such as {10, 9} would be an empty
// range.
TEST(MemoryPool, ExactFitRemovesTheRange) {
  MemoryPool pool = PoolWithFree(0, 29, {{0, 9}, {20, 29}});
  EXPECT_EQ(pool.Allocate(10)->offset, 0);
  EXPECT_EQ(pool.FreeRanges(), (Ranges{{20, 29}}));
  EXPECT_EQ(pool.Allocate(10)->offset, 20);
  EXPECT_TRUE(pool.FreeRanges().empty());
}

TEST(MemoryPool, FirstFitBeatsABetterFit) {
  MemoryPool pool = PoolWithFree(0, 24, {{0, 9}, {20, 24}});
  // The range {20, 24} would fit five exactly, but the lowest range that is long enough wins and
  // is cut from its low end.
  EXPECT_EQ(pool.Allocate(5), (PhysicalBuffer{Memory::DATA_MEM, 0, 5}));
  EXPECT_EQ(pool.FreeRanges(), (Ranges{{5, 9}, {20, 24}}));
  // Too long for the first range, so the second serves it.
  MemoryPool other = PoolWithFree(0, 29, {{0, 3}, {10, 29}});
  EXPECT_EQ(other.Allocate(5)->offset, 10);
  EXPECT_EQ(other.FreeRanges(), (Ranges{{0, 3}, {15, 29}}));
}

TEST(MemoryPool, EmptyRequestChangesNothing) {
  MemoryPool pool = PoolWithFree(0, 29, {{4, 9}, {20, 29}});
  // A request of size zero gets the start of the first free range, here 4, and takes nothing from
  // it.
  EXPECT_EQ(pool.Allocate(0), (PhysicalBuffer{Memory::DATA_MEM, 4, 0}));
  EXPECT_EQ(pool.FreeRanges(), (Ranges{{4, 9}, {20, 29}}));
}

// All ranges are inclusive and in ascending address order. The block must lie wholly in the
// allocated part of 0 to 29, since releasing free addresses fails a check.
struct ReleaseCase {
  const char* name;
  Ranges before;
  MemoryPool::Range block;
  Ranges after;
};

class MemoryPoolRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(MemoryPoolRelease, MergesWithTouchingNeighbours) {
  const ReleaseCase& c = GetParam();
  MemoryPool pool = PoolWithFree(0, 29, c.before);
  pool.Deallocate(
      PhysicalBuffer{Memory::DATA_MEM, c.block.first, c.block.second - c.block.first + 1});
  EXPECT_EQ(pool.FreeRanges(), c.after);
}

// Ranges merge only when their addresses are adjacent. In "Below", 15 to 19 joins 20 to 29, while
// 10 to 14 stays allocated; in "Between", 12 to 15 touches neither neighbour and stays a range of
// its own.
INSTANTIATE_TEST_SUITE_P(
    , MemoryPoolRelease,
    ::testing::Values(ReleaseCase{"BothSides", {{0, 9}, {20, 29}}, {10, 19}, {{0, 29}}},
                      ReleaseCase{
                          "Between", {{0, 9}, {20, 29}}, {12, 15}, {{0, 9}, {12, 15}, {20, 29}}},
                      ReleaseCase{"Below", {{0, 9}, {20, 29}}, {15, 19}, {{0, 9}, {15, 29}}},
                      ReleaseCase{"Above", {{0, 9}, {20, 29}}, {10, 12}, {{0, 12}, {20, 29}}},
                      ReleaseCase{"IntoEmpty", {}, {29, 29}, {{29, 29}}},
                      ReleaseCase{"First", {{20, 29}}, {0, 4}, {{0, 4}, {20, 29}}}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

TEST(MemoryPoolDeathTest, BlockOutsideThePoolIsAnInvariantFailure) {
  MemoryPool pool(Memory::DATA_MEM, 100, 199);
  // With everything allocated, the releases below can fail only for their position, not for being
  // free already.
  pool.Allocate(100);
  const char* condition =
      "pbuf.offset >= start_ && pbuf.offset <= end_ && end >= start_ && end <= end_";
  EXPECT_CHECK_FAILURE(pool.Deallocate(PhysicalBuffer{Memory::DATA_MEM, 99, 5}), condition);
  // The block starts inside the pool, but its last address is 195 + 6 - 1 = 200, one past the end.
  EXPECT_CHECK_FAILURE(pool.Deallocate(PhysicalBuffer{Memory::DATA_MEM, 195, 6}), condition);
}

TEST(MemoryPoolDeathTest, ReleasingAFreeBlockAgainIsAnInvariantFailure) {
  MemoryPool pool(Memory::DATA_MEM, 0, 99);
  const PhysicalBuffer a = *pool.Allocate(10);
  // This block keeps 10 to 19 in use, so that after the release of 0 to 9 there is free space on
  // both sides of it.
  pool.Allocate(10);
  pool.Deallocate(a);
  EXPECT_CHECK_FAILURE(pool.Deallocate(a), "released twice");
  // Partly free is caught too, from either side.
  EXPECT_CHECK_FAILURE(pool.Deallocate(PhysicalBuffer{Memory::DATA_MEM, 5, 10}), "released twice");
  // Addresses 15 to 19 are in use but 20 to 24 are free; the call before overlaps the free range 0
  // to 9 in the same way.
  EXPECT_CHECK_FAILURE(pool.Deallocate(PhysicalBuffer{Memory::DATA_MEM, 15, 10}), "released twice");
}

TEST(BankOf, ByMemoryAndFirstAddress) {
  Arch arch = test_code::ArchWithUnits(4, 2, 2);
  arch.data_mem_bank_size = 4096;
  arch.weight_mem_bank_size = 1000;
  using Bank = std::tuple<Memory, int>;
  EXPECT_EQ(BankOf(arch, {Memory::DATA_MEM, 4096, 10}), Bank(Memory::DATA_MEM, 1));
  // Only the first address counts: this buffer runs on past 4096, yet belongs to bank 0.
  EXPECT_EQ(BankOf(arch, {Memory::DATA_MEM, 4095, 10}), Bank(Memory::DATA_MEM, 0));
  EXPECT_EQ(BankOf(arch, {Memory::WEIGHT_MEM, 2500, 10}), Bank(Memory::WEIGHT_MEM, 2));
  EXPECT_EQ(BankOf(arch, {Memory::DDR_MEM, 123456, 10}), Bank(Memory::DDR_MEM, 0));
  for (Memory m : {Memory::ACC_MEM, Memory::CODE_MEM, static_cast<Memory>(9)}) {
    try {
      BankOf(arch, {m, 0, 1});
      // Reached only if nothing was thrown; it ends the test at once.
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unknown Memory value provided.");
    }
  }
}

}  // namespace
}  // namespace nyra::compile::schedule
