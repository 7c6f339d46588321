// The canonical form of matrix-layout shapes.
#include "virtual/bf16/standardise_matmul_shape.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nyra::compile {
namespace {

// Runs StandariseMatMulShape over a table of shapes and then over two malformed ones. A batch of
// single-row matrices folds into one matrix of many rows, so {4, 1, 64} becomes {1, 4, 64}, and a
// one-row HW matrix loses its height, so {1, 768} becomes {768} in layout W. The other table rows
// must come back unchanged, including an NCHW shape with single rows.
TEST(StandariseMatMulShape, SingleRowsFold) {
  struct Case {
    const char* name;
    ir::Shape in;
    ir::Shape out;
  };
  const Case cases[] = {
      {"BatchOfRows", ir::Shape({4, 1, 64}, ir::layout::NHW),
       ir::Shape({1, 4, 64}, ir::layout::NHW)},
      {"OneRow", ir::Shape({1, 1, 64}, ir::layout::NHW), ir::Shape({1, 1, 64}, ir::layout::NHW)},
      {"Matrices", ir::Shape({4, 2, 64}, ir::layout::NHW), ir::Shape({4, 2, 64}, ir::layout::NHW)},
      {"RowMatrix", ir::Shape({1, 768}, ir::layout::HW), ir::Shape({768}, ir::layout::W)},
      {"Matrix", ir::Shape({3, 768}, ir::layout::HW), ir::Shape({3, 768}, ir::layout::HW)},
      {"Vector", ir::Shape({768}, ir::layout::W), ir::Shape({768}, ir::layout::W)},
      {"Conv", ir::Shape({1, 1, 1, 8}, ir::layout::NCHW),
       ir::Shape({1, 1, 1, 8}, ir::layout::NCHW)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ir::Shape out = StandariseMatMulShape(c.in);
    // The four fields are compared one by one, so a fold that updates the axes but leaves the old
    // rank or layout behind fails here.
    EXPECT_EQ(out.shape, c.out.shape);
    EXPECT_EQ(out.rank, c.out.rank);
    EXPECT_EQ(out.size, c.out.size);
    EXPECT_EQ(out.layout, c.out.layout);
  }
}

TEST(StandariseMatMulShape, RankNotFittingTheLayoutThrows) {
  ir::Shape nhw({4, 64}, ir::layout::HW);
  // Overwriting the layout after construction leaves two axes under a three-axis layout, hence
  // "rank 2. Provided 3".
  nhw.layout = ir::layout::NHW;
  ir::Shape hw({1, 4, 64}, ir::layout::NHW);
  hw.layout = ir::layout::HW;
  const std::pair<ir::Shape, std::string> cases[] = {
      {nhw, "Unpack size incorrect for rank 2. Provided 3"},
      {hw, "Unpack size incorrect for rank 3. Provided 2"}};
  for (const auto& [shape, message] : cases) {
    try {
      StandariseMatMulShape(shape);
      ADD_FAILURE() << message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace nyra::compile
