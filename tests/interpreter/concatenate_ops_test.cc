// Channel-wise concatenation: the float32 operator, the integer kernel instances, the depth
// check and the refusals of the float32 operator.
#include "interpreter/concatenate_ops.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "f32_graph_runner.h"
#include "interpreter_test_util.h"

namespace nyra::execute::interpreter {
namespace {

using testing::DataType;
using testing::F32GraphRunner;
using testing::T;

// Gives count values rising by one from first. Whole numbers this small are exact in float, so
// results can be compared with plain equality.
std::vector<float> Iota(std::size_t count, float first) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

TEST(ConcatenateFpImpl, StacksChannelsBatchByBatch) {
  const ir::Tensor a = T("a", DataType::Float32, {2, 2, 4, 4});
  const ir::Tensor b = T("b", DataType::Float32, {2, 3, 4, 4});
  const ir::Tensor y = T("y", DataType::Float32, {2, 5, 4, 4});
  F32GraphRunner run;
  // Starting b at 1000 keeps its values apart from those of a, which end at 63, so a misplaced
  // block shows which input it came from.
  run.Input(a, Iota(64, 0)).Input(b, Iota(96, 1000)).Node(ir::Concatenate{{a, b}, 3, y});
  std::vector<float> expected;
  // Per batch, a gives 2 * 4 * 4 = 32 values and b gives 3 * 4 * 4 = 48, so batch 1 resumes at 32
  // and 1048. With a single batch, appending all of b after all of a would look the same.
  for (int batch = 0; batch < 2; ++batch) {
    const std::vector<float> from_a = Iota(32, 32.0f * batch);
    const std::vector<float> from_b = Iota(48, 1000.0f + 48.0f * batch);
    expected.insert(expected.end(), from_a.begin(), from_a.end());
    expected.insert(expected.end(), from_b.begin(), from_b.end());
  }
  EXPECT_EQ(run.Run(y), expected);
}

TEST(ConcatImpl, CopiesIntegerValuesUnchanged) {
  const ir::Concatenate node{
      {T("a", DataType::Int8, {1, 2, 1, 1}), T("b", DataType::Int8, {1, 1, 1, 1})},
      1,
      T("y", DataType::Int8, {1, 3, 1, 1})};
  // -128 and 127 are the ends of the int8 range, where an added offset or a rescaling could not go
  // unnoticed.
  const std::vector<std::int8_t> a{-128, 5}, b{127};
  std::vector<std::int8_t> out(3);
  ConcatImpl<std::int8_t>(node, out.data(), {a.data(), b.data()});
  EXPECT_EQ(out, (std::vector<std::int8_t>{-128, 5, 127}));
}

TEST(ConcatenateFpImpl, RefusesNodesWithoutInputsOrOfAnotherBatch) {
  F32GraphRunner empty;
  // The node doesn't read x; its own input list is empty.
  empty.Input(T("x", DataType::Float32, {1}), {1})
      .Node(ir::Concatenate{{}, 1, T("none", DataType::Float32, {1, 1, 1, 1})});
  EXPECT_THROW(empty.Bind(), std::runtime_error);
  const ir::Tensor a = T("a", DataType::Float32, {1, 1, 1, 1});
  F32GraphRunner batch;
  // The channel counts agree at 1, leaving the batch, 1 against 2, as the only mismatch.
  batch.Input(a, {1}).Node(ir::Concatenate{{a}, 1, T("two", DataType::Float32, {2, 1, 1, 1})});
  EXPECT_THROW(batch.Bind(), std::runtime_error);
}

TEST(ConcatenateDeathTest, ChannelsMustAddUpToTheOutput) {
  // The threadsafe style runs the test again from its start in a new process, instead of carrying
  // on in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ir::Tensor a = T("a", DataType::Float32, {1, 2, 4, 4});
  const ir::Tensor b = T("b", DataType::Float32, {1, 3, 4, 4});
  F32GraphRunner run;
  // The inputs bring 2 + 3 = 5 channels while y declares 6.
  run.Input(a, Iota(32, 0))
      .Input(b, Iota(48, 0))
      .Node(ir::Concatenate{{a, b}, 1, T("y", DataType::Float32, {1, 6, 4, 4})});
  EXPECT_CHECK_FAILURE(run.Evaluate(), "Check failed: expected_depth == out_shape.shape.at\\(1\\)");
  F32GraphRunner narrow;
  const ir::Tensor c = T("c", DataType::Float32, {1, 3, 4, 2});
  // Here the depth is right, 2 + 3 = 5, and only the last extent differs, 2 in c against 4 in a.
  narrow.Input(a, Iota(32, 0))
      .Input(c, Iota(24, 0))
      .Node(ir::Concatenate{{a, c}, 1, T("z", DataType::Float32, {1, 5, 4, 4})});
  EXPECT_CHECK_FAILURE(narrow.Evaluate(),
                       "Check failed: input.shape.shape.at\\(3\\) == first_shape.shape.at\\(3\\)");
}

}  // namespace
}  // namespace nyra::execute::interpreter
