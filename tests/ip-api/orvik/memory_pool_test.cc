// The card-memory pool: first fit from the low end, exact consumption, merging returns and its
// two failures.
#include "ip-api/memory_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nyra::axo {
namespace {

using Range = MemoryPool::AddrRange;
constexpr DdrIndex kDdr0{0};
constexpr DdrIndex kDdr1{1};

std::vector<Range> FreeList(const MemoryPool& pool, DdrIndex index) {
  return pool.FreeLists().at(index);
}

TEST(MemoryPool, CarvesFromTheLowEndAndMergesReturns) {
  MemoryPool pool({{kDdr0, 0x1000, 0x1000}});
  using Block = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(pool.Allocate(kDdr0, 0x40), (Block{0x1000, 0x40}));
  EXPECT_EQ(pool.Allocate(kDdr0, 0x40), (Block{0x1040, 0x40}));
  EXPECT_EQ(FreeList(pool, kDdr0), (std::vector<Range>{{0x1080, 0x1FFF}}));

  pool.Deallocate(kDdr0, 0x1000, 0x40);
  EXPECT_EQ(FreeList(pool, kDdr0), (std::vector<Range>{{0x1000, 0x103F}, {0x1080, 0x1FFF}}));
  pool.Deallocate(kDdr0, 0x1040, 0x40);
  EXPECT_EQ(FreeList(pool, kDdr0), (std::vector<Range>{{0x1000, 0x1FFF}}));
}

TEST(MemoryPool, TakesTheFirstRangeThatFits) {
  MemoryPool pool({{kDdr0, 0x1000, 0x100}, {kDdr0, 0x2000, 0x1000}});
  EXPECT_EQ(pool.Allocate(kDdr0, 0x200).first, 0x2000u);
  EXPECT_EQ(FreeList(pool, kDdr0), (std::vector<Range>{{0x1000, 0x10FF}, {0x2200, 0x2FFF}}));
}

TEST(MemoryPool, ExactFitRemovesTheRange) {
  MemoryPool pool({{kDdr0, 0x1000, 0x100}});
  EXPECT_EQ(pool.Allocate(kDdr0, 0x100).first, 0x1000u);
  EXPECT_TRUE(FreeList(pool, kDdr0).empty());
  try {
    pool.Allocate(kDdr0, 1);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Not enought area on DDR to allocate");
  }
}

TEST(MemoryPool, UnknownIndexIsAnInvalidArgument) {
  MemoryPool pool({{kDdr0, 0x1000, 0x100}, {kDdr1, 0x1000, 0x100}});
  try {
    pool.Allocate(DdrIndex{5}, 1);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Input ddr index is not correct");
  }
}

TEST(MemoryPool, AdjacentAreasStayTwoRanges) {
  MemoryPool pool({{kDdr1, 0x0, 0x100}});
  pool.AddArea({kDdr1, 0x100, 0x100});
  EXPECT_EQ(FreeList(pool, kDdr1), (std::vector<Range>{{0x0, 0xFF}, {0x100, 0x1FF}}));
  EXPECT_THROW(pool.Allocate(kDdr1, 0x180), std::runtime_error);
  EXPECT_EQ(FreeList(pool, kDdr1), (std::vector<Range>{{0x0, 0xFF}, {0x100, 0x1FF}}))
      << "a failed request changes nothing";
}

TEST(MemoryPool, ReturnTouchingNothingIsInsertedInOrder) {
  MemoryPool pool({{kDdr0, 0x1000, 0x100}, {kDdr0, 0x3000, 0x100}});
  pool.Deallocate(kDdr0, 0x2000, 0x80);
  EXPECT_EQ(FreeList(pool, kDdr0),
            (std::vector<Range>{{0x1000, 0x10FF}, {0x2000, 0x207F}, {0x3000, 0x30FF}}));
  pool.Deallocate(kDdr0, 0x100, 0x10);
  EXPECT_EQ(FreeList(pool, kDdr0).front(), (Range{0x100, 0x10F}));
}

TEST(MemoryPool, SizeZeroChangesNothing) {
  MemoryPool pool({{kDdr0, 0x1000, 0x100}});
  EXPECT_EQ(pool.Allocate(kDdr0, 0).first, 0x1000u);
  pool.Deallocate(kDdr0, 0x5000, 0);
  EXPECT_EQ(FreeList(pool, kDdr0), (std::vector<Range>{{0x1000, 0x10FF}}));
}

}  // namespace
}  // namespace nyra::axo
