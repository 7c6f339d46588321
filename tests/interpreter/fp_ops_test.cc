// The float and bf16 resampling kernel: the worked tables of every mode and method, the bf16
// rounding of each step, and the refusals of the kernel and of the float32 operator.
#include "interpreter/fp_ops.h"
#include "support/check_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "f32_graph_runner.h"
#include "interpreter_test_util.h"

namespace nyra::execute::interpreter {
namespace {

using brain_float::bf16;
using testing::DataType;
using testing::F32GraphRunner;
using testing::T;

// Checks the resampling kernel by calling it directly on small planes, and the operator around it
// through graphs run by F32GraphRunner. Upsample wraps the float kernel: shapes from Nchw, a
// freshly allocated output, the method and mode as texts. Its results are compared exactly with
// worked values, many of them grown from the 2x2 plane k2x2. The bf16 rounding test recomputes
// coordinates and neighbours itself, passes them to ReferenceBf16 and compares raw bits. Unknown
// texts are refused in two places with different wording, by Bind for a graph and by the kernel
// when it is called.
ir::Shape Nchw(std::int32_t n, std::int32_t c, std::int32_t h, std::int32_t w) {
  return ir::Shape({n, c, h, w}, ir::layout::NCHW);
}

std::vector<float> Upsample(const std::vector<float>& input, const ir::Shape& in,
                            const ir::Shape& out, const std::string& method,
                            const std::string& mode) {
  // Prefilled with a value that no expected table contains, so an output element the kernel skips
  // shows up in the comparison.
  std::vector<float> output(static_cast<std::size_t>(out.size), -99.0f);
  ExecuteUpsamplingFp32(output.data(), input.data(), in, out, method, mode);
  return output;
}

const std::vector<float> k2x2{1, 2, 3, 4};

struct UpsamplingCase {
  const char* name;
  const char* method;
  const char* mode;
  std::vector<float> expected;  // 1x1x4x4 from k2x2
};

void PrintTo(const UpsamplingCase& c, std::ostream* os) { *os << c.name; }

class UpsamplingTable : public ::testing::TestWithParam<UpsamplingCase> {};

TEST_P(UpsamplingTable, TwoByTwoToFourByFour) {
  const UpsamplingCase& c = GetParam();
  EXPECT_EQ(Upsample(k2x2, Nchw(1, 1, 2, 2), Nchw(1, 1, 4, 4), c.method, c.mode), c.expected);
}

// Both modes repeat a pixel over a 2x2 block. Asymmetric positions 0, 0.5, 1, 1.5 fall to columns
// 0, 0, 1, 1; align_corners positions 0, 1/3, 2/3, 1 go to the nearest, which gives the same
// columns.
const std::vector<float> kNearest{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};

// Half-pixel column i lies at (i + 0.5) * 0.5 - 0.5, that is -0.25, 0.25, 0.75, 1.25. Neighbours
// outside the plane are clamped to its edge, so the ends give 1 and 2, and 0.25 gives 1 + (2 - 1)
// * 0.25 = 1.25. Asymmetric bilinear reads at i * 0.5, and at 1.5 it gets the edge value 2.
INSTANTIATE_TEST_SUITE_P(
    Modes, UpsamplingTable,
    ::testing::Values(
        UpsamplingCase{"NearestAsymmetric", "nearest_neighbor", "asymmetric", kNearest},
        UpsamplingCase{"NearestAlignCorners", "nearest_neighbor", "align_corners", kNearest},
        UpsamplingCase{
            "BilinearHalfPixel",
            "bilinear",
            "half_pixel",
            {1, 1.25, 1.75, 2, 1.5, 1.75, 2.25, 2.5, 2.5, 2.75, 3.25, 3.5, 3, 3.25, 3.75, 4}},
        UpsamplingCase{
            "LinearHalfPixel",
            "linear",
            "half_pixel",
            {1, 1.25, 1.75, 2, 1.5, 1.75, 2.25, 2.5, 2.5, 2.75, 3.25, 3.5, 3, 3.25, 3.75, 4}},
        UpsamplingCase{"BilinearAsymmetric",
                       "bilinear",
                       "asymmetric",
                       {1, 1.5, 2, 2, 2, 2.5, 3, 3, 3, 3.5, 4, 4, 3, 3.5, 4, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// The corners of input and output coincide, so the step is (2 - 1) / (4 - 1) = 1/3 and the outer
// rows are the input rows interpolated in thirds.
TEST(Upsampling, BilinearAlignCornersRows) {
  const std::vector<float> out =
      Upsample(k2x2, Nchw(1, 1, 2, 2), Nchw(1, 1, 4, 4), "bilinear", "align_corners");
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4),
            (std::vector<float>{1, 1.3333334f, 1.6666667f, 2}));
  EXPECT_EQ(std::vector<float>(out.end() - 4, out.end()),
            (std::vector<float>{3, 3.3333333f, 3.6666667f, 4}));
}

TEST(Upsampling, DownsamplingTakesEverySecondColumn) {
  EXPECT_EQ(
      Upsample({1, 2, 3, 4}, Nchw(1, 1, 1, 4), Nchw(1, 1, 1, 2), "nearest_neighbor", "asymmetric"),
      (std::vector<float>{1, 3}));
}

TEST(Upsampling, AlignCornersWithOneOutputReadsPositionZero) {
  EXPECT_EQ(Upsample(k2x2, Nchw(1, 1, 2, 2), Nchw(1, 1, 1, 1), "bilinear", "align_corners"),
            (std::vector<float>{1}));
  EXPECT_EQ(Upsample(k2x2, Nchw(1, 1, 2, 2), Nchw(1, 1, 1, 3), "nearest_neighbor", "align_corners"),
            (std::vector<float>{1, 2, 2}));
}

TEST(Upsampling, PlanesFollowBatchAndChannel) {
  // Two batches of two channels, each plane constant: every output plane copies its own.
  const std::vector<float> in{1, 1, 2, 2, 3, 3, 4, 4};
  const std::vector<float> out =
      Upsample(in, Nchw(2, 2, 1, 2), Nchw(2, 2, 2, 3), "bilinear", "half_pixel");
  // Interpolating between equal values gives that value at any position, so a wrong number points
  // to a mix-up of planes.
  for (int plane = 0; plane < 4; ++plane) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[plane * 6 + i], plane + 1) << plane << " " << i;
  }
}

// p00 + (p01 - p00) * dx and so on, every step a bf16 operation, the fractions rounded first.
bf16 ReferenceBf16(bf16 p00, bf16 p01, bf16 p10, bf16 p11, float dx, float dy) {
  // Each intermediate is stored as a bf16, because one float expression would round once at its
  // end and could miss the kernel's result in the last bits.
  const bf16 bx(dx, true);
  const bf16 by(dy, true);
  bf16 top = p01 - p00;
  top = top * bx;
  top = p00 + top;
  bf16 bottom = p11 - p10;
  bottom = bottom * bx;
  bottom = p10 + bottom;
  bf16 result = bottom - top;
  result = result * by;
  return top + result;
}

TEST(UpsamplingBf16, RoundsEveryStepToBf16) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  std::vector<bf16> in(3 * 5);
  for (bf16& v : in) v = bf16(dist(rng), true);
  const ir::Shape in_shape = Nchw(1, 1, 3, 5);
  const ir::Shape out_shape = Nchw(1, 1, 7, 11);
  std::vector<bf16> out(7 * 11);
  ExecuteUpsamplingBf16(out.data(), in.data(), in_shape, out_shape, "bilinear", "half_pixel");
  for (int j = 0; j < 7; ++j) {
    // The scale is divided in float, widened to double and the position narrowed back to float;
    // another order of roundings could shift the fraction. For j = 0 the position is 0.5 * 3 / 7 -
    // 0.5 = -0.2857.
    const float y = static_cast<float>((j + 0.5) * static_cast<double>(3.0f / 7.0f) - 0.5);
    // floor, not truncation: -0.2857 belongs to row -1 with fraction 0.7143. Both neighbours then
    // clamp to row 0, so the fraction has no effect.
    const int y0 = static_cast<int>(std::floor(y));
    const int ya = std::clamp(y0, 0, 2), yb = std::clamp(y0 + 1, 0, 2);
    for (int i = 0; i < 11; ++i) {
      const float x = static_cast<float>((i + 0.5) * static_cast<double>(5.0f / 11.0f) - 0.5);
      const int x0 = static_cast<int>(std::floor(x));
      const int xa = std::clamp(x0, 0, 4), xb = std::clamp(x0 + 1, 0, 4);
      const bf16 expected = ReferenceBf16(in[ya * 5 + xa], in[ya * 5 + xb], in[yb * 5 + xa],
                                          in[yb * 5 + xb], x - x0, y - y0);
      EXPECT_EQ(out[j * 11 + i].Raw(), expected.Raw()) << j << " " << i;
    }
  }
}

TEST(UpsamplingBf16, NearestCopiesTheBits) {
  const std::vector<bf16> in{bf16::FromRaw(0x3F81), bf16::FromRaw(0xFFC0)};
  std::vector<bf16> out(4);
  ExecuteUpsamplingBf16(out.data(), in.data(), Nchw(1, 1, 1, 2), Nchw(1, 1, 1, 4),
                        "nearest_neighbor", "asymmetric");
  EXPECT_EQ(out[0].Raw(), 0x3F81);
  EXPECT_EQ(out[1].Raw(), 0x3F81);
  EXPECT_EQ(out[2].Raw(), 0xFFC0);
  EXPECT_EQ(out[3].Raw(), 0xFFC0);
}

TEST(UpsamplingFpImpl, RunsTheKernelForTheNode) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 1, 2, 2});
  const ir::Tensor y = T("y", DataType::Float32, {1, 1, 4, 4});
  F32GraphRunner run;
  run.Input(x, k2x2).Node(ir::UpsamplingFp{x, "nearest_neighbor", "asymmetric", y});
  EXPECT_EQ(run.Run(y), kNearest);
}

TEST(UpsamplingFpImpl, RefusesPlanesItCannotRead) {
  const ir::Tensor x = T("x", DataType::Float32, {1, 1, 2, 2});
  const std::vector<ir::Tensor> outputs{T("more_channels", DataType::Float32, {1, 2, 4, 4}),
                                        T("rank3", DataType::Float32, {1, 4, 4})};
  for (const ir::Tensor& y : outputs) {
    F32GraphRunner run;
    run.Input(x, k2x2).Node(ir::UpsamplingFp{x, "bilinear", "asymmetric", y});
    try {
      run.Bind();
      ADD_FAILURE() << "no error for " << y.id;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("UpsamplingFp " + y.id), std::string::npos) << e.what();
    }
  }
  // A plane of height 0 has no edge row to clamp to, so a non-empty output cannot be filled from
  // it.
  const ir::Tensor empty = T("empty", DataType::Float32, {1, 1, 0, 2});
  F32GraphRunner run;
  run.Input(empty, std::vector<float>{})
      .Node(ir::UpsamplingFp{empty, "bilinear", "asymmetric",
                             T("from_empty", DataType::Float32, {1, 1, 2, 2})});
  EXPECT_THROW(run.Bind(), std::runtime_error);
}

// The texts are the host's: the kernel throws, the mode before the method.
TEST(UpsamplingKernel, UnknownModeIsReportedBeforeTheMethod) {
  // Both texts are unknown here, and the message names the mode; the next expectation has a valid
  // mode, so the method is named.
  EXPECT_THAT(
      [] { Upsample(k2x2, Nchw(1, 1, 2, 2), Nchw(1, 1, 4, 4), "cubic", "tf_crop_and_resize"); },
      ::testing::ThrowsMessage<std::runtime_error>(
          "Check failed: coord_trans_mode_map.contains(coordinate_transformation_mode) "
          "Unsupported coordinate transformation mode: tf_crop_and_resize"));
  EXPECT_THAT([] { Upsample(k2x2, Nchw(1, 1, 2, 2), Nchw(1, 1, 4, 4), "cubic", "half_pixel"); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  "Check failed: upsampling_method_map.contains(method_str) Unsupported "
                  "upsampling method: cubic"));
}

// A stored graph's texts are checked when it is bound, before any run.
TEST(UpsamplingFpImpl, BindingRefusesUnknownTexts) {
  const struct {
    const char* method;
    const char* mode;
    const char* message;
  } cases[] = {
      {"cubic", "half_pixel",
       "UpsamplingFp up: unknown upsampling method 'cubic' (known: bilinear, linear, "
       "nearest_neighbor)"},
      {"bilinear", "tf_crop_and_resize",
       "UpsamplingFp up: unknown coordinate transformation mode 'tf_crop_and_resize' (known: "
       "align_corners, asymmetric, half_pixel)"},
  };
  for (const auto& c : cases) {
    const ir::Tensor x = T("x", DataType::Float32, {1, 1, 2, 2});
    F32GraphRunner run;
    run.Input(x, {1, 2, 3, 4})
        .Node(ir::UpsamplingFp{x, c.method, c.mode, T("up", DataType::Float32, {1, 1, 4, 4})});
    // Nothing but Bind is called, and the wording differs from the kernel's own, so the refusal
    // comes from the binding.
    EXPECT_THAT([&] { run.Bind(); }, ::testing::ThrowsMessage<std::runtime_error>(c.message));
  }
}

}  // namespace
}  // namespace nyra::execute::interpreter
