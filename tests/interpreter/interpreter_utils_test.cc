// The typed element kernels on the edge cases of their contracts.
#include "interpreter/interpreter_utils.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace nyra::execute::interpreter {
namespace {

// Extents are given in N, C, H, W order, so Nchw(1, 2, 1, 3) means two channels, each one row of
// three values; the flat vectors below list their elements in that same order.
ir::Shape Nchw(std::int32_t n, std::int32_t c, std::int32_t h, std::int32_t w) {
  return ir::Shape({n, c, h, w}, ir::Layout{'N', 'C', 'H', 'W'});
}

TEST(Clip, ClampsWithUpperBoundFirst) {
  const std::vector<std::uint8_t> in{0, 3, 6, 7, 255};
  std::vector<std::uint8_t> out(5);
  // The bound 6.9 becomes 6 as uint8 because the conversion drops the fraction, so 7 and 255 both
  // come out as 6. Rounding would give 7 and fail here.
  Clip(out.data(), in.data(), 5, ConvertScalar<std::uint8_t>(0.0f),
       ConvertScalar<std::uint8_t>(6.9f));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 3, 6, 6, 6}));
  // -1.0 is 255 as uint8: every element becomes the lower bound.
  Clip(out.data(), in.data(), 5, ConvertScalar<std::uint8_t>(-1.0f),
       ConvertScalar<std::uint8_t>(6.9f));
  // The upper bound must be applied before the lower one: 3 stays 3 under the limit 6, then rises
  // to 255. In the opposite order the result would be 6.
  EXPECT_EQ(out, std::vector<std::uint8_t>(5, 255));
}

// Comparisons with NaN are false, so the result for NaN depends on how the kernel orders its
// comparisons; this pins it to the lower bound, -1.
TEST(Clip, FloatNaNAndCrossedBoundsGiveMin) {
  const std::vector<float> in{std::numeric_limits<float>::quiet_NaN(), -5.0f, 5.0f};
  std::vector<float> out(3);
  Clip(out.data(), in.data(), 3, -1.0f, 1.0f);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, -1.0f, 1.0f}));
  // With the bounds crossed, 5 is first cut to 1 and then raised to 2, so the lower bound wins for
  // every input, NaN included.
  Clip(out.data(), in.data(), 3, 2.0f, 1.0f);
  EXPECT_EQ(out, std::vector<float>(3, 2.0f));
}

TEST(Cast, NarrowsToLowBitsAndWidensByValue) {
  // 300 is 256 + 44, so its low byte is 44 in both narrow types. 128 fits uint8 but reads as -128
  // in int8; saturating would give 255 and 127 instead.
  const std::vector<std::int32_t> wide{300, -1, 127, 128};
  std::vector<std::uint8_t> narrow(4);
  Cast(narrow.data(), wide.data(), 4);
  EXPECT_EQ(narrow, (std::vector<std::uint8_t>{44, 255, 127, 128}));
  std::vector<std::int8_t> signed_narrow(4);
  Cast(signed_narrow.data(), wide.data(), 4);
  EXPECT_EQ(signed_narrow, (std::vector<std::int8_t>{44, -1, 127, -128}));
  const std::vector<std::uint8_t> bytes{200, 0};
  std::vector<std::int32_t> widened(2);
  Cast(widened.data(), bytes.data(), 2);
  // 200 has its top bit set, so reading the byte as signed would give -56 here.
  EXPECT_EQ(widened, (std::vector<std::int32_t>{200, 0}));
  // The shift binds tighter than the or, so the value is 2^40 + 5; its set bit lies far above the
  // low byte, which leaves 5.
  const std::vector<std::int64_t> longs{std::int64_t{1} << 40 | 5, -2};
  std::vector<std::uint8_t> from_long(2);
  Cast(from_long.data(), longs.data(), 2);
  EXPECT_EQ(from_long, (std::vector<std::uint8_t>{5, 254}));
}

TEST(Pad, SurroundsTheInputWithThePadValue) {
  const std::vector<std::int8_t> in{1, 2, 3, 4};
  std::vector<std::int8_t> out(16);
  Pad(out.data(), in.data(), Nchw(1, 1, 2, 2), Nchw(1, 1, 4, 4), ir::Padding{1, 1, 1, 1}, -128.0);
  const std::int8_t p = -128;
  // Read as four rows of four: the 2x2 input sits in the middle, with one padded row or column on
  // each side.
  EXPECT_EQ(out, (std::vector<std::int8_t>{p, p, p, p, p, 1, 2, p, p, 3, 4, p, p, p, p, p}));
}

TEST(Pad, ConvertsThePadValueByType) {
  const std::vector<std::int32_t> in{9};
  std::vector<std::int32_t> out(4);
  // Padding lists top, bottom, left, right. One row on top and one column on the left put the
  // single input value at the bottom right, hence 9 comes last.
  Pad(out.data(), in.data(), Nchw(1, 1, 1, 1), Nchw(1, 1, 2, 2), ir::Padding{1, 0, 1, 0}, 2.7);
  EXPECT_EQ(out, (std::vector<std::int32_t>{2, 2, 2, 9}));
  Pad(out.data(), in.data(), Nchw(1, 1, 1, 1), Nchw(1, 1, 2, 2), ir::Padding{1, 0, 1, 0}, -2.7);
  // The pad value is cut toward zero, so -2.7 gives -2; rounding down would give -3.
  EXPECT_EQ(out, (std::vector<std::int32_t>{-2, -2, -2, 9}));
  const std::vector<std::uint8_t> bytes{9};
  std::vector<std::uint8_t> padded(2);
  Pad(padded.data(), bytes.data(), Nchw(1, 1, 1, 1), Nchw(1, 1, 1, 2), ir::Padding{0, 0, 1, 0},
      -1.0);
  EXPECT_EQ(padded, (std::vector<std::uint8_t>{255, 9}));
  const std::vector<float> floats{1.0f};
  std::vector<float> fpadded(2);
  // All four paddings are zero, yet the output is one column wider, and that extra column still
  // receives the pad value.
  Pad(fpadded.data(), floats.data(), Nchw(1, 1, 1, 1), Nchw(1, 1, 1, 2), ir::Padding{0, 0, 0, 0},
      0.1);
  EXPECT_EQ(fpadded, (std::vector<float>{1.0f, 0.1f}));
}

TEST(Pad, OutputShapeDecidesHowFarPaddingReaches) {
  // Bottom and right say 0, yet the output is larger than input plus top and left.
  const std::vector<float> in{1.0f, 2.0f, 3.0f, 4.0f};
  std::vector<float> out(2 * 9);
  Pad(out.data(), in.data(), Nchw(1, 2, 1, 2), Nchw(1, 2, 3, 3), ir::Padding{1, 0, 0, 0}, 5.0);
  // Each channel is a 3x3 plane: a padded row, the two inputs followed by one pad value, then
  // another padded row.
  EXPECT_EQ(out, (std::vector<float>{5, 5, 5, 1, 2, 5, 5, 5, 5, 5, 5, 5, 3, 4, 5, 5, 5, 5}));
}

TEST(PadBuf, WritesOnlyTheInterior) {
  const std::vector<std::uint8_t> in{1, 2, 3, 4, 5, 6};
  // The buffer is filled with 9 beforehand because PadBuf takes no pad value; any 9 that changes
  // outside the input's place shows a stray write. Each plane has 1 + 1 + 1 rows and 3 + 0 + 1
  // columns.
  std::vector<std::uint8_t> padded(2 * 3 * 4, 9);
  PadBuf(in.data(), padded.data(), {1, 2, 1, 3}, ir::Padding{1, 1, 0, 1});
  EXPECT_EQ(padded, (std::vector<std::uint8_t>{9, 9, 9, 9, 1, 2, 3, 9, 9, 9, 9, 9,  //
                                               9, 9, 9, 9, 4, 5, 6, 9, 9, 9, 9, 9}));
}

TEST(PadBuf, NoImagesOrChannelsLeaveTheBuffer) {
  const std::vector<std::int8_t> in{1};
  std::vector<std::int8_t> padded(9, 7);
  // A 1x1 image padded by one on each side would put its value in the middle of nine; with a zero
  // batch or channel extent even that element keeps its 7.
  PadBuf(in.data(), padded.data(), {0, 1, 1, 1}, ir::Padding{1, 1, 1, 1});
  PadBuf(in.data(), padded.data(), {1, 0, 1, 1}, ir::Padding{1, 1, 1, 1});
  EXPECT_EQ(padded, std::vector<std::int8_t>(9, 7));
}

TEST(BiasAdd, AddsPerChannelAndWrapsIn32Bits) {
  const std::vector<std::int32_t> in{2147483647, 1, 10, 20};
  const std::vector<std::int32_t> bias{1, 100};
  std::vector<std::int64_t> out(4);
  BiasAdd(out.data(), in.data(), bias.data(), Nchw(1, 2, 1, 2));
  // The sum wraps in 32 bits before it is widened, so 2147483647 + 1 is negative even in an int64
  // output. Channel 0 adds 1 to its two values, channel 1 adds 100.
  EXPECT_EQ(out, (std::vector<std::int64_t>{-2147483648LL, 2, 110, 120}));
  std::vector<std::int32_t> out32(4);
  BiasAdd(out32.data(), in.data(), bias.data(), Nchw(1, 2, 1, 2));
  // The most negative int32 is written as a subtraction because 2147483648 does not fit in an int,
  // and the minus sign is applied only after the literal.
  EXPECT_EQ(out32, (std::vector<std::int32_t>{-2147483647 - 1, 2, 110, 120}));
}

TEST(TruncateToInt32, OutOfRangeGivesMostNegative) {
  EXPECT_EQ(TruncateToInt32(2.9), 2);
  EXPECT_EQ(TruncateToInt32(-2.9f), -2);
  // A plain cast of an out-of-range value or NaN is undefined in C++, so the kernel has to define
  // this result itself.
  EXPECT_EQ(TruncateToInt32(1e10), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(TruncateToInt32(std::numeric_limits<float>::quiet_NaN()),
            std::numeric_limits<std::int32_t>::min());
}

TEST(ElementKernelDeathTest, ChecksPointersAndRanks) {
  // The threadsafe style starts the test binary anew for each death check instead of continuing in
  // a forked copy, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::int8_t> buf(16);
  const ir::Shape rank3({1, 2, 2}, ir::Layout{'C', 'H', 'W'});
  EXPECT_CHECK_FAILURE(Pad(buf.data(), buf.data(), rank3, Nchw(1, 1, 4, 4), ir::Padding{}, 0.0),
                       "Only valid for 4D tensors");
  EXPECT_CHECK_FAILURE(Pad(buf.data(), buf.data(), Nchw(1, 1, 2, 2), rank3, ir::Padding{}, 0.0),
                       "Only valid for 4D tensors");
  // Both shapes have rank 4 here, so the pointer check is the one that fires. The cast gives the
  // null pointer an element type, which a bare nullptr lacks.
  EXPECT_CHECK_FAILURE(Pad(buf.data(), static_cast<const std::int8_t*>(nullptr), Nchw(1, 1, 1, 1),
                           Nchw(1, 1, 1, 1), ir::Padding{}, 0.0),
                       "input && output");
  EXPECT_CHECK_FAILURE(
      PadBuf(static_cast<const std::int8_t*>(nullptr), buf.data(), {1, 1, 1, 1}, ir::Padding{}),
      "'in_data' Must be non NULL");
  EXPECT_CHECK_FAILURE(
      PadBuf(buf.data(), static_cast<std::int8_t*>(nullptr), {1, 1, 1, 1}, ir::Padding{}),
      "'padded_buf' Must be non NULL");
  // The expected text is a regular expression, so the parentheses are escaped to match literally.
  EXPECT_CHECK_FAILURE(PadBuf(buf.data(), buf.data(), {1, 1, 1}, ir::Padding{}),
                       "nchw_shape.size\\(\\) == 4");
  EXPECT_CHECK_FAILURE(
      Clip(buf.data(), static_cast<const std::int8_t*>(nullptr), 1, std::int8_t{0}, std::int8_t{1}),
      "Check failed: input");
  std::vector<std::int32_t> wide(4);
  EXPECT_CHECK_FAILURE(BiasAdd(wide.data(), wide.data(), static_cast<const std::int32_t*>(nullptr),
                               Nchw(1, 1, 2, 2)),
                       "input_ptr && bias_ptr");
}

}  // namespace
}  // namespace nyra::execute::interpreter
