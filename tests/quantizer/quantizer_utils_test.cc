// Constant quantisation: per-tensor and per-channel scales, rounding, saturation and refusals.
#include "quantizer/quantizer_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nyra {
namespace {

using quantizer::QuantizationParamNodeInfo;

// Each pair is a scale and a zero point. One pair gives per-tensor quantisation, and several give
// one scale per channel along `axis`.
QuantizationParamNodeInfo Params(std::vector<quantizer::QuantizationParameters> pairs,
                                 std::int32_t axis = 0) {
  return {.q_params = std::move(pairs), .axis = axis, .tensor_id = "t"};
}

TEST(QuantizeData, PerTensorRoundsHalvesAwayFromZeroAndSaturates) {
  const ir::Shape shape({6}, ir::layout::C);
  const std::vector<float> values = {0.25f, -0.25f, 0.75f, 1000.0f, -1000.0f, 1.0f};
  // 0.25 / 0.5 = 0.5 becomes 1 and -0.5 becomes -1, where rounding halves to even would give 0 for
  // both.
  EXPECT_EQ(QuantizeData<int>(values, shape, Params({{0.5f, 0}})),
            (std::vector<int>{1, -1, 2, 2000, -2000, 2}));
  // The zero point is added before rounding: -0.25 / 0.5 + 3 = 2.5 rounds to 3, whereas rounding
  // first would give -1 + 3 = 2. Saturation comes last, at 127 and -128.
  EXPECT_EQ(QuantizeData<signed char>(values, shape, Params({{0.5f, 3}})),
            (std::vector<signed char>{4, 3, 5, 127, -128, 5}));
}

TEST(QuantizeData, PerChannelFollowsThePosition) {
  // O x I x H x W along axis 0 with the first zero point; rank 4 along axis 1; rank 1 per
  // element; rank 2 per column.
  const QuantizationParamNodeInfo per_channel = Params({{0.5f, 1}, {0.25f, 7}});
  // The second channel divides by 0.25 but still adds 1, not 7: 3 / 0.25 + 1 = 13.
  EXPECT_EQ(QuantizeData<signed char>({1.0f, -1.0f, 1.0f, 3.0f},
                                      ir::Shape({2, 1, 1, 2}, ir::layout::OIHW), per_channel),
            (std::vector<signed char>{3, -1, 5, 13}));
  EXPECT_EQ(QuantizeData<int>({1.0f, 1.0f, 1.0f, 1.0f}, ir::Shape({1, 2, 1, 2}, ir::layout::NCHW),
                              Params({{0.5f, 0}, {0.25f, 0}}, 1)),
            (std::vector<int>{2, 2, 4, 4}));
  EXPECT_EQ(QuantizeData<int>({1.0f, 1.0f}, ir::Shape({2}, ir::layout::C),
                              Params({{0.5f, 0}, {0.25f, 0}})),
            (std::vector<int>{2, 4}));
  // The axis is 0, yet the scale follows the column: 2, 2 in the second row give 4, 8. Scaling by
  // row would give 2, 2, 8, 8.
  EXPECT_EQ(QuantizeData<int>({1.0f, 1.0f, 2.0f, 2.0f}, ir::Shape({2, 2}, ir::layout::HW),
                              Params({{0.5f, 0}, {0.25f, 0}})),
            (std::vector<int>{2, 4, 4, 8}));
}

TEST(QuantizeData, RefusesWhatTheKernelCannotTake) {
  // Only std::runtime_error becomes text; an exception of another type escapes and fails the test.
  const auto thrown = [](const std::vector<float>& values, const ir::Shape& shape,
                         const QuantizationParamNodeInfo& info) -> std::string {
    try {
      QuantizeData<int>(values, shape, info);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(nothing thrown)";
  };
  const ir::Shape one({1}, ir::layout::C);
  EXPECT_EQ(thrown({1.0f}, one, Params({})),
            "Check failed: param.q_params.size() > 0 (0 vs. 0) No Q params available");
  // Three values fill the 1 x 1 x 3 shape, so the rank is the only ground for refusal.
  EXPECT_EQ(thrown({1.0f, 2.0f, 3.0f}, ir::Shape({1, 1, 3}, ir::layout::NHW), Params({{1.0f, 0}})),
            "Unsupported combination on output shape rank and axis: 3, 0");
  EXPECT_EQ(thrown({1.0f, 2.0f}, one, Params({{1.0f, 0}})),
            "Check failed: values.size() == shape.size (2 vs. 1) Constant value count does not "
            "match its shape");
  // Two scales are neither a single shared one nor enough for three elements.
  EXPECT_EQ(
      thrown({1.0f, 2.0f, 3.0f}, ir::Shape({3}, ir::layout::C), Params({{1.0f, 0}, {1.0f, 0}})),
      "Check failed: count == 1 || (count > 1 && count >= extent) scale count 2 does not "
      "cover the elements of extent 3");
}

}  // namespace
}  // namespace nyra
