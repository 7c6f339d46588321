// The random source against the standard library's distributions on the same engine: the
// draws of a compile must be exactly these.
#include "virtual/scheduling/random.h"
#include "support/check_failure.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/scheduling_code_builder.h"

namespace nyra::compile::schedule {
namespace {

using test_code::ArchWithUnits;

// Hands out a fixed list of outputs, to reach the rarely taken redraw of the uniform draw.
struct ScriptedEngine {
  using result_type = uint64_t;
  // The full 64-bit range, as std::mt19937_64 has, so a distribution treats both engines alike.
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }
  // at() throws past the end of the list, so a distribution that draws too often fails the test
  // instead of reading beyond it.
  result_type operator()() { return outputs.at(next++); }

  std::vector<uint64_t> outputs;
  // Doubles as the count of outputs consumed, which the redraw test checks.
  size_t next = 0;
};

TEST(Random, TwoSourcesDrawTheSameSequence) {
  const Arch arch = ArchWithUnits(4, 2, 2);
  Random a(arch);
  Random b(arch);
  std::vector<int> items(9);
  std::iota(items.begin(), items.end(), 0);
  std::vector<int> other = items;
  // Mixes the kinds of draw on one engine. If one kind consumed a different number of outputs in
  // the two sources, the later draws would drift apart, and the engine comparison at the end would
  // show it.
  for (int n = 0; n < 50; ++n) {
    ASSERT_EQ(a.NextInt(n + 1), b.NextInt(n + 1));
    ASSERT_EQ(a.NextGeometric(n), b.NextGeometric(n));
    ASSERT_EQ(a.unit_distributions.at(Module::ACTIVATION)(a.engine),
              b.unit_distributions.at(Module::ACTIVATION)(b.engine));
    a.Shuffle(items);
    b.Shuffle(other);
    ASSERT_EQ(items, other);
  }
  EXPECT_EQ(a.engine, b.engine);
}

TEST(Random, StartsFromTheDefaultSeed) {
  Random r(ArchWithUnits(4, 2, 2));
  // 5489 is the standard's default seed for this engine, which is why the other tests can use a
  // default-constructed engine as reference.
  EXPECT_EQ(r.engine, std::mt19937_64(5489));
}

TEST(Random, NextIntMatchesTheStandardUniformDistribution) {
  Random r(ArchWithUnits(4, 2, 2));
  std::mt19937_64 reference;
  for (int n : {1, 2, 3, 7, 10, 64, 1000, 65537, 1 << 30, std::numeric_limits<int>::max()}) {
    std::uniform_int_distribution<int> d(0, n - 1);
    for (int k = 0; k < 200; ++k) ASSERT_EQ(r.NextInt(n), d(reference)) << "n = " << n;
  }
  // Equal values alone could hide an extra draw at the end. Equal engines show that both sides
  // consumed the same number of outputs.
  EXPECT_EQ(r.engine, reference);
}

// Zero is the one possible answer for n = 1, yet an output is still used up. Returning early
// without drawing would shift the draws that follow.
TEST(Random, NextIntOfOneConsumesOneOutput) {
  Random r(ArchWithUnits(4, 2, 2));
  std::mt19937_64 reference;
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(r.NextInt(1), 0);
    reference.discard(1);
    EXPECT_EQ(r.engine, reference);
  }
}

// With n = 0 there is no range to stay in: the low 32 bits of the output are read as an int, so
// the result can be negative.
TEST(Random, NextIntOfZeroIsTheLowHalfOfOneOutput) {
  Random r(ArchWithUnits(4, 2, 2));
  std::mt19937_64 reference;
  for (int k = 0; k < 20; ++k) {
    ASSERT_EQ(r.NextInt(0), static_cast<int>(static_cast<uint32_t>(reference())));
  }
  EXPECT_EQ(r.engine, reference);
}

TEST(RandomDeathTest, NegativeNextIntIsAnInvariantFailure) {
  Random r(ArchWithUnits(4, 2, 2));
  EXPECT_CHECK_FAILURE(r.NextInt(-1), "n >= 0");
}

TEST(UniformIntDistribution, RedrawsBelowTheThresholdAsTheStandardOneDoes) {
  // For a range of 3 the threshold is 2^64 mod 3 = 1: an output of 0 is redrawn.
  ScriptedEngine ours{{0, 5, UINT64_MAX}};
  // Copied before the first draw, so both engines replay the list from its start and count
  // separately.
  ScriptedEngine reference = ours;
  std::uniform_int_distribution<uint64_t> d(0, 2);
  EXPECT_EQ(UniformIntDistribution(0, 2)(ours), static_cast<int>(d(reference)));
  // Two outputs for one result: the 0 was rejected and the 5 accepted. The second call then takes
  // the largest output without a redraw, which makes three.
  EXPECT_EQ(ours.next, 2u);
  EXPECT_EQ(reference.next, 2u);
  EXPECT_EQ(UniformIntDistribution(0, 2)(ours), static_cast<int>(d(reference)));
  EXPECT_EQ(ours.next, 3u);
}

TEST(UniformIntDistribution, OffsetRangesMatchTheStandardOne) {
  std::mt19937_64 ours;
  std::mt19937_64 reference;
  // The third range covers every int, so its 2^32 values do not fit a 32-bit count. Its lower
  // bound is written as a subtraction because 2147483648 is not an int literal.
  for (auto [a, b] : {std::pair{-5, 5}, std::pair{3, 3}, std::pair{-2147483647 - 1, 2147483647},
                      std::pair{100, 1000}}) {
    std::uniform_int_distribution<int> d(a, b);
    for (int k = 0; k < 100; ++k) ASSERT_EQ(UniformIntDistribution(a, b)(ours), d(reference));
  }
}

TEST(Random, NextGeometricMatchesTheStandardGeometricDistribution) {
  Random r(ArchWithUnits(4, 2, 2));
  std::mt19937_64 reference;
  // Starts at 6 because p = 5 / n reaches 1 at n = 5. Shorter lists are covered by the next test.
  for (int n : {6, 7, 10, 23, 100, 1000, 100000}) {
    // Dividing in two steps can round differently from 5.0 / n, and a slightly different p could
    // change a draw.
    std::geometric_distribution<unsigned> d(1 / (n / 5.0));
    for (int k = 0; k < 300; ++k) ASSERT_EQ(r.NextGeometric(n), d(reference)) << "n = " << n;
  }
  EXPECT_EQ(r.engine, reference);
  // The cache is keyed by the list length: for n = 10, p = 1 / (10 / 5.0) = 0.5.
  EXPECT_EQ(r.geometric_cache.at(10).p(), 0.5);
}

// For n up to 5 the formula would give p of 1 or more, or divide by zero. The result is then 0 and
// nothing is cached, but one output is still consumed to keep the sequence in step.
TEST(Random, NextGeometricOfShortListsIsZeroAfterOneOutput) {
  Random r(ArchWithUnits(4, 2, 2));
  std::mt19937_64 reference;
  for (int n : {0, 1, 3, 5}) {
    EXPECT_EQ(r.NextGeometric(n), 0u);
    reference.discard(1);
    EXPECT_EQ(r.engine, reference);
  }
  EXPECT_TRUE(r.geometric_cache.empty());
}

TEST(Shuffle, MatchesTheStandardShuffle) {
  std::mt19937_64 ours;
  std::mt19937_64 reference;
  for (int round = 0; round < 3; ++round) {
    // Takes in the empty list and both odd and even lengths. libstdc++ gets two swap positions
    // from one output on short ranges, so an even length leaves one position to be drawn singly.
    for (int n = 0; n <= 41; ++n) {
      std::vector<int> a(n);
      std::iota(a.begin(), a.end(), 0);
      std::vector<int> b = a;
      Shuffle(a.begin(), a.end(), ours);
      std::shuffle(b.begin(), b.end(), reference);
      ASSERT_EQ(a, b) << "n = " << n;
      ASSERT_EQ(ours, reference) << "n = " << n;
    }
  }
}

TEST(Shuffle, OneElementDrawsNothingTwoDrawOnce) {
  std::mt19937_64 engine;
  std::vector<int> one{7};
  Shuffle(one.begin(), one.end(), engine);
  EXPECT_EQ(engine, std::mt19937_64());
  std::vector<int> two{1, 2};
  Shuffle(two.begin(), two.end(), engine);
  std::mt19937_64 reference;
  reference.discard(1);
  EXPECT_EQ(engine, reference);
}

TEST(Random, TablesFollowTheArchitecture) {
  Arch arch = ArchWithUnits(6, 4, 2, 3, 5, 1);
  arch.data_mem_banks = 8;
  arch.weight_mem_banks = 4;
  const Random r(arch);
  EXPECT_EQ(r.arch, &arch);
  // Units divided by act units: 6 / 2 = 3 convolutions and 4 / 2 = 2 depthwise ones.
  EXPECT_EQ(r.count_per_act.at(Module::CONVOLUTION), 3);
  EXPECT_EQ(r.count_per_act.at(Module::DW_CONVOLUTION), 2);
  const auto range = [](const UniformIntDistribution& d) { return std::pair{d.a(), d.b()}; };
  EXPECT_EQ(range(r.bank_distributions.at(Memory::ACC_MEM)),
            std::pair(0, arch.acc_mem_banks_per_conv - 1));
  EXPECT_EQ(range(r.bank_distributions.at(Memory::DATA_MEM)), std::pair(0, 7));
  EXPECT_EQ(range(r.bank_distributions.at(Memory::WEIGHT_MEM)), std::pair(0, 3));
  EXPECT_EQ(r.bank_distributions.size(), 3u);
  EXPECT_EQ(range(r.unit_distributions.at(Module::ACTIVATION)), std::pair(0, 1));
  EXPECT_EQ(range(r.unit_distributions.at(Module::LOAD_TILE)), std::pair(0, 2));
  EXPECT_EQ(range(r.unit_distributions.at(Module::STORE_TILE)), std::pair(0, 4));
  EXPECT_EQ(range(r.unit_distributions.at(Module::LOAD_WEIGHT)), std::pair(0, 0));
  // Unlike the load and store ranges, the two convolution ranges span the units of a single act: 0
  // to 2 here, although there are six convolution units.
  EXPECT_EQ(range(r.unit_distributions.at(Module::CONVOLUTION)), std::pair(0, 2));
  EXPECT_EQ(range(r.unit_distributions.at(Module::DW_CONVOLUTION)), std::pair(0, 1));
  EXPECT_EQ(r.unit_distributions.size(), 6u);
}

// With no act units the division has no divisor, so the counts must come out as 0 instead.
TEST(Random, NoActUnitsGivesZeroPerActCounts) {
  const Random r(ArchWithUnits(4, 2, 0));
  EXPECT_EQ(r.count_per_act.at(Module::CONVOLUTION), 0);
  EXPECT_EQ(r.count_per_act.at(Module::DW_CONVOLUTION), 0);
}

}  // namespace
}  // namespace nyra::compile::schedule
