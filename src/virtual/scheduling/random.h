// The deterministic random source of scheduling and allocation. Every draw is made here, from a
// 64-bit Mersenne Twister with the fixed default seed, by methods whose exact consumption of
// engine outputs is part of the compile's result: equal inputs give equal schedules.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/arch.h"
#include "virtual/memory.h"
#include "virtual/units.h"

namespace nyra::compile::schedule {

using Engine = std::mt19937_64;

namespace random_detail {

// Uniform in [0, range) for range >= 1, by Lemire's nearly divisionless method: the high half
// of output x range as a 128-bit product, redrawn while its low half is below 2^64 mod range.
// G is the engine or any generator of full 64-bit outputs.
template <typename G>
uint64_t Below(G& engine, uint64_t range) {
  static_assert(G::min() == 0 && G::max() == UINT64_MAX, "needs full 64-bit outputs");
  unsigned __int128 product = static_cast<unsigned __int128>(engine()) * range;
  uint64_t low = static_cast<uint64_t>(product);
  if (low < range) {
    const uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(engine()) * range;
      low = static_cast<uint64_t>(product);
    }
  }
  return static_cast<uint64_t>(product >> 64);
}

}  // namespace random_detail

// Uniform integers in [a, b]. The range is taken modulo 2^64 after sign extension, so b = a - 1
// spans the whole engine output: one output, its low 32 bits added to a.
class UniformIntDistribution {
 public:
  UniformIntDistribution(int a, int b) : a_(a), b_(b) {}

  int a() const { return a_; }
  int b() const { return b_; }

  template <typename G>
  int operator()(G& engine) const {
    const uint64_t a = static_cast<uint64_t>(static_cast<int64_t>(a_));
    const uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(b_)) - a;
    const uint64_t drawn = range == UINT64_MAX ? engine() : random_detail::Below(engine, range + 1);
    return static_cast<int>(drawn + a);
  }

 private:
  int a_;
  int b_;
};

// Failures before the first success, for 0 < p < 1: floor(log(1 - u) / log(1 - p)) with u one
// engine output scaled to [0, 1), redrawn while the result does not fit an unsigned int.
class GeometricDistribution {
 public:
  explicit GeometricDistribution(double p);

  double p() const { return p_; }
  unsigned operator()(Engine& engine) const;

 private:
  double p_;
  double log_1_p_;
};

// A uniform shuffle that takes one draw for two positions: for an even length the second element
// first swaps with one of the first two, then positions k and k + 1 swap with x / (k + 2) and
// x mod (k + 2) of one draw x in [0, (k + 1)(k + 2)). Lists too long for the product to fit in
// 64 bits take one draw in [0, k] per position k instead.
template <typename RandomIt>
void Shuffle(RandomIt first, RandomIt last, Engine& engine) {
  if (first == last) return;
  const uint64_t n = static_cast<uint64_t>(last - first);
  RandomIt i = first + 1;
  if (UINT64_MAX / n < n) {
    for (; i != last; ++i) {
      std::iter_swap(i, first + random_detail::Below(engine, static_cast<uint64_t>(i - first) + 1));
    }
    return;
  }
  if (n % 2 == 0) {
    std::iter_swap(i, first + random_detail::Below(engine, 2));
    ++i;
  }
  while (i != last) {
    const uint64_t k = static_cast<uint64_t>(i - first);
    const uint64_t x = random_detail::Below(engine, (k + 1) * (k + 2));
    std::iter_swap(i, first + x / (k + 2));
    ++i;
    std::iter_swap(i, first + x % (k + 2));
    ++i;
  }
}

// The random source of one scheduler, partition or allocator. Not for use by two threads at once.
// Other components draw from the tables directly, always with this object's engine.
class Random {
 public:
  explicit Random(const Arch& arch);

  // Uniform in [0, n - 1]; n = 0 gives the low 32 bits of one engine output as a signed int;
  // n < 0 is a fatal check. Always consumes at least one output.
  int NextInt(int n);

  // The geometric pick of the pre-scheduling phase for a list of length n, p = 1 / (n / 5.0).
  // For n <= 5 (p >= 1) it consumes one output and returns 0.
  unsigned NextGeometric(int n);

  // Shuffles the whole vector with this object's engine.
  template <typename T>
  void Shuffle(std::vector<T>& v) {
    schedule::Shuffle(v.begin(), v.end(), engine);
  }

  Engine engine;
  const Arch* arch;
  // Convolution and depthwise units per act unit; both 0 without act units.
  std::unordered_map<Module, int> count_per_act;
  // One distribution per list length or count, made on first use.
  std::unordered_map<int, GeometricDistribution> geometric_cache;
  std::unordered_map<int, UniformIntDistribution> uniform_cache;
  // The bank numbers of the accumulator (per convolution unit), data and weight memories.
  std::map<Memory, UniformIntDistribution> bank_distributions;
  // Unit indices per module; for the convolution modules an index within one act unit's group.
  std::unordered_map<Module, UniformIntDistribution> unit_distributions;
};

}  // namespace nyra::compile::schedule
