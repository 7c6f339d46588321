// Tests of the oneDNN adapter's common routines, ReLU, max pooling and additions against
// naive loops, its failure reactions and its primitive cache.
#include "interpreter/dnnl_ops.h"
#include "support/check_failure.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <omp.h>

#include "base/thread_team.h"
#include "interpreter/dnnl_context.h"
#include "interpreter/dnnl_plan_cache.h"
#include "support/dnnl_test_util.h"

namespace nyra::execute::dnnl_ops {
namespace {

using nyra::ir::DataType;
using testing::Count;
using testing::MakeTensor;
using testing::RandomInts;
using Dims = dnnl::memory::dims;

TEST(ConvertToDnnlType, MapsTheFourSupportedTypes) {
  EXPECT_EQ(ConvertToDnnlType(DataType::Float32), dnnl::memory::data_type::f32);
  EXPECT_EQ(ConvertToDnnlType(DataType::UInt8), dnnl::memory::data_type::u8);
  EXPECT_EQ(ConvertToDnnlType(DataType::Int8), dnnl::memory::data_type::s8);
  EXPECT_EQ(ConvertToDnnlType(DataType::Int32), dnnl::memory::data_type::s32);
}

// Alignment is from the last dimension, so {7} against {2, 7, 3, 4} becomes {1, 1, 1, 7} and lines
// up with the width, not with the 7 channels. A per-channel vector therefore needs its layout
// applied first, as AsNchw does when it turns a C shape of 5 into {1, 5, 1, 1}. An empty list is
// filled entirely with ones, and equal ranks stay as they are.
TEST(NormalizeBroadcastDims, PutsOnesInFrontOfTheShorter) {
  const struct {
    Dims a, b, want_a, want_b;
  } cases[] = {
      {{7}, {2, 7, 3, 4}, {1, 1, 1, 7}, {2, 7, 3, 4}},
      {{2, 7, 3, 4}, {7}, {2, 7, 3, 4}, {1, 1, 1, 7}},
      {{2, 7, 3, 4}, {2, 7, 3, 4}, {2, 7, 3, 4}, {2, 7, 3, 4}},
      {{}, {2, 3}, {1, 1}, {2, 3}},
  };
  for (const auto& c : cases) {
    // NormalizeBroadcastDims rewrites both arguments in place, so it gets copies of the constant
    // case. Running each pair in both orders shows that either side may be the shorter one.
    Dims a = c.a, b = c.b;
    NormalizeBroadcastDims(a, b);
    EXPECT_EQ(a, c.want_a);
    EXPECT_EQ(b, c.want_b);
  }
}

// Letters the layout lacks get extent 1, and the others move to their NCHW place: NHWC {2, 3, 4,
// 5} has C = 5, H = 3 and W = 4, hence {2, 5, 3, 4}. Only the shape is converted here; no tensor
// data is involved.
TEST(AsNchw, TakesTheExtentsOfEachLetter) {
  const struct {
    nyra::ir::Shape in;
    std::vector<std::int32_t> want;
  } cases[] = {
      {nyra::ir::Shape({5}, nyra::ir::layout::C), {1, 5, 1, 1}},
      {nyra::ir::Shape({4, 6}, nyra::ir::layout::HW), {1, 1, 4, 6}},
      {nyra::ir::Shape({2, 3, 4, 5}, nyra::ir::layout::NHWC), {2, 5, 3, 4}},
      {nyra::ir::Shape({2, 3, 4, 5}, nyra::ir::layout::NCHW), {2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    const nyra::ir::Shape s = AsNchw(c.in);
    EXPECT_EQ(s.shape, c.want);
    EXPECT_EQ(s.rank, 4);
    // Reordering extents and inserting ones must keep the element count, for instance 4 * 6 = 24
    // for the HW case before and after. ExpectAdd relies on this when it sizes buffers from the
    // original shape and indexes them with the converted one.
    EXPECT_EQ(s.size, c.in.size);
    EXPECT_EQ(s.layout, nyra::ir::layout::NCHW);
  }
}

TEST(AsNchw, RejectsLettersOutsideNchw) {
  // EXPECT_THROW would check the exception type alone; catching it by hand lets the test compare
  // the whole message, including the offending letter.
  try {
    AsNchw(nyra::ir::Shape({3}, nyra::ir::layout::x));
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unpack error: Layout x cannot be unpacked into NCHW");
  }
}

// Compares every element with max(x, 0). For UInt8 this expects the input back unchanged, since no
// value is below zero. ASSERT_EQ leaves just this helper at the first mismatch, so the caller
// still goes on to the remaining types.
template <class T>
void ExpectReLU(DataType type, const std::vector<std::int32_t>& extents, int lo, int hi) {
  auto in = RandomInts<T>(Count(extents), lo, hi, 7);
  if constexpr (std::is_same_v<T, float>) {
    // Makes the inputs fractional, 9 becoming about 3.33, so that a float path that rounded to
    // integers would not pass.
    for (auto& x : in) x *= 0.37f;
  }
  // A prefill of zero would hide an element that was never written wherever the input is negative;
  // 99 makes such a gap visible there.
  std::vector<T> out(in.size(), T(99));
  nyra::ir::ReLU node{MakeTensor("in", type, extents), MakeTensor("out", type, extents)};
  BufferMap buffers{{"in", in.data()}, {"out", out.data()}};
  ExecuteReLU(node, buffers);
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(out[i], std::max(in[i], T(0))) << "element " << i;
  }
}

TEST(ExecuteReLU, ClampsNegativesInEveryType) {
  // The two shapes hold 60 and 14 elements, neither a multiple of 8, so a loop working on vectors
  // of 8 or 16 elements has a remainder to handle. The second also has a batch of two with a
  // single channel.
  for (const auto& extents : std::vector<std::vector<std::int32_t>>{{1, 3, 4, 5}, {2, 1, 1, 7}}) {
    ExpectReLU<float>(DataType::Float32, extents, -9, 9);
    ExpectReLU<std::int8_t>(DataType::Int8, extents, -128, 127);
    ExpectReLU<std::uint8_t>(DataType::UInt8, extents, 0, 255);
    ExpectReLU<std::int32_t>(DataType::Int32, extents, -100000, 100000);
  }
}

// Both tensors hold 12 elements of the same type, so the rank is the only thing wrong. The
// expected dnnl::error is a different type from the std::runtime_error used for an output that
// does not fit.
TEST(ExecuteReLU, RejectsTensorsThatAreNotFourDimensional) {
  std::vector<float> in(12), out(12);
  nyra::ir::ReLU node{MakeTensor("in", DataType::Float32, {3, 4, 1}),
                      MakeTensor("out", DataType::Float32, {3, 4, 1})};
  BufferMap buffers{{"in", in.data()}, {"out", out.data()}};
  EXPECT_THROW(ExecuteReLU(node, buffers), dnnl::error);
}

// Covers the two ways an output can fail to fit: too few elements (1 * 2 * 3 * 2 = 12 against 24)
// and the right count in another type. The buffer behind both has room for 24 floats, so a write
// that did happen would stay in bounds and be seen by the last check.
TEST(ExecuteReLU, RejectsAnOutputThatDoesNotHoldTheResult) {
  std::vector<float> in(24, -1.0f), out(24, 5.0f);
  const struct {
    nyra::ir::Tensor output;
    const char* message;
  } cases[] = {
      {MakeTensor("small", DataType::Float32, {1, 2, 3, 2}),
       "Output tensor small of the ReLU holds 12 elements of Float32, but the ReLU writes 24 "
       "elements of Float32"},
      {MakeTensor("narrow", DataType::Int8, {1, 2, 3, 4}),
       "Output tensor narrow of the ReLU holds 24 elements of Int8, but the ReLU writes 24 "
       "elements of Float32"},
  };
  for (const auto& c : cases) {
    nyra::ir::ReLU node{MakeTensor("in", DataType::Float32, {1, 2, 3, 4}), c.output};
    // Buffers are looked up by tensor id, so the key has to follow the output name of each case.
    BufferMap buffers{{"in", in.data()}, {c.output.id, out.data()}};
    try {
      ExecuteReLU(node, buffers);
      ADD_FAILURE() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The refusal must come before any write. The input is all -1, so a ReLU that ran would leave
    // zeros in place of the 5s.
    EXPECT_EQ(out, std::vector<float>(24, 5.0f));
  }
}

// Max pooling over the window, padded positions left out.
template <class T>
std::vector<T> NaiveMaxPool(const std::vector<T>& in, const std::vector<std::int32_t>& src,
                            const std::vector<std::int32_t>& dst, int kh, int kw,
                            const nyra::ir::Strides& s, const nyra::ir::Padding& p) {
  std::vector<T> out(Count(dst));
  const int n_ = dst[0], c_ = dst[1], oh_ = dst[2], ow_ = dst[3], ih_ = src[2], iw_ = src[3];
  for (int n = 0; n < n_; ++n)
    for (int c = 0; c < c_; ++c)
      for (int oh = 0; oh < oh_; ++oh)
        for (int ow = 0; ow < ow_; ++ow) {
          // For floating types numeric_limits::min() is the smallest positive normal value, which
          // would beat every negative input; lowest() is the right start for signed, unsigned and
          // floating types alike.
          T best = std::numeric_limits<T>::lowest();
          for (int y = 0; y < kh; ++y)
            for (int x = 0; x < kw; ++x) {
              // Maps a window cell back to the input. With stride 2 and top padding 1, output row
              // 0 starts at input row -1, which is skipped, and output row 1 starts at input row
              // 1. The same range test drops cells past the bottom and right edges, so this loop
              // also serves as reference for windows that run over the end.
              const int ih = oh * s.h - p.t + y, iw = ow * s.w - p.l + x;
              if (ih < 0 || ih >= ih_ || iw < 0 || iw >= iw_) continue;
              best = std::max(best, in[((n * c_ + c) * ih_ + ih) * iw_ + iw]);
            }
          out[((n * c_ + c) * oh_ + oh) * ow_ + ow] = best;
        }
  return out;
}

template <class T>
void ExpectMaxPool(DataType type, const std::vector<std::int32_t>& src, int kh, int kw,
                   nyra::ir::Strides s, nyra::ir::Padding p) {
  // Floor division gives the output extents. For side 10, window 5, stride 1 and padding 2 on both
  // sides this is (10 + 2 + 2 - 5) / 1 + 1 = 10; for side 8, window 2, stride 2 and no padding it
  // is (8 - 2) / 2 + 1 = 4.
  const std::vector<std::int32_t> dst{src[0], src[1], (src[2] + p.t + p.b - kh) / s.h + 1,
                                      (src[3] + p.l + p.r - kw) / s.w + 1};
  const auto in = RandomInts<T>(Count(src), -100, 100, 3);
  std::vector<T> out(Count(dst));
  nyra::ir::MaxPool2d node{MakeTensor("in", type, src), kh, kw, s, p, MakeTensor("out", type, dst)};
  // The map takes mutable pointers for inputs and outputs alike, so the constant input needs the
  // cast. It must stay unmodified, because the naive loop reads it again after the call.
  BufferMap buffers{{"in", const_cast<T*>(in.data())}, {"out", out.data()}};
  ExecuteMaxPool(node, buffers);
  EXPECT_EQ(out, NaiveMaxPool(in, src, dst, kh, kw, s, p));
}

TEST(ExecuteMaxPool, AppliesWindowStridesAndPaddingAsHeightThenWidth) {
  // Window 3x2, strides 2x1, padding top 1 and left 1: a swapped pair gives other extents
  // and values.
  const nyra::ir::Strides s{2, 1};
  const nyra::ir::Padding p{1, 0, 1, 0};
  ExpectMaxPool<float>(DataType::Float32, {1, 2, 6, 5}, 3, 2, s, p);
  ExpectMaxPool<float>(DataType::Float32, {2, 3, 7, 4}, 3, 2, s, p);
  ExpectMaxPool<std::int8_t>(DataType::Int8, {1, 4, 9, 6}, 3, 2, s, p);
  ExpectMaxPool<float>(DataType::Float32, {1, 16, 8, 8}, 2, 2, {2, 2}, {0, 0, 0, 0});
  ExpectMaxPool<float>(DataType::Float32, {1, 3, 10, 10}, 5, 5, {1, 1}, {2, 2, 2, 2});
}

// An output of one more row or column, whose last window starts inside the input and runs over
// its end (ceil mode), pools that window's part inside the input; one row or column more than
// that is refused.
TEST(ExecuteMaxPool, KeepsALastWindowThatRunsOverTheEnd) {
  struct Case {
    std::vector<std::int32_t> src;
    int kh, kw;
    nyra::ir::Strides s;
    nyra::ir::Padding p;
    std::int32_t oh, ow;
  };
  // Every case asks for more than the floor formula gives in at least one direction. For 7 rows,
  // window 2 and stride 2 the floor is (7 - 2) / 2 + 1 = 3, yet 4 are requested, the last starting
  // at row 6. In the final case the columns go from (10 - 3) / 2 + 1 = 4 to 5, the last window
  // covering columns 8 and 9.
  const Case cases[] = {
      // 2 x 2 windows of stride 2 on odd sides: the last one holds one row and one column.
      {{1, 3, 7, 5}, 2, 2, {2, 2}, {0, 0, 0, 0}, 4, 3},
      // 3 x 3 of stride 2, padding 1: the last window holds the last row alone.
      {{2, 4, 8, 8}, 3, 3, {2, 2}, {1, 1, 1, 1}, 5, 5},
      // 3 x 3 of stride 3 on 34 x 34: the last window starts on the last row.
      {{1, 2, 34, 34}, 3, 3, {3, 3}, {0, 0, 0, 0}, 12, 12},
      // Only across: rows as the floor has them.
      {{1, 5, 6, 10}, 2, 3, {2, 2}, {0, 0, 0, 0}, 3, 5},
  };
  for (const Case& c : cases) {
    const std::vector<std::int32_t> dst{c.src[0], c.src[1], c.oh, c.ow};
    const auto in = RandomInts<float>(Count(c.src), -100, 100, 5);
    std::vector<float> out(Count(dst), -1.0f);
    nyra::ir::MaxPool2d node{MakeTensor("in", DataType::Float32, c.src), c.kh, c.kw, c.s, c.p,
                             MakeTensor("out", DataType::Float32, dst)};
    BufferMap buffers{{"in", const_cast<float*>(in.data())}, {"out", out.data()}};
    ExecuteMaxPool(node, buffers);
    EXPECT_EQ(out, NaiveMaxPool(in, c.src, dst, c.kh, c.kw, c.s, c.p)) << c.oh << "x" << c.ow;
    // A window wholly past the input is no output.
    const std::vector<std::int32_t> past{c.src[0], c.src[1], c.oh + 1, c.ow};
    // The extra row alone has to cause the refusal: in the first case a fifth window would begin
    // at row 4 * 2 = 8 of an input with 7 rows. The buffer is sized for the larger output, so even
    // an accepted call would stay in bounds.
    std::vector<float> more(Count(past));
    nyra::ir::MaxPool2d too_many{MakeTensor("in", DataType::Float32, c.src), c.kh, c.kw, c.s, c.p,
                                 MakeTensor("more", DataType::Float32, past)};
    BufferMap more_buffers{{"in", const_cast<float*>(in.data())}, {"more", more.data()}};
    EXPECT_THROW(ExecuteMaxPool(too_many, more_buffers), dnnl::error) << c.oh << "x" << c.ow;
  }
}

// The extents {1, 4, 4} leave out one dimension while the element counts are those of a valid 2x2
// pooling, 16 in and 4 out, so the rank alone is at fault.
TEST(ExecuteMaxPool, RejectsTensorsThatAreNotFourDimensional) {
  std::vector<float> in(16), out(4);
  nyra::ir::MaxPool2d node{
      MakeTensor("in", DataType::Float32, {1, 4, 4}), 2, 2, {2, 2}, {0, 0, 0, 0},
      MakeTensor("out", DataType::Float32, {1, 2, 2})};
  BufferMap buffers{{"in", in.data()}, {"out", out.data()}};
  EXPECT_THROW(ExecuteMaxPool(node, buffers), dnnl::error);
}

// The Int8 buffer is 4 bytes long while four floats take 16, so the type has to be checked before
// the pooling writes anything; a later check would come after an overrun.
TEST(ExecuteMaxPool, RejectsAnOutputOfAnotherType) {
  std::vector<float> in(16);
  std::vector<std::int8_t> out(4, 3);
  nyra::ir::MaxPool2d node{
      MakeTensor("in", DataType::Float32, {1, 1, 4, 4}), 2, 2, {2, 2}, {0, 0, 0, 0},
      MakeTensor("out", DataType::Int8, {1, 1, 2, 2})};
  BufferMap buffers{{"in", in.data()}, {"out", out.data()}};
  try {
    ExecuteMaxPool(node, buffers);
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Output tensor out of the max pooling holds 4 elements of Int8, but the max "
                 "pooling writes 4 elements of Float32");
  }
  EXPECT_EQ(out, std::vector<std::int8_t>(4, 3));
}

// lhs + rhs over NCHW extents, rhs broadcast where its extent is 1.
template <class T>
std::vector<T> NaiveAdd(const std::vector<T>& a, const std::vector<std::int32_t>& da,
                        const std::vector<T>& b, const std::vector<std::int32_t>& db) {
  // The result takes the extents of the left operand, so broadcasting works in one direction: an
  // extent of 1 on the left against a larger one on the right is not covered.
  std::vector<T> out(a.size());
  for (int n = 0; n < da[0]; ++n)
    for (int c = 0; c < da[1]; ++c)
      for (int h = 0; h < da[2]; ++h)
        for (int w = 0; w < da[3]; ++w) {
          // A coordinate is pinned to 0 where the right side has extent 1. With extents {1, 3, 1,
          // 1}, position (1, 2, 3, 4) reads element ((0 * 3 + 2) * 1 + 0) * 1 + 0 = 2, the value
          // of channel 2.
          const int bn = db[0] == 1 ? 0 : n, bc = db[1] == 1 ? 0 : c, bh = db[2] == 1 ? 0 : h,
                    bw = db[3] == 1 ? 0 : w;
          out[((n * da[1] + c) * da[2] + h) * da[3] + w] =
              a[((n * da[1] + c) * da[2] + h) * da[3] + w] +
              b[((bn * db[1] + bc) * db[2] + bh) * db[3] + bw];
        }
  return out;
}

struct AddCase {
  const char* name;
  nyra::ir::Shape lhs;
  nyra::ir::Shape rhs;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of AddCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class ExecuteAddOp : public ::testing::TestWithParam<AddCase> {};

// Runs one case for one element type. The node keeps the original layouts, so ExecuteAdd has to
// interpret them itself, while the reference gets extents already passed through AsNchw. The
// output has the shape of the left operand, in line with the one-way broadcast of NaiveAdd.
template <class T>
void ExpectAdd(DataType type, const AddCase& c, int lo, int hi) {
  const auto a = RandomInts<T>(static_cast<std::size_t>(c.lhs.size), lo, hi, 11);
  const auto b = RandomInts<T>(static_cast<std::size_t>(c.rhs.size), lo, hi, 12);
  std::vector<T> out(a.size());
  nyra::ir::AddOp node{nyra::ir::Tensor{type, c.lhs, "a"}, nyra::ir::Tensor{type, c.rhs, "b"},
                       nyra::ir::Tensor{type, c.lhs, "out"}};
  BufferMap buffers{
      {"a", const_cast<T*>(a.data())}, {"b", const_cast<T*>(b.data())}, {"out", out.data()}};
  ExecuteAdd(node, buffers);
  EXPECT_EQ(out, NaiveAdd(a, AsNchw(c.lhs).shape, b, AsNchw(c.rhs).shape));
}

// The ranges keep every sum representable: at most 120 in magnitude for Int8 and 240 for UInt8, so
// saturating and wrapping arithmetic would agree. The float operands are whole numbers up to 1000
// in magnitude, whose sums are exact, so plain equality is enough.
TEST_P(ExecuteAddOp, EqualsANaiveBroadcastingAdd) {
  ExpectAdd<float>(DataType::Float32, GetParam(), -1000, 1000);
  ExpectAdd<std::int32_t>(DataType::Int32, GetParam(), -100000, 100000);
  ExpectAdd<std::int8_t>(DataType::Int8, GetParam(), -60, 60);
  ExpectAdd<std::uint8_t>(DataType::UInt8, GetParam(), 0, 120);
}

// ChannelVector and PerChannel describe the same broadcast through different shapes: {3} in layout
// C becomes {1, 3, 1, 1}. Rows compares {1, 1, 4, 6} with {1, 1, 1, 6}, adding one row to all
// four. In Nhwc both operands have equal extents, so the sum does not depend on the storage order.
// The case names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ExecuteAddOp,
    ::testing::Values(AddCase{"Equal", nyra::ir::Shape({2, 3, 4, 5}, nyra::ir::layout::NCHW),
                              nyra::ir::Shape({2, 3, 4, 5}, nyra::ir::layout::NCHW)},
                      AddCase{"PerChannel", nyra::ir::Shape({2, 3, 4, 5}, nyra::ir::layout::NCHW),
                              nyra::ir::Shape({1, 3, 1, 1}, nyra::ir::layout::NCHW)},
                      AddCase{"ChannelVector",
                              nyra::ir::Shape({2, 3, 4, 5}, nyra::ir::layout::NCHW),
                              nyra::ir::Shape({3}, nyra::ir::layout::C)},
                      AddCase{"Scalar", nyra::ir::Shape({1, 16, 3, 3}, nyra::ir::layout::NCHW),
                              nyra::ir::Shape({1}, nyra::ir::layout::C)},
                      AddCase{"Rows", nyra::ir::Shape({4, 6}, nyra::ir::layout::HW),
                              nyra::ir::Shape({1, 6}, nyra::ir::layout::HW)},
                      AddCase{"Nhwc", nyra::ir::Shape({1, 4, 5, 3}, nyra::ir::layout::NHWC),
                              nyra::ir::Shape({1, 4, 5, 3}, nyra::ir::layout::NHWC)}),
    [](const ::testing::TestParamInfo<AddCase>& info) { return info.param.name; });

// Checks the bias addition with its own index arithmetic instead of NaiveAdd. The bias needs one
// value per channel, in either of the shapes the test below passes.
template <class T>
void ExpectBiasAdd(DataType type, const std::vector<std::int32_t>& data_extents,
                   nyra::ir::Shape bias_shape) {
  const auto data = RandomInts<T>(Count(data_extents), -1000, 1000, 21);
  const auto bias = RandomInts<T>(static_cast<std::size_t>(bias_shape.size), -1000, 1000, 22);
  std::vector<T> out(data.size());
  nyra::ir::BiasAdd node{MakeTensor("data", type, data_extents),
                         nyra::ir::Tensor{type, bias_shape, "bias"},
                         MakeTensor("out", type, data_extents)};
  BufferMap buffers{{"data", const_cast<T*>(data.data())},
                    {"bias", const_cast<T*>(bias.data())},
                    {"out", out.data()}};
  ExecuteAdd(node, buffers);
  const int c_ = data_extents[1], hw = data_extents[2] * data_extents[3];
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Dividing by the plane size numbers the channel planes across the whole batch, and the
    // remainder turns that into a channel. For extents {2, 5, 3, 4} a plane has 12 elements, so
    // element 75 lies in plane 6, which is channel 1 of the second batch entry.
    const auto c = static_cast<std::size_t>((static_cast<int>(i) / hw) % c_);
    ASSERT_EQ(out[i], static_cast<T>(data[i] + bias[c])) << "element " << i;
  }
}

TEST(ExecuteBiasAdd, AddsBiasOfChannelCToEveryElementOfChannelC) {
  ExpectBiasAdd<float>(DataType::Float32, {2, 5, 3, 4}, nyra::ir::Shape({5}, nyra::ir::layout::C));
  ExpectBiasAdd<std::int32_t>(DataType::Int32, {1, 16, 7, 7},
                              nyra::ir::Shape({16}, nyra::ir::layout::C));
  ExpectBiasAdd<std::int32_t>(DataType::Int32, {2, 3, 2, 2},
                              nyra::ir::Shape({1, 3, 1, 1}, nyra::ir::layout::NCHW));
}

// Float32 and Int32 elements are both four bytes wide, so the buffer size in bytes matches; the
// refusal must come from comparing the types. An addition that ran would leave 3.0f where the test
// expects the old 0.5f.
TEST(ExecuteAdd, RejectsAnOutputThatDoesNotHoldTheSum) {
  std::vector<float> a(6, 1.0f), b(6, 2.0f), out(6, 0.5f);
  nyra::ir::AddOp node{MakeTensor("a", DataType::Float32, {1, 1, 2, 3}),
                       MakeTensor("b", DataType::Float32, {1, 1, 2, 3}),
                       MakeTensor("out", DataType::Int32, {1, 1, 2, 3})};
  BufferMap buffers{{"a", a.data()}, {"b", b.data()}, {"out", out.data()}};
  try {
    ExecuteAdd(node, buffers);
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Output tensor out of the addition holds 6 elements of Int32, but the addition "
                 "writes 6 elements of Float32");
  }
  EXPECT_EQ(out, std::vector<float>(6, 0.5f));
}

// Width 3 against width 2 is neither equal nor broadcastable. The output matches the left operand
// in type and extents, so the mismatch between operands is the only fault, and it surfaces as
// dnnl::error.
TEST(ExecuteAdd, MismatchedOperandsFailInOneDnn) {
  std::vector<float> a(6), b(4), out(6);
  nyra::ir::AddOp node{MakeTensor("a", DataType::Float32, {1, 1, 2, 3}),
                       MakeTensor("b", DataType::Float32, {1, 1, 2, 2}),
                       MakeTensor("out", DataType::Float32, {1, 1, 2, 3})};
  BufferMap buffers{{"a", a.data()}, {"b", b.data()}, {"out", out.data()}};
  EXPECT_THROW(ExecuteAdd(node, buffers), dnnl::error);
}

// The result goes straight into the output buffer, except when that buffer is also a source.
TEST(ExecuteAdd, OutputThatIsAlsoAnOperandIsWrittenAfterTheSum) {
  std::vector<float> a{1, 2, 3, 4}, b{10, 20, 30, 40};
  nyra::ir::AddOp node{MakeTensor("a", DataType::Float32, {1, 1, 2, 2}),
                       MakeTensor("b", DataType::Float32, {1, 1, 2, 2}),
                       MakeTensor("out", DataType::Float32, {1, 1, 2, 2})};
  // The output shares the storage of b, so each element of b must have been read before its place
  // is overwritten.
  BufferMap into_b{{"a", a.data()}, {"b", b.data()}, {"out", b.data()}};
  ExecuteAdd(node, into_b);
  EXPECT_EQ(b, (std::vector<float>{11, 22, 33, 44}));
  // A 1x1 window with stride 1 returns its input, so with source and output in one buffer the
  // values must come back unchanged. Any source element overwritten before it was read would show
  // up here.
  std::vector<float> x{1, 5, 2, 4, 3, 0, 7, 6};
  nyra::ir::MaxPool2d pool{MakeTensor("x", DataType::Float32, {1, 2, 2, 2}),  1, 1, {1, 1}, {},
                           MakeTensor("out", DataType::Float32, {1, 2, 2, 2})};
  BufferMap into_x{{"x", x.data()}, {"out", x.data()}};
  ExecuteMaxPool(pool, into_x);
  EXPECT_EQ(x, (std::vector<float>{1, 5, 2, 4, 3, 0, 7, 6}));
}

// Int32 tensors hold accumulators and their biases: every result is exact, also past 2^24 where
// a float computation rounds.
TEST(Int32Operators, ReLUAdditionsAndMaxPoolingAreExact) {
  // The values sit where single precision fails: 16777217 is 2^24 + 1 and would become 16777216,
  // and 2147483647 would round up to 2^31, outside the type. The smallest Int32 checks the other
  // end, which ReLU must turn into 0.
  const std::vector<std::int32_t> x{2147483647, -2147483648, 16777217, -1, 2147482000, 0};
  std::vector<std::int32_t> relu(6, 9);
  nyra::ir::ReLU relu_node{MakeTensor("x", DataType::Int32, {1, 1, 2, 3}),
                           MakeTensor("relu", DataType::Int32, {1, 1, 2, 3})};
  BufferMap relu_buffers{{"x", const_cast<std::int32_t*>(x.data())}, {"relu", relu.data()}};
  ExecuteReLU(relu_node, relu_buffers);
  EXPECT_EQ(relu, (std::vector<std::int32_t>{2147483647, 0, 16777217, 0, 2147482000, 0}));

  // Channel 0 of the bias is 0, channel 1 is 3.
  std::vector<std::int32_t> bias{0, 3}, biased(6, 9);
  // The same six values are now read as two channels of three. The first three, which include both
  // Int32 limits, get bias 0 and stay unchanged; the last three get 3, so -1 becomes 2 and
  // 2147482000 becomes 2147482003.
  nyra::ir::BiasAdd bias_node{MakeTensor("x", DataType::Int32, {1, 2, 1, 3}),
                              MakeTensor("bias", DataType::Int32, {2}),
                              MakeTensor("biased", DataType::Int32, {1, 2, 1, 3})};
  BufferMap bias_buffers{
      {"x", const_cast<std::int32_t*>(x.data())}, {"bias", bias.data()}, {"biased", biased.data()}};
  ExecuteAdd(bias_node, bias_buffers);
  EXPECT_EQ(biased,
            (std::vector<std::int32_t>{2147483647, -2147483648, 16777217, 2, 2147482003, 3}));

  // A tensor right-hand side; the sum wraps in 32 bits as the scalar addition does.
  const std::vector<std::int32_t> y{0, -1, 2, 5, 1, 16777217};
  std::vector<std::int32_t> sum(6, 9);
  nyra::ir::AddOp add_node{MakeTensor("x", DataType::Int32, {1, 1, 2, 3}),
                           MakeTensor("y", DataType::Int32, {1, 1, 2, 3}),
                           MakeTensor("sum", DataType::Int32, {1, 1, 2, 3})};
  BufferMap add_buffers{{"x", const_cast<std::int32_t*>(x.data())},
                        {"y", const_cast<std::int32_t*>(y.data())},
                        {"sum", sum.data()}};
  ExecuteAdd(add_node, add_buffers);
  // The second element shows the wrap: -2147483648 + -1 comes out as 2147483647, where a
  // saturating addition would stay at -2147483648. The other sums fit the type.
  EXPECT_EQ(sum,
            (std::vector<std::int32_t>{2147483647, 2147483647, 16777219, 4, 2147482001, 16777217}));

  // Window 2x2, stride 1, no padding: the maxima 2147482000 and 2147481999, which a float
  // computation gives as 2147481984 both.
  std::vector<std::int32_t> pooled(2, 9);
  // The first window covers -5, 2147481999, 2147482000 and -7, the second 2147481999, 16777216, -7
  // and 16777217. The two maxima differ by one, while neighbouring floats of this size are 128
  // apart.
  const std::vector<std::int32_t> p{-5, 2147481999, 16777216, 2147482000, -7, 16777217};
  nyra::ir::MaxPool2d pool_node{
      MakeTensor("p", DataType::Int32, {1, 1, 2, 3}),     2, 2, {1, 1}, {0, 0, 0, 0},
      MakeTensor("pooled", DataType::Int32, {1, 1, 1, 2})};
  BufferMap pool_buffers{{"p", const_cast<std::int32_t*>(p.data())}, {"pooled", pooled.data()}};
  ExecuteMaxPool(pool_node, pool_buffers);
  EXPECT_EQ(pooled, (std::vector<std::int32_t>{2147482000, 2147481999}));
}

// The exact Int32 pooling against the naive loop, with large values, padding and both orders of
// source and destination.
TEST(Int32Operators, MaxPoolingOfEveryOrderEqualsTheNaiveLoop) {
  const std::vector<std::int32_t> src{2, 3, 7, 6};
  const nyra::ir::Strides s{2, 1};
  const nyra::ir::Padding pad{1, 1, 0, 1};
  // Gives {2, 3, 3, 7}: (7 + 1 + 0 - 3) / 2 is 2 after truncation, plus 1, and (6 + 1 + 1 - 2) / 1
  // + 1 is 7. Unequal extents let a mix-up of height, width or channel change the result.
  const std::vector<std::int32_t> dst{2, 3, (7 + 1 + 0 - 3) / 2 + 1, (6 + 1 + 1 - 2) / 1 + 1};
  // Two thousand million still fits Int32, whose limit is 2147483647, but lies far beyond the
  // whole numbers a float holds exactly.
  std::vector<std::int32_t> in = RandomInts<std::int32_t>(Count(src), -2000000000, 2000000000, 5);
  const std::vector<std::int32_t> want = NaiveMaxPool(in, src, dst, 3, 2, s, pad);
  // NCHW index of (n, c, h, w) in an NHWC buffer of the same logical extents.
  const auto nhwc = [](const std::vector<std::int32_t>& e, const std::vector<std::int32_t>& v) {
    // Moves each value from its NCHW position to its NHWC one. For extents {2, 3, 7, 6} the value
    // at n = 0, c = 1, h = 0, w = 2 goes from index (1 * 7 + 0) * 6 + 2 = 44 to (0 * 6 + 2) * 3 +
    // 1 = 7.
    std::vector<std::int32_t> out(v.size());
    for (int n = 0; n < e[0]; ++n)
      for (int c = 0; c < e[1]; ++c)
        for (int h = 0; h < e[2]; ++h)
          for (int w = 0; w < e[3]; ++w)
            out[((n * e[2] + h) * e[3] + w) * e[1] + c] = v[((n * e[1] + c) * e[2] + h) * e[3] + w];
    return out;
  };
  for (const Order src_order : {Order::kNchw, Order::kNhwc}) {
    for (const Order dst_order : {Order::kNchw, Order::kNhwc}) {
      // Only the data is rearranged. The tensors of the node keep their NCHW extents in all four
      // combinations, and the storage order reaches ExecuteMaxPool through its two last arguments.
      // The reference is likewise computed once in NCHW and rearranged for an NHWC output.
      std::vector<std::int32_t> source = src_order == Order::kNhwc ? nhwc(src, in) : in;
      std::vector<std::int32_t> out(Count(dst));
      nyra::ir::MaxPool2d node{MakeTensor("in", DataType::Int32, src), 3, 2, s, pad,
                               MakeTensor("out", DataType::Int32, dst)};
      BufferMap buffers{{"in", source.data()}, {"out", out.data()}};
      ExecuteMaxPool(node, buffers, src_order, dst_order);
      EXPECT_EQ(out, dst_order == Order::kNhwc ? nhwc(dst, want) : want)
          << static_cast<int>(src_order) << " " << static_cast<int>(dst_order);
    }
  }
}

class DnnlOpsDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program again for each death assertion. The fast style
  // only forks, and a fork copies just the calling thread, so a child that relied on OpenMP
  // workers started by an earlier test could hang. The cost is that the body of the test runs
  // again in the child up to the assertion.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DnnlOpsDeathTest, BrainFloatOperandFailsTheTypeCheck) {
  std::vector<std::uint16_t> in(4), out(4);
  nyra::ir::ReLU node{MakeTensor("in", DataType::BrainFloat16, {1, 1, 2, 2}),
                      MakeTensor("out", DataType::BrainFloat16, {1, 1, 2, 2})};
  BufferMap buffers{{"in", in.data()}, {"out", out.data()}};
  // BrainFloat16 is not among the four types ConvertToDnnlType maps, and the failing comparison is
  // the one with Int32. This ends the process with a failed check, unlike the exceptions expected
  // for a bad rank or output.
  EXPECT_CHECK_FAILURE(ExecuteReLU(node, buffers),
                       "Check failed: type == nyra::ir::DataType::Int32 ");
}

TEST_F(DnnlOpsDeathTest, MissingInputIsNamed) {
  std::vector<float> out(4);
  nyra::ir::ReLU node{MakeTensor("lost", DataType::Float32, {1, 1, 2, 2}),
                      MakeTensor("out", DataType::Float32, {1, 1, 2, 2})};
  BufferMap buffers{{"out", out.data()}};
  // The expected text is a regular expression, hence the escaped parentheses. The id of the tensor
  // must appear in it, so a caller can tell which buffer was not supplied.
  EXPECT_CHECK_FAILURE(ExecuteReLU(node, buffers),
                       "Check failed: it != outputs.end\\(\\) Input lost not found");
}

// Both inputs are in the map, so the lookup of the output is what fails. Its message does not
// carry the tensor id, unlike the one for a missing input.
TEST_F(DnnlOpsDeathTest, MissingOutputOfPoolingOrAdditionIsUnallocated) {
  std::vector<float> a(16), b(16);
  nyra::ir::AddOp add{MakeTensor("a", DataType::Float32, {1, 1, 4, 4}),
                      MakeTensor("b", DataType::Float32, {1, 1, 4, 4}),
                      MakeTensor("out", DataType::Float32, {1, 1, 4, 4})};
  nyra::ir::MaxPool2d pool{
      MakeTensor("a", DataType::Float32, {1, 1, 4, 4}),  2, 2, {2, 2}, {0, 0, 0, 0},
      MakeTensor("out", DataType::Float32, {1, 1, 2, 2})};
  BufferMap buffers{{"a", a.data()}, {"b", b.data()}};
  EXPECT_CHECK_FAILURE(ExecuteAdd(add, buffers), "Check failed: out_ptr Unallocated output");
  EXPECT_CHECK_FAILURE(ExecuteMaxPool(pool, buffers), "Check failed: out_ptr Unallocated output");
}

TEST_F(DnnlOpsDeathTest, PoolingAcceptsOnlyMax) {
  std::vector<float> in(16), out(4);
  BufferMap buffers{{"in", in.data()}, {"out", out.data()}};
  // Calls the shared pooling routine directly, because ExecuteMaxPool takes no algorithm. Shapes,
  // types and buffers fit a 2x2 pooling with stride 2, so the algorithm is the only reason left
  // for the check to fail.
  EXPECT_CHECK_FAILURE(
      ExecutePoolingBase(MakeTensor("in", DataType::Float32, {1, 1, 4, 4}),
                         MakeTensor("out", DataType::Float32, {1, 1, 2, 2}), {0, 0, 0, 0}, {2, 2},
                         2, 2, buffers, dnnl::algorithm::pooling_avg_include_padding),
      "Check failed: algo == algorithm::pooling_max ");
}

TEST(DnnlPlanCache, RepeatedCallHitsAndGivesTheSameBits) {
  // The cache outlives a single test, and clearing it also resets the counters. The exact counts
  // below hold only from this starting point.
  ClearDnnlCache();
  const auto a = testing::RandomFloats(2 * 3 * 4 * 5, 1);
  const auto b = testing::RandomFloats(3, 2);
  std::vector<float> first(a.size()), second(a.size());
  nyra::ir::AddOp node{MakeTensor("a", DataType::Float32, {2, 3, 4, 5}),
                       MakeTensor("b", DataType::Float32, {3}),
                       MakeTensor("out", DataType::Float32, {2, 3, 4, 5})};
  BufferMap buffers{{"a", const_cast<float*>(a.data())},
                    {"b", const_cast<float*>(b.data())},
                    {"out", first.data()}};
  ExecuteAdd(node, buffers);
  EXPECT_EQ(GetDnnlCacheStats().misses, 1u);
  // Only the output address changes between the two calls. The second must still be a hit, so a
  // plan must not depend on the buffers it first ran with, and its result must land in the new
  // buffer.
  buffers["out"] = second.data();
  ExecuteAdd(node, buffers);
  const DnnlCacheStats stats = GetDnnlCacheStats();
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.entries, 1u);
  EXPECT_TRUE(testing::BitwiseEqual(first, second));

  // Another shape is another plan.
  nyra::ir::ReLU relu{MakeTensor("a", DataType::Float32, {2, 3, 4, 5}),
                      MakeTensor("out", DataType::Float32, {2, 3, 4, 5})};
  // The output entry still points at the second buffer, which the ReLU now overwrites, so the
  // comparison of the two sums has to come before this call.
  ExecuteReLU(relu, buffers);
  EXPECT_EQ(GetDnnlCacheStats().entries, 2u);
  ClearDnnlCache();
  EXPECT_EQ(GetDnnlCacheStats().entries, 0u);
}

// A primitive forks the team it was built for whatever the caller's count when it runs: a call
// under another thread count builds its own plan, and a call too small for a team is built
// for the calling thread under every count.
TEST(DnnlPlanCache, ThePlanOfALargeCallIsTheCallersThreadCounts) {
  // Kept to restore the process-wide setting at the end. The ASSERT below comes before the first
  // omp_set_num_threads, so an early return from it leaves the count untouched.
  const int threads = omp_get_max_threads();
  // Taken as idle: on a busy machine the two-thread call would be built for one thread too.
  const testing::IdleMachine idle;
  ClearDnnlCache();
  // 16 * 128 * 128 = 262144 elements, exactly the threshold, so this also fixes the boundary: a
  // call that just reaches it already counts as large.
  const std::vector<std::int32_t> large{1, 16, 128, 128};  // kElementwiseMinWork elements
  ASSERT_EQ(static_cast<std::int64_t>(Count(large)), kElementwiseMinWork);
  const auto a = testing::RandomFloats(Count(large), 3);
  std::vector<float> on_two(a.size()), on_one(a.size());
  nyra::ir::ReLU relu{MakeTensor("a", DataType::Float32, large),
                      MakeTensor("out", DataType::Float32, large)};
  BufferMap buffers{{"a", const_cast<float*>(a.data())}, {"out", on_two.data()}};
  omp_set_num_threads(2);
  ExecuteReLU(relu, buffers);
  omp_set_num_threads(1);
  buffers["out"] = on_one.data();
  ExecuteReLU(relu, buffers);
  // The same ReLU missed once for each thread count, so the count is part of what selects a plan
  // for a large call.
  EXPECT_EQ(GetDnnlCacheStats().misses, 2u);
  EXPECT_TRUE(testing::BitwiseEqual(on_two, on_one));

  // With 16 * 8 * 8 = 1024 elements the call is far below the threshold. Run at one thread it adds
  // the third miss; run at two it finds that plan again, which is the single hit. It reuses the
  // front of the larger buffers and overwrites results already compared.
  nyra::ir::ReLU small{MakeTensor("a", DataType::Float32, {1, 16, 8, 8}),
                       MakeTensor("out", DataType::Float32, {1, 16, 8, 8})};
  ExecuteReLU(small, buffers);
  omp_set_num_threads(2);
  ExecuteReLU(small, buffers);
  const DnnlCacheStats stats = GetDnnlCacheStats();
  EXPECT_EQ(stats.misses, 3u);
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.entries, 3u);
  omp_set_num_threads(threads);
  ClearDnnlCache();
}

// A prepared convolution runs on the team of the thread count at each run, not at the run that
// made it: a host that raises its count after the first inference gets the larger team (a new
// plan), and going back finds the first plan again; the results stay the same bits.
TEST(DnnlPlanCache, APreparedConvolutionFollowsTheThreadCountOfEachRun) {
  const int threads = omp_get_max_threads();
  const testing::IdleMachine idle;
  const nyra::ir::Tensor x = MakeTensor("x", DataType::Float32, {1, 64, 16, 16});
  const nyra::ir::Tensor w = MakeTensor("w", DataType::Float32, {64, 64, 3, 3});
  const nyra::ir::Tensor y = MakeTensor("y", DataType::Float32, {1, 64, 16, 16});
  const nyra::ir::Conv2d node{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, 64, x, w, y};
  // Makes sure the convolution is large enough for a team: 64 * 64 * 9 * 16 * 16 = 9437184
  // multiplications. Below the threshold the thread count might make no difference and the test
  // would prove nothing.
  ASSERT_GE(std::int64_t{64} * 64 * 9 * 16 * 16, kConvMinMacs);
  const auto src = testing::RandomFloats(static_cast<std::size_t>(x.shape.size), 5);
  const auto weights = testing::RandomFloats(static_cast<std::size_t>(w.shape.size), 6);
  std::vector<float> out(static_cast<std::size_t>(y.shape.size));
  ClearDnnlCache();
  omp_set_num_threads(1);
  // The buffer addresses are handed over here and Run takes none, so the vectors must keep their
  // storage for as long as the object is used. Refilling the output with std::fill does that;
  // replacing or resizing the vector might not.
  PreparedConv2D conv(node, {src.data(), weights.data(), nullptr, out.data(), nullptr},
                      {{ConvPostOp::Kind::kReLU}}, Order::kNchw, Order::kNchw, true);
  conv.Run();
  // A copy is needed because each later run writes into the same output buffer.
  const std::vector<float> on_one = out;
  const DnnlCacheStats first = GetDnnlCacheStats();

  omp_set_num_threads(2);
  // The convolution ends in a ReLU, so no correct result is negative. Without the refill the
  // output of the first run would still be there and a run that wrote nothing would pass.
  std::fill(out.begin(), out.end(), -1.0f);
  conv.Run();
  const DnnlCacheStats raised = GetDnnlCacheStats();
  // Compared with the earlier counters instead of a fixed number, so the test does not depend on
  // how many cached plans one run needs.
  EXPECT_GT(raised.misses, first.misses) << "the run at two threads used the one-thread plan";
  EXPECT_TRUE(testing::BitwiseEqual(out, on_one));

  omp_set_num_threads(1);
  std::fill(out.begin(), out.end(), -1.0f);
  conv.Run();
  const DnnlCacheStats back = GetDnnlCacheStats();
  // Equal misses show that nothing was built again, and the growing hits show that the plan made
  // at one thread was still in the cache.
  EXPECT_EQ(back.misses, raised.misses);
  EXPECT_GT(back.hits, raised.hits);
  EXPECT_TRUE(testing::BitwiseEqual(out, on_one));
  omp_set_num_threads(threads);
  ClearDnnlCache();
}

TEST(DnnlPlanCache, ConcurrentCallsOnDifferentBuffersGiveTheSequentialResults) {
  constexpr int kThreads = 6;
  const std::vector<std::int32_t> extents{1, 32, 20, 20};
  const std::size_t n = Count(extents);
  nyra::ir::MaxPool2d pool{
      MakeTensor("in", DataType::Float32, extents),    3, 3, {1, 1}, {1, 1, 1, 1},
      MakeTensor("pooled", DataType::Float32, extents)};
  // The pooling keeps the 20x20 extents (20 + 2 - 3 + 1 = 20), so its output can serve as both
  // operands of the addition. The pooling must therefore run before the addition in every pass.
  nyra::ir::AddOp add{pool.output, pool.output, MakeTensor("sum", DataType::Float32, extents)};
  struct Buffers {
    std::vector<float> in, pooled, sum;
  };
  std::vector<Buffers> expected(kThreads), results(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Each slot gets its own random input, so a result that landed in the buffer of another
    // thread, or was computed from it, would differ from the expected one. The input is copied
    // into the second set so that both passes start from the same data.
    expected[t] = {testing::RandomFloats(n, 100 + t), std::vector<float>(n), std::vector<float>(n)};
    results[t] = {expected[t].in, std::vector<float>(n), std::vector<float>(n)};
    BufferMap buffers{{"in", expected[t].in.data()},
                      {"pooled", expected[t].pooled.data()},
                      {"sum", expected[t].sum.data()}};
    ExecuteMaxPool(pool, buffers);
    ExecuteAdd(add, buffers);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The slot number is captured by value because the loop goes on changing it. The two nodes and
    // the result vector are shared by reference; the vector already has its final size, so its
    // elements do not move while the threads run.
    threads.emplace_back([&, t] {
      BufferMap buffers{{"in", results[t].in.data()},
                        {"pooled", results[t].pooled.data()},
                        {"sum", results[t].sum.data()}};
      // Repeating the pair of calls makes it likely that the threads overlap inside the cached
      // primitives; the comparison sees the state left by the last pass.
      for (int repeat = 0; repeat < 20; ++repeat) {
        ExecuteMaxPool(pool, buffers);
        ExecuteAdd(add, buffers);
      }
    });
  }
  // Joining first makes the results safe to read here, and a std::thread destroyed while still
  // joinable would terminate the program.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(testing::BitwiseEqual(results[t].pooled, expected[t].pooled));
    EXPECT_TRUE(testing::BitwiseEqual(results[t].sum, expected[t].sum));
  }
}

}  // namespace
}  // namespace nyra::execute::dnnl_ops
