// The vector forms of the generic activation store against its scalar steps, byte for byte, on
// every instruction set the processor runs: requantisers of equal scales, of ratios below and
// above one, of negative ratios and of ratios whose right shift reaches 63, zero points beyond
// 16 bits, each gate, leaky tails, the residual before and after the tail, and planes of one
// element up to many vectors with a remainder.
#include "interpreter/activation_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpu_isa.h"

namespace nyra::execute::interpreter {
namespace {

using quantized_ops::HwRequantizer;

constexpr int kStoreDepth = 27;  // the activation unit's multiplier depth

struct StoreCase {
  std::string name;
  std::int64_t count;
  double into_ratio;  // input scale / output scale of the first requantisation; 1 is equal
  std::int64_t into_zp;
  bool residual;
  bool residual_signed;
  double residual_ratio;
  std::int64_t residual_zp;
  bool before;
  GenericTail::Gate gate;
  std::int64_t upper;  // the clip's bound, or three for the hard swish (six = 2 * three)
  bool leaky;
  double out_ratio;
  std::int64_t out_zp;
  bool output_signed;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

HwRequantizer Ratio(double ratio) { return HwRequantizer(1.0, ratio, kStoreDepth); }

// Accumulators over the whole int32 range, with its extremes and the values next to rounding
// halves of the usual ratios.
std::vector<std::int32_t> Accumulators(std::int64_t count, std::mt19937_64& rng) {
  std::vector<std::int32_t> values(static_cast<std::size_t>(count));
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
  std::uniform_int_distribution<std::int32_t> small(-40000, 40000);
  for (std::int32_t& v : values) {
    const int k = kind(rng);
    if (k == 0) {
      v = std::numeric_limits<std::int32_t>::max();
    } else if (k == 1) {
      v = std::numeric_limits<std::int32_t>::min();
    } else if (k < 5) {
      v = any(rng);
    } else {
      v = small(rng);
    }
  }
  return values;
}

class ActivationStoreTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(ActivationStoreTest, EveryFormStoresTheReferenceBytes) {
  const StoreCase& c = GetParam();
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.count) * 131 + c.name.size());
  const std::vector<std::int32_t> input = Accumulators(c.count, rng);
  std::vector<std::uint8_t> residual(static_cast<std::size_t>(c.count));
  for (std::uint8_t& b : residual) b = static_cast<std::uint8_t>(rng());

  for (const std::int32_t bias : {0, 1234567, std::numeric_limits<std::int32_t>::max()}) {
    ActStorePlane p;
    p.input = input.data();
    p.bias = bias;
    p.into = Ratio(c.into_ratio);
    p.into_zero_point = c.into_zp;
    if (c.residual) {
      p.residual = residual.data();
      p.residual_signed = c.residual_signed;
      p.residual_rq = Ratio(c.residual_ratio);
      p.residual_zero_point = c.residual_zp;
      p.before = c.before;
    }
    p.tail.gate = c.gate;
    p.tail.upper = c.upper;
    p.tail.three = c.upper;
    p.tail.six = 2 * c.upper;
    p.tail.leaky = c.leaky;
    p.tail.negative = Ratio(c.out_ratio * 0.1);
    p.tail.positive = Ratio(c.out_ratio);
    p.tail.out_zp = c.out_zp;
    p.output_signed = c.output_signed;
    p.count = c.count;

    std::vector<std::uint8_t> expected(static_cast<std::size_t>(c.count), 0xA5);
    p.output = expected.data();
    StoreActPlaneReference(p);
    for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
      // The guard byte past the plane must stay.
      std::vector<std::uint8_t> got(static_cast<std::size_t>(c.count) + 1, 0x5A);
      p.output = got.data();
      ASSERT_TRUE(StoreActPlaneFast(p, isa)) << cpu::IsaName(isa);
      EXPECT_EQ(got.back(), 0x5A) << cpu::IsaName(isa);
      got.pop_back();
      ASSERT_EQ(got, expected) << cpu::IsaName(isa) << ", bias " << bias;
    }
  }
}

using Gate = GenericTail::Gate;
constexpr std::int64_t kWideZp = std::int64_t{1} << 20;
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Planes, ActivationStoreTest,
    ::testing::Values(
        // name, count, into ratio / zp, residual, signed, ratio, zp, before, gate, bound, leaky,
        // out ratio, out zp, signed output
        StoreCase{"RegularClip", 12544 + 3, 0.0013, 0, false, false, 1, 0, false, Gate::kClip, 200,
                  false, 0.7, -128, true},
        StoreCase{"RegularNoGateUnsigned", 1030, 0.00021, 0, false, false, 1, 0, false, Gate::kNone,
                  0, false, 1.0, 17, false},
        StoreCase{"RegularHardSwishLeaky", 3137, 0.004, 0, false, false, 1, 0, false,
                  Gate::kHardSwish, 60, true, 0.013, -3, true},
        StoreCase{"RegularRatioAboveOne", 49, 37.5, 0, false, false, 1, 0, false, Gate::kNone, 0,
                  false, 3.1, 9, true},
        StoreCase{"RegularRightShiftCapped", 7, 1e-12, 0, false, false, 1, 0, false, Gate::kClip,
                  -5, true, 1e-15, 100, false},
        StoreCase{"RegularOnePixel", 1, 0.03, 0, false, false, 1, 0, false, Gate::kClip, 255, false,
                  0.5, 0, false},
        StoreCase{"ResidualAfterSigned", 12544 + 3, 0.0011, -300, true, true, 0.8, 5, false,
                  Gate::kClip, 255, false, 0.6, -20, true},
        StoreCase{"ResidualBeforeUnsigned", 3136, 0.0017, 0, true, false, 1.0, 128, true,
                  Gate::kHardSwish, 30, true, 0.02, 100, false},
        StoreCase{"ResidualWideZeroPoints", 1030, 0.002, kWideZp, true, false, 1.3, -kWideZp, true,
                  Gate::kNone, 0, false, 1.0, kWideZp, false},
        StoreCase{"ResidualInt32ZeroPoints", 1031, 1.0, kInt32Min, true, true, 0.9, kInt32Max,
                  false, Gate::kClip, 100, true, 0.4, kInt32Min, true},
        // Negative ratios: significands below zero.
        StoreCase{"RegularNegativeRatios", 1030, -0.0019, 0, false, false, 1, 0, false,
                  Gate::kHardSwish, 40, true, -0.05, 7, true},
        StoreCase{"ResidualNegativeRatio", 999, 0.0015, 12, true, true, -0.7, -3, false,
                  Gate::kNone, 0, false, 0.9, 0, false},
        StoreCase{"ResidualEqualScales", 57, 1.0, 3, true, true, 1.0, -7, true, Gate::kNone, 0,
                  false, 1.0, 2, true}),
    [](const auto& info) { return info.param.name; });

// Every accumulator around the points where the first requantisation starts to saturate and
// where its rounding changes, for ratios, zero points and tails of the 32-bit lanes and of the
// limits where they hand over to the 64-bit ones: each form stores the reference bytes.
struct SweepCase {
  std::string name;
  double into_ratio;
  std::int64_t into_zp;
  double out_ratio;
  std::int64_t out_zp;
  Gate gate;
  std::int64_t upper;
  bool leaky;
  bool residual_before;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class ActivationStoreSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(ActivationStoreSweep, EveryFormStoresTheReferenceBytesAtEachEdge) {
  const SweepCase& c = GetParam();
  std::vector<std::int32_t> input;
  const double reach = 300.0 / std::abs(c.into_ratio);
  for (const double centre : {0.0, reach * 256 / 300, -reach * 256 / 300, reach, -reach}) {
    const double from = std::clamp(centre - 2500.0, double{kInt32Min}, double{kInt32Max} - 5000.0);
    for (std::int64_t v = static_cast<std::int64_t>(from);
         v < static_cast<std::int64_t>(from) + 5000; ++v) {
      input.push_back(static_cast<std::int32_t>(v));
    }
  }
  for (const std::int64_t v : {kInt32Min, kInt32Min + 1, kInt32Max - 1, kInt32Max}) {
    input.push_back(static_cast<std::int32_t>(v));
  }
  std::vector<std::uint8_t> residual(input.size());
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = static_cast<std::uint8_t>(i * 7);
  ActStorePlane p;
  p.input = input.data();
  p.into = Ratio(c.into_ratio);
  p.into_zero_point = c.into_zp;
  p.residual = residual.data();
  p.residual_signed = true;
  p.residual_rq = Ratio(0.75);
  p.residual_zero_point = -3;
  p.before = c.residual_before;
  p.tail.gate = c.gate;
  p.tail.upper = c.upper;
  p.tail.three = c.upper;
  p.tail.six = 2 * c.upper;
  p.tail.leaky = c.leaky;
  p.tail.negative = Ratio(c.out_ratio * 0.1);
  p.tail.positive = Ratio(c.out_ratio);
  p.tail.out_zp = c.out_zp;
  p.output_signed = true;
  p.count = static_cast<std::int64_t>(input.size());
  for (const bool with_residual : {false, true}) {
    if (!with_residual) p.residual = nullptr;
    if (with_residual) p.residual = residual.data();
    std::vector<std::uint8_t> expected(input.size());
    p.output = expected.data();
    StoreActPlaneReference(p);
    for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
      std::vector<std::uint8_t> got(input.size(), 0x5A);
      p.output = got.data();
      ASSERT_TRUE(StoreActPlaneFast(p, isa)) << cpu::IsaName(isa);
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], expected[i])
            << cpu::IsaName(isa) << ", accumulator " << input[i] << ", residual " << with_residual;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ActivationStoreSweep,
    ::testing::Values(
        // name, into ratio / zp, out ratio / zp, gate, bound, leaky, residual before the tail
        SweepCase{"Typical", 0.0013, 0, 0.7, -128, Gate::kClip, 200, false, false},
        SweepCase{"NegativeRatio", -0.0021, 0, 0.9, 5, Gate::kNone, 0, false, true},
        SweepCase{"ZeroPointsShiftTheEdges", 0.004, 70000, 1.3, 200, Gate::kNone, 0, true, false},
        SweepCase{"HardSwish", 0.01, 0, 0.013, -3, Gate::kHardSwish, 60, true, true},
        SweepCase{"RatioOne", 1.0, -100, 1.0, 0, Gate::kClip, 127, false, false},
        // A left shift whose products leave 64 bits for the extreme accumulators: the wide
        // lanes.
        SweepCase{"RatioAboveOne", 37.5, 0, 3.1, 9, Gate::kNone, 0, false, false},
        SweepCase{"TinyRatio", 3e-9, 0, 0.5, 0, Gate::kClip, 255, false, true},
        // Zero points whose sums leave 32 bits.
        SweepCase{"WideZeroPoints", 0.002, kWideZp, 1.0, kWideZp, Gate::kNone, 0, false, true},
        SweepCase{"Int32ZeroPoints", 1.0, kInt32Min, 0.4, kInt32Min, Gate::kClip, 100, true,
                  false}),
    [](const auto& info) { return info.param.name; });

// A requantiser it does not prepare (a multiplier depth beyond 32 bits) stays with the scalar
// steps: the vector forms refuse it and write nothing. A ratio whose exponent leaves the signed
// byte has no requantiser at all: it is refused when one is built.
TEST(ActivationStore, UnpreparedRatiosAreLeftToTheReference) {
  EXPECT_THROW(Ratio(1e-60), std::runtime_error);
  EXPECT_THROW(Ratio(1e60), std::runtime_error);
  const HwRequantizer unprepared(1.0, 0.01, 40);
  const std::vector<std::int32_t> input(40, 1000);
  std::vector<std::uint8_t> out(input.size(), 0x77);
  ActStorePlane p;
  p.input = input.data();
  p.output = out.data();
  p.count = static_cast<std::int64_t>(input.size());
  p.into = unprepared;
  p.tail.positive = Ratio(1.0);
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    EXPECT_FALSE(StoreActPlaneFast(p, isa)) << cpu::IsaName(isa);
  }
  EXPECT_EQ(out, std::vector<std::uint8_t>(input.size(), 0x77));
  p.into = Ratio(0.01);
  p.tail.leaky = true;
  p.tail.negative = unprepared;
  EXPECT_FALSE(StoreActPlaneFast(p));
  EXPECT_EQ(out, std::vector<std::uint8_t>(input.size(), 0x77));
}

}  // namespace
}  // namespace nyra::execute::interpreter
