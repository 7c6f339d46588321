// Data movers: the quantising rule on the documented values (saturating at the ends of the 8-bit
// range), the block loop against a slow per-element reference, offsets, and dequantisation.
#include "io/nyra_data_mover.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace nyra {
namespace {

using Params = std::vector<ir::QuantizationParameter>;

// The rule written out slowly: single-precision scale and shift, half added in double,
// truncation toward zero, then saturation; NaN gives the zero point.
template <typename T>
T ReferenceCode(float x, float scale, std::int32_t zero_point) {
  // Multiplying by the rounded reciprocal can differ in the last bit from dividing by the scale,
  // so the reference has to take the same route as the rule.
  const float inv = 1.0f / scale;
  // volatile makes each step round to a stored float. Otherwise the product and the sum could be
  // fused or kept in higher precision, and values close to a rounding edge would give another
  // code.
  volatile float t = x * inv;
  t = t + static_cast<float>(zero_point);
  const long double lo = std::numeric_limits<T>::min();
  const long double hi = std::numeric_limits<T>::max();
  // NaN passes through clamp unchanged and its conversion to an integer is undefined, so it is
  // handled first. The zero point is clamped as well, since it may lie outside T.
  if (std::isnan(t)) return static_cast<T>(std::clamp<long double>(zero_point, lo, hi));
  // In float, the largest value below 0.5 plus 0.5 would round up to 1 and give the wrong code;
  // the sum in double stays below 1.
  const long double truncated = std::trunc(static_cast<long double>(static_cast<double>(t) + 0.5));
  // Clamping must come before the cast, because converting a value outside the range of T is
  // undefined. Infinities end up at the ends of the range here.
  return static_cast<T>(std::clamp(truncated, lo, hi));
}

template <typename T>
std::vector<T> Quantize(std::vector<float> input, float scale, std::int32_t zero_point,
                        std::uint64_t offset = 0) {
  // The offset must not exceed the input size, as the unsigned subtraction would wrap.
  const std::int64_t count = static_cast<std::int64_t>(input.size() - offset);
  NyraInputDataMoverQtz<T, 64> mover(count, Params{{scale, zero_point}});
  const T* out = static_cast<const T*>(mover.MoveInputData(input.data(), offset));
  // Copied while the mover is still alive, so the result does not depend on the mover's buffer.
  return std::vector<T>(out, out + count);
}

struct CodeCase {
  // Used as the suffix of the test's name, so it must be unique and hold just letters, digits or
  // underscores.
  std::string name;
  bool is_signed;
  float scale;
  std::int32_t zero_point;
  float x;
  int code;
};

class QuantiseCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(QuantiseCodeTest, GivesCode) {
  const CodeCase& c = GetParam();
  // The braces widen the 8-bit code to int without narrowing, which lets both signednesses share
  // one expectation and prints a failure as a number, not a character.
  const int code = c.is_signed ? int{Quantize<signed char>({c.x}, c.scale, c.zero_point)[0]}
                               : int{Quantize<unsigned char>({c.x}, c.scale, c.zero_point)[0]};
  EXPECT_EQ(code, c.code) << "x = " << c.x;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Worked through: U8HalfUp is 0.25 / 0.5 + 128 = 128.5, plus 0.5 is 129. I8NegativeSmall is -1.2 +
// 0.5 = -0.7, which truncates to 0 and not to -1. U8BelowSaturates is -129.6 + 128 + 0.5 = -1.1,
// truncated to -1 and raised to 0, where the low 8 bits would have been 255.
INSTANTIATE_TEST_SUITE_P(Movers, QuantiseCodeTest,
                         ::testing::Values(
                             // In range: truncation after adding one half.
                             CodeCase{"U8One", false, 0.5f, 128, 1.0f, 130},
                             CodeCase{"U8Zero", false, 0.5f, 128, -64.0f, 0},
                             CodeCase{"U8MinusPointSix", false, 0.5f, 128, -64.3f, 0},
                             CodeCase{"U8HalfUp", false, 0.5f, 128, 0.25f, 129},
                             CodeCase{"U8Near127", false, 1.0f, 0, 127.4f, 127},
                             CodeCase{"I8NegativeTowardZero", true, 1.0f, 0, -1.7f, -1},
                             CodeCase{"I8NegativeSmall", true, 1.0f, 0, -1.2f, 0},
                             CodeCase{"I8In", true, 1.0f, 0, 127.4f, 127},
                             // Beyond the range: the nearest end instead of the low 8 bits.
                             CodeCase{"U8BelowSaturates", false, 0.5f, 128, -64.8f, 0},
                             CodeCase{"U8AboveSaturates", false, 0.5f, 128, 64.0f, 255},
                             CodeCase{"I8AboveSaturates", true, 1.0f, 0, 127.6f, 127},
                             CodeCase{"I8BelowSaturates", true, 1.0f, 0, -129.0f, -128},
                             CodeCase{"U8Huge", false, 0.5f, 128, 3.0e9f, 255},
                             CodeCase{"U8Inf", false, 0.5f, 128, kInf, 255},
                             CodeCase{"U8MinusInf", false, 0.5f, 128, -kInf, 0},
                             CodeCase{"I8MinusHuge", true, 1.0f, 0, -3.0e9f, -128},
                             CodeCase{"U8NaN", false, 0.5f, 128, kNaN, 128},
                             CodeCase{"I8NaN", true, 1.0f, -3, kNaN, -3}),
                         [](const auto& info) { return info.param.name; });

TEST(NyraInputDataMoverQtz, BlockLoopEqualsElementRule) {
  // The fixed seed repeats the same inputs on each run. Divided by 0.75, the values reach about
  // 400 on either side, so both code types meet saturation at both ends.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> wide(-300.0f, 300.0f);
  // Against the template argument 64 the counts are 64 + 36, exactly 64, less than 64, and 3 * 64
  // + 8.
  for (const std::size_t count :
       {std::size_t{100}, std::size_t{64}, std::size_t{1}, std::size_t{200}}) {
    std::vector<float> input(count);
    for (auto& x : input) x = wide(gen);
    input[0] = kNaN;
    // Index 70 lies past the first 64 elements, so the counts 100 and 200 meet a special value
    // there too, besides the NaN at the front.
    if (count > 70) input[70] = -kInf;
    const auto u8 = Quantize<unsigned char>(input, 0.75f, 100);
    const auto i8 = Quantize<signed char>(input, 0.75f, -5);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(u8[i], ReferenceCode<unsigned char>(input[i], 0.75f, 100)) << i << " of " << count;
      ASSERT_EQ(i8[i], ReferenceCode<signed char>(input[i], 0.75f, -5)) << i << " of " << count;
    }
  }
}

TEST(NyraInputDataMoverQtz, EmptyTensorGivesNullBuffer) {
  NyraInputDataMoverQtz<unsigned char, 64> mover(0, Params{{1.0f, 0}});
  // A valid input pointer, so the null result can come from the count of 0 alone.
  float unused = 1.0f;
  EXPECT_EQ(mover.MoveInputData(&unused, 0), nullptr);
}

TEST(NyraInputDataMoverQtz, OffsetCountsFloats) {
  std::vector<float> input(13, 0.0f);
  input[10] = 1.0f;
  input[12] = 2.0f;
  // Three floats remain after index 10: 1 / 0.5 + 128 = 130, then 0 gives 128, and 2 / 0.5 + 128 =
  // 132.
  EXPECT_EQ(Quantize<unsigned char>(input, 0.5f, 128, 10),
            (std::vector<unsigned char>{130, 128, 132}));
}

TEST(NyraInputDataMoverQtz, EveryCallRewritesTheBuffer) {
  NyraInputDataMoverQtz<unsigned char, 64> mover(2, Params{{1.0f, 0}});
  std::vector<float> first{1.0f, 2.0f};
  std::vector<float> second{3.0f, 4.0f};
  mover.MoveInputData(first.data(), 0);
  // The same mover is used again with other data. Had it kept the codes of the first call, 1 and 2
  // would be seen here.
  const auto* out = static_cast<const unsigned char*>(mover.MoveInputData(second.data(), 0));
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
}

TEST(NyraInputDataMover, PassThroughAdvancesBytes) {
  std::vector<std::uint8_t> bytes(16);
  NyraInputDataMover mover;
  // This mover counts its offset in bytes, unlike the quantising one, and hands back a pointer
  // into the caller's memory without copying.
  EXPECT_EQ(mover.MoveInputData(bytes.data(), 10), bytes.data() + 10);
}

TEST(NyraOutputDataMoverQtz, DequantisesStagedBytes) {
  NyraOutputDataMoverQtz mover(3, Params{{0.5f, 128}});
  // The order matters: the codes are written into the staging memory first, and MoveOutputData
  // then converts what it finds there.
  const auto staging = mover.GetDataMoverPtr();
  ASSERT_TRUE(staging.has_value());
  auto* bytes = static_cast<std::uint8_t*>(*staging);
  bytes[0] = 0;
  bytes[1] = 255;
  bytes[2] = 128;
  std::vector<float> out(5, 9.0f);
  // The offset counts floats in the destination, so the first two keep 9. The rest are (0 - 128) *
  // 0.5 = -64, (255 - 128) * 0.5 = 63.5 and (128 - 128) * 0.5 = 0.
  mover.MoveOutputData(out.data(), 2);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 9.0f, -64.0f, 63.5f, 0.0f}));
}

TEST(NyraOutputDataMover, PassThroughHasNoStagingAndWritesNothing) {
  NyraOutputDataMover mover;
  EXPECT_FALSE(mover.GetDataMoverPtr().has_value());
  std::vector<float> out{1.0f, 2.0f};
  mover.MoveOutputData(out.data(), 0);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f}));
}

TEST(NyraQtzDataMoverBaseDeathTest, RefusesPerChannelParameters) {
  // This style runs the binary anew for the dying child instead of continuing from a plain fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Params two{{1.0f, 0}, {2.0f, 0}};
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument. Two parameters and, below, none at all both break the rule of exactly one.
  EXPECT_CHECK_FAILURE(
      (NyraInputDataMoverQtz<unsigned char, 64>(4, two)),
      "q_param.size\\(\\) == 1 \\(2 vs. 1\\) Only per tensor quant/dequant allowed");
  EXPECT_CHECK_FAILURE(NyraOutputDataMoverQtz(4, Params{}),
                       "Only per tensor quant/dequant allowed");
}

}  // namespace
}  // namespace nyra
