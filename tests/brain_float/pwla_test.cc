// Piece-wise linear tables: construction, evaluation, the documented rows of the built-in
// tables, the secant rule recomputed independently, and the shape of the fitted tables.
#include "brain_float/pwla.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <utility>

namespace nyra::brain_float {
namespace {

// The second argument has to match the one in RoundToBf16, so that test inputs and recomputed
// coefficients follow the same rounding.
bf16 V(float value) { return bf16(value, true); }

// Rounds a double through float to bf16, to nearest.
uint16_t RoundToBf16(double value) { return Fp32ToBf16(static_cast<float>(value), true); }

using Rows = std::map<int, std::pair<uint16_t, uint16_t>>;

// Compares raw bit patterns, so a zero of the wrong sign or a different NaN payload fails too.
// Rows not listed are not compared. The size assertions guard the indexing below, but a failed
// ASSERT leaves just this helper and the calling test carries on.
void ExpectRows(const PwLaBase& table, const Rows& rows, const char* name) {
  const auto a = table.GetAParams();
  const auto b = table.GetBParams();
  ASSERT_EQ(a.size(), 64u) << name;
  ASSERT_EQ(b.size(), 64u) << name;
  for (const auto& [i, pair] : rows) {
    EXPECT_EQ(a[i].Raw(), pair.first) << name << " slope of pair " << i;
    EXPECT_EQ(b[i].Raw(), pair.second) << name << " offset of pair " << i;
  }
}

// The factory converts its table to PwLaBase by value, which lets tables of different types share
// one array; the checks see what the base holds.
struct ScaleCase {
  const char* name;
  std::function<PwLaBase()> make;
  uint16_t scale;
  uint16_t zero_point;
};

// Scale is segments per unit of x, and x * scale + zero point is the segment index. SiLU covers
// [-8, 8]: 64 / 16 = 4 (0x4080), and 0 maps to 32 (0x4200). Inv covers [1, 2]: scale 64 and zero
// point -64 (0xC280), so x = 1 lands on index 0. HardTanh has 62 segments between its limits,
// hence 62 / 2 = 31 (0x41F8).
TEST(PwLaBuiltIns, ScaleAndZeroPoint) {
  const ScaleCase cases[] = {
      {"SiLU", [] { return SiLuPwLa(); }, 0x4080, 0x4200},
      {"Sigmoid", [] { return SigmoidPwLa(); }, 0x4080, 0x4200},
      {"HSwish", [] { return HSwishPwLa(); }, 0x4100, 0x4200},
      {"GELU", [] { return GELUPwLa(); }, 0x40CD, 0x4200},
      {"Exp2", [] { return Exp2PwLa(); }, 0x4200, 0x4200},
      {"Sqrt", [] { return SqrtPwLa(); }, 0x4280, 0x0000},
      {"Inv", [] { return InvPwLa(); }, 0x4280, 0xC280},
      {"PReLU", [] { return PReLUPwLa(0.1f); }, 0x4200, 0x4200},
      {"HardTanh", [] { return HardTanhPwLa(-1.0f, 1.0f); }, 0x41F8, 0x4200},
  };
  for (const auto& c : cases) {
    const PwLaBase table = c.make();
    EXPECT_EQ(table.GetScale().Raw(), c.scale) << c.name;
    EXPECT_EQ(table.GetZeroPoint().Raw(), c.zero_point) << c.name;
    EXPECT_EQ(table.GetAParams().size(), 64u) << c.name;
  }
}

TEST(PwLaBuiltIns, FittedTablesReproduceTheDocumentedRows) {
  // Pair 0 is the constant 0 and pair 63 the identity, the limits SiLU approaches far from zero.
  // The two middle slopes, 0.4375 and 0.5625, add up to 1.
  ExpectRows(SiLuPwLa(),
             {{0, {0x0000, 0x0000}},
              {1, {0xBB54, 0xBCE8}},
              {31, {0x3EE0, 0xBB20}},
              {32, {0x3F10, 0xBB20}},
              {62, {0x3F80, 0xBCE7}},
              {63, {0x3F80, 0x0000}}},
             "SiLU");
  ExpectRows(SigmoidPwLa(),
             {{0, {0x0000, 0x0000}},
              {1, {0x39FF, 0x3B8A}},
              {31, {0x3E7F, 0x3F00}},
              {32, {0x3E7F, 0x3F00}},
              {62, {0x39FE, 0x3F7F}},
              {63, {0x0000, 0x3F80}}},
             "Sigmoid");
  ExpectRows(HSwishPwLa(),
             {{0, {0x0000, 0x0000}},
              {1, {0xB4D2, 0xB5CB}},
              {31, {0x3EF5, 0xB9D5}},
              {32, {0x3F05, 0xB9D5}},
              {62, {0x3F80, 0xB5D0}},
              {63, {0x3F80, 0x0000}}},
             "HSwish");
  // GELU keeps fitted lines in its end pairs, so their offsets are small but not zero, unlike the
  // end pairs of the other three tables.
  ExpectRows(GELUPwLa(),
             {{0, {0xB729, 0xB859}},
              {31, {0x3EE0, 0xBAC8}},
              {32, {0x3F10, 0xBAC8}},
              {63, {0x3F80, 0xB865}}},
             "GELU");
}

// One fitted table with its reference function f on [lo, hi]; max_error is an absolute bound on
// the distance between line and function.
struct FittedCase {
  const char* name;
  std::function<PwLaBase()> make;
  double lo, hi;
  std::function<double(double)> f;
  std::vector<int> limit_pairs;  // replaced by the function's exact limits, not part of the fit
  double max_error;
};

// The fits are continuous splines: neighbouring lines meet at every inner knot (up to bf16
// rounding of slope and offset), and the lines stay close to the function.
TEST(PwLaBuiltIns, FittedTablesAreContinuousAndClose) {
  const FittedCase cases[] = {
      {"SiLU",
       [] { return SiLuPwLa(); },
       -8,
       8,
       [](double x) { return x / (1 + std::exp(-x)); },
       {0, 63},
       0.03},
      {"Sigmoid",
       [] { return SigmoidPwLa(); },
       -8,
       8,
       [](double x) { return 1 / (1 + std::exp(-x)); },
       {0, 63},
       0.005},
      {"HSwish",
       [] { return HSwishPwLa(); },
       -4,
       4,
       [](double x) { return x * std::min(std::max(x + 3, 0.0), 6.0) / 6; },
       {0, 63},
       0.03},
      {"GELU",
       [] { return GELUPwLa(); },
       -5,
       5,
       [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); },
       {},
       0.03},
  };
  for (const auto& c : cases) {
    const PwLaBase table = c.make();
    const auto a = table.GetAParams();
    const auto b = table.GetBParams();
    // Segment width in x, for example 16 / 64 = 0.25 for SiLU and 8 / 64 = 0.125 for HSwish.
    const double w = (c.hi - c.lo) / 64;
    // Evaluates a pair in double, so the checks measure the stored coefficients without the
    // rounding of bf16 arithmetic or the choice of segment.
    auto line = [&](int i, double x) {
      return static_cast<float>(a[i]) * x + static_cast<float>(b[i]);
    };
    for (int i = 0; i < 64; ++i) {
      // Nine points including both ends, so an inner knot is checked against f from the left and
      // from the right. Limit pairs must meet the error bound as well.
      for (int k = 0; k <= 8; ++k) {
        const double x = c.lo + (i + k / 8.0) * w;
        EXPECT_NEAR(line(i, x), c.f(x), c.max_error) << c.name << " segment " << i << " x " << x;
      }
      // The knot after segment i joins pairs i and i + 1, so it is left out if either one is a
      // limit pair. With limits {0, 63} this drops i = 0, 62 and 63.
      const bool limit =
          std::find(c.limit_pairs.begin(), c.limit_pairs.end(), i) != c.limit_pairs.end() ||
          std::find(c.limit_pairs.begin(), c.limit_pairs.end(), i + 1) != c.limit_pairs.end();
      // Segment 63 has no right neighbour; without this test GELU, whose limit list is empty,
      // would read a[64].
      if (i == 63 || limit) continue;
      const double knot = c.lo + (i + 1) * w;
      // Slopes and offsets carry 8 significant bits each.
      const double tolerance =
          (std::fabs(knot) * std::max(std::fabs(static_cast<float>(a[i])),
                                      std::fabs(static_cast<float>(a[i + 1]))) +
           std::max(std::fabs(static_cast<float>(b[i])), std::fabs(static_cast<float>(b[i + 1])))) /
              128 +
          1e-6;
      // Rounding to nearest shifts a coefficient by at most 1/256 of its size. Two lines meet
      // here, so their gap can reach 1/128 of the larger terms, which is the tolerance.
      EXPECT_NEAR(line(i, knot), line(i + 1, knot), tolerance) << c.name << " knot " << i + 1;
    }
  }
}

// Segment 63 - i is the reflection of segment i about x = 0. The first three functions satisfy
// f(x) = x + f(-x), which turns a line a * x + b into (1 - a) * x + b. Sigmoid satisfies f(x) = 1
// - f(-x), which gives a * x + (1 - b).
TEST(PwLaBuiltIns, FittedTablesMirrorAroundTheMiddle) {
  // SiLU, HSwish and GELU: slope(63 - i) close to 1 - slope(i), equal offsets; Sigmoid: equal
  // slopes, offsets summing to 1.
  for (const PwLaBase& table :
       {PwLaBase(SiLuPwLa()), PwLaBase(HSwishPwLa()), PwLaBase(GELUPwLa())}) {
    const auto a = table.GetAParams();
    const auto b = table.GetBParams();
    for (int i = 1; i < 63; ++i) {
      EXPECT_NEAR(static_cast<float>(a[63 - i]), 1 - static_cast<float>(a[i]), 1e-2) << i;
      EXPECT_NEAR(static_cast<float>(b[63 - i]), static_cast<float>(b[i]),
                  1e-2 * std::fabs(static_cast<float>(b[i])) + 1e-7)
          << i;
    }
  }
  const SigmoidPwLa sigmoid;
  const auto a = sigmoid.GetAParams();
  const auto b = sigmoid.GetBParams();
  for (int i = 1; i < 63; ++i) {
    // The tolerance is relative because the outer slopes are tiny: pair 1 is about 0.0005, and an
    // absolute 1e-2 would accept almost anything there.
    EXPECT_NEAR(static_cast<float>(a[63 - i]), static_cast<float>(a[i]),
                1e-2 * static_cast<float>(a[i]))
        << i;
    EXPECT_NEAR(static_cast<float>(b[63 - i]) + static_cast<float>(b[i]), 1.0, 1e-2) << i;
  }
}

// Secant rule, recomputed here: slope (f(x1) - f(x0)) / (x1 - x0), offset f(x0) - slope * x0.
void ExpectSecants(const PwLaBase& table, double lo, double hi,
                   const std::function<double(double)>& f, const Rows& exceptions,
                   const char* name) {
  const auto a = table.GetAParams();
  const auto b = table.GetBParams();
  for (int i = 0; i < 64; ++i) {
    const double x0 = lo + (hi - lo) * i / 64;
    const double x1 = lo + (hi - lo) * (i + 1) / 64;
    const double slope = (f(x1) - f(x0)) / (x1 - x0);
    uint16_t want_a = RoundToBf16(slope);
    // The offset comes from the unrounded slope; using the rounded want_a would carry its error
    // into the offset and could change the expected bits.
    uint16_t want_b = RoundToBf16(f(x0) - slope * x0);
    // An exception must differ from what the rule gives, so an entry that is no longer needed
    // fails here. Its bits then replace the computed pair for the comparison below.
    if (const auto it = exceptions.find(i); it != exceptions.end()) {
      EXPECT_NE(std::make_pair(want_a, want_b), it->second) << name << " pair " << i;
      std::tie(want_a, want_b) = it->second;
    }
    EXPECT_EQ(a[i].Raw(), want_a) << name << " slope of pair " << i;
    EXPECT_EQ(b[i].Raw(), want_b) << name << " offset of pair " << i;
  }
}

TEST(PwLaBuiltIns, Exp2IsTheSecantTableWithItsException) {
  ExpectSecants(
      Exp2PwLa(), -1, 1, [](double x) { return std::exp2(x); }, {{63, {0x3FAF, 0x3F21}}}, "Exp2");
  // The last slope is about 1.37139, just above 1.37109, the midpoint between 0x3FAF and 0x3FB0.
  // The rule therefore rounds up to 0x3FB0, while the table holds 0x3FAF.
  EXPECT_EQ(RoundToBf16((std::exp2(1.0) - std::exp2(31.0 / 32)) * 32), 0x3FB0);
}

// Pair 0 departs most from the rule: the secant from 0 to 1/64 has slope 8 and offset 0, but the
// table holds slope 7.34375 and offset about 0.0186.
TEST(PwLaBuiltIns, SqrtIsTheSecantTableWithItsExceptions) {
  ExpectSecants(
      SqrtPwLa(), 0, 1, [](double x) { return std::sqrt(x); },
      {{0, {0x40EB, 0x3C98}},
       {1, {0x402F, 0x3DBA}},
       {2, {0x4029, 0x3DC0}},
       {3, {0x4007, 0x3DF3}},
       {5, {0x3FDA, 0x3E16}},
       {8, {0x3FB0, 0x3E3B}}},
      "Sqrt");
}

// For 1/x the secant simplifies to slope -1 / (x0 * x1) and offset 1/x0 + 1/x1, which avoids
// subtracting two nearly equal values.
TEST(PwLaBuiltIns, InvIsTheSecantTableWithTwoLowerSlopes) {
  const InvPwLa table;
  const auto a = table.GetAParams();
  const auto b = table.GetBParams();
  for (int i = 0; i < 64; ++i) {
    const double x0 = 1 + i / 64.0;
    const double x1 = 1 + (i + 1) / 64.0;
    uint16_t want_a = RoundToBf16(-1 / (x0 * x1));
    // The sign is the top bit, so subtracting 1 from the raw value moves a negative number one
    // step towards zero. Pair 8 goes from 0xBF48 to 0xBF47.
    if (i == 8 || i == 59) want_a -= 1;  // one unit lower in magnitude
    EXPECT_EQ(a[i].Raw(), want_a) << "slope of pair " << i;
    EXPECT_EQ(b[i].Raw(), RoundToBf16(1 / x0 + 1 / x1)) << "offset of pair " << i;
  }
  EXPECT_EQ(a[8].Raw(), 0xBF47);
  EXPECT_EQ(a[59].Raw(), 0xBE89);
}

TEST(PwLaEvaluate, WorkedValues) {
  const SiLuPwLa silu;
  const auto a = silu.GetAParams();
  const auto b = silu.GetBParams();
  // The index of 1.0 is 1 * 4 + 32 = 36.
  EXPECT_EQ(silu(V(1.0f)).Raw(), (a[36] * V(1.0f) + b[36]).Raw());
  // Inputs beyond the range use the end pair: 100 takes pair 63, the identity, and comes back
  // unchanged.
  EXPECT_EQ(silu(V(100.0f)).Raw(), V(100.0f).Raw());
  const SigmoidPwLa sigmoid;
  // The index would be -20 * 4 + 32 = -48, so the result comes from pair 0, the constant 0.
  EXPECT_EQ(sigmoid(V(-20.0f)).Raw(), 0x0000);
  EXPECT_EQ(sigmoid(V(20.0f)).Raw(), 0x3F80);
  const HardTanhPwLa hard_tanh(-1.0f, 1.0f);
  EXPECT_EQ(hard_tanh(V(0.5f)).Raw(), V(0.5f).Raw());
  EXPECT_EQ(hard_tanh(V(3.0f)).Raw(), V(1.0f).Raw());
  EXPECT_EQ(hard_tanh(V(-3.0f)).Raw(), V(-1.0f).Raw());
  // A NaN input takes segment 0 and gives a NaN.
  EXPECT_EQ(silu(BF16_NAN).Raw(), 0xFFC0);
}

// Pins where the negative slope starts to apply. The exact index of -2^-10 is 31.96875, yet the
// expected result is that of pair 32 with slope 1. At -2^-9 the index is 31.9375 and the slope
// 0.25 of pair 31 applies.
TEST(PwLaEvaluate, PReLUPassesTinyNegativesUnscaled) {
  const PReLUPwLa prelu(0.25f);
  const bf16 tiny = V(-std::ldexp(1.0f, -10));
  EXPECT_EQ(prelu(tiny).Raw(), tiny.Raw());
  const bf16 small = V(-std::ldexp(1.0f, -9));
  EXPECT_EQ(prelu(small).Raw(), (small * V(0.25f)).Raw());
  EXPECT_EQ(prelu(V(-0.5f)).Raw(), V(-0.125f).Raw());
  EXPECT_EQ(prelu(V(0.5f)).Raw(), V(0.5f).Raw());
}

// Pairs are (slope, offset) in float. PReLU changes slope between pairs 31 and 32, where x crosses
// zero; HardTanh keeps its end pairs for the two constant limits.
TEST(PwLaGenerated, PairsOfPReLUAndHardTanh) {
  const auto prelu = PReLUPwLa::GenPReLU(0.5f);
  ASSERT_EQ(prelu.size(), 64u);
  EXPECT_EQ(prelu[31], std::make_pair(0.5f, 0.0f));
  EXPECT_EQ(prelu[32], std::make_pair(1.0f, 0.0f));
  const auto tanh = HardTanhPwLa::GenHardTanh(-2.0f, 3.0f);
  ASSERT_EQ(tanh.size(), 64u);
  EXPECT_EQ(tanh[0], std::make_pair(0.0f, -2.0f));
  EXPECT_EQ(tanh[1], std::make_pair(1.0f, 0.0f));
  EXPECT_EQ(tanh[62], std::make_pair(1.0f, 0.0f));
  EXPECT_EQ(tanh[63], std::make_pair(0.0f, 3.0f));
  // The extension is the width of one of the 62 inner segments; adding it on both sides gives the
  // two constant pairs a segment each.
  EXPECT_EQ(CalculateHTanhRangeExtend(-1.0f, 1.0f, 64), 2.0f / 62);
}

TEST(PwLaConstruct, RangeConstructorRoundsRawConstructorCopies) {
  // 0x3F818000 lies halfway between 0x3F81 and 0x3F82, and the tie goes to the even 0x3F82. The
  // NaN loses its payload and becomes 0xFFC0.
  const PwLaBase ranged(0.0f, 2.0f, {{ToFloat(0x3F818000), ToFloat(0x7FC00001)}});
  EXPECT_EQ(ranged.GetAParams()[0].Raw(), 0x3F82);
  EXPECT_EQ(ranged.GetBParams()[0].Raw(), 0xFFC0);
  EXPECT_EQ(ranged.GetScale().Raw(), V(0.5f).Raw());
  // Zero point -(0 + 2) / 2 * 0.5 + 1 / 2 (integer) = -0.5.
  EXPECT_EQ(ranged.GetZeroPoint().Raw(), V(-0.5f).Raw());
  // Raw order is scale, zero point, slope, offset. The NaN payload and the subnormal 0x0001 must
  // survive, which shows that no conversion takes place.
  const PwLaBase raw({0x4000, 0x7FC1, 0x3F81, 0x0001});
  EXPECT_EQ(raw.GetScale().Raw(), 0x4000);
  EXPECT_EQ(raw.GetZeroPoint().Raw(), 0x7FC1);
  EXPECT_EQ(raw.GetAParams()[0].Raw(), 0x3F81);
  EXPECT_EQ(raw.GetBParams()[0].Raw(), 0x0001);
}

TEST(PwLaConstruct, ZeroPointUsesTheUnroundedScale) {
  // n = 3 on [0, 0.7]: scale 4.2857 (bf16 4.28125); the zero point -0.35 * 4.2857 + 1 = -0.5
  // would be -0.4984 (bf16 0xBEFF) from the rounded scale.
  const PwLaBase table(0.0f, 0.7f, {{0, 0}, {0, 0}, {0, 0}});
  EXPECT_EQ(table.GetScale().Raw(), 0x4089);
  EXPECT_EQ(table.GetZeroPoint().Raw(), 0xBF00);
}

// ApplyAct works in place. The three inputs hit the lower limit, the identity part and the upper
// limit, so a swapped or skipped element would show.
TEST(PwLaApply, ReplacesEveryElementInOrder) {
  const HardTanhPwLa hard_tanh(-1.0f, 1.0f);
  std::vector<bf16> values = {V(-3.0f), V(0.25f), V(2.0f)};
  hard_tanh.ApplyAct(values);
  EXPECT_EQ(values[0].Raw(), V(-1.0f).Raw());
  EXPECT_EQ(values[1].Raw(), V(0.25f).Raw());
  EXPECT_EQ(values[2].Raw(), V(1.0f).Raw());
  std::vector<bf16> empty;
  hard_tanh.ApplyAct(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(PwLaConstructDeathTest, RejectsEmptyRangesAndShortRawTables) {
  EXPECT_CHECK_FAILURE(PwLaBase(1.0f, 1.0f, {{1.0f, 0.0f}}), "range_max > range_min");
  // Comparisons with NaN are false, so the check has to be written as max > min to reject this;
  // testing for max <= min would let it through.
  EXPECT_CHECK_FAILURE(PwLaBase(std::nanf(""), 1.0f, {{1.0f, 0.0f}}), "range_max > range_min");
  // Scale and zero point plus equally many slopes and offsets always make an even count. The
  // expected text is a regular expression, hence the escaped parentheses.
  EXPECT_CHECK_FAILURE(PwLaBase(std::vector<uint16_t>{1, 2, 3}), "raw_data.size\\(\\) % 2 == 0");
  // An even count, but with no pair after the scale and zero point, so the parity check alone
  // would accept it.
  EXPECT_CHECK_FAILURE(PwLaBase(std::vector<uint16_t>{1, 2}), "raw_data.size\\(\\) > 2");
}

}  // namespace
}  // namespace nyra::brain_float
