// Operator short names by internal variant index.
#include "ir/short_names.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/node_variant.h"

namespace nyra::ir {
namespace {

TEST(OperatorIdToStr, NamesEveryInternalIndex) {
  const std::vector<std::string> names = {"Var",
                                          "f32Const",
                                          "i32Const",
                                          "ReLU",
                                          "Add",
                                          "Quant",
                                          "DeQuant",
                                          "Conv2d",
                                          "Clip",
                                          "QConv",
                                          "QAdd",
                                          "QMul",
                                          "ReQuant",
                                          "Bias",
                                          "Cast",
                                          "Pad",
                                          "i8Const",
                                          "ActReg",
                                          "ActRes",
                                          "Upsample",
                                          "Output",
                                          "MaxPool2d",
                                          "LeakyReLU",
                                          "SiLU",
                                          "HSwish",
                                          "Fc",
                                          "AvgPooling2d",
                                          "Mean",
                                          "Concat",
                                          "UpsamplingFp",
                                          "MinMaxObserver",
                                          "MovingAvgObserver",
                                          "HistogramObserver",
                                          "LeakyReLU",
                                          "SiLU",
                                          "HSwish",
                                          "HardTanh",
                                          "TransConv2d",
                                          "QuantizedTransConv2d",
                                          "GELU",
                                          "Sigmoid",
                                          "LayerNorm",
                                          "MatMul",
                                          "Attention",
                                          "ActRegularBf16",
                                          "ActResidualBf16",
                                          "ActInternal",
                                          "ConvertMatMulLayout",
                                          "MatReduceMax",
                                          "ConvertType",
                                          "Transpose"};
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kInternalNodeCount));
  for (std::int32_t i = 0; i < kInternalNodeCount; ++i) {
    EXPECT_EQ(OperatorIdToStr(i), names[static_cast<std::size_t>(i)]) << i;
  }
}

TEST(OperatorIdToStr, IntegerAndFloatActivationsShareNames) {
  EXPECT_EQ(OperatorIdToStr(22), OperatorIdToStr(33));
  EXPECT_EQ(OperatorIdToStr(23), OperatorIdToStr(34));
  EXPECT_EQ(OperatorIdToStr(24), OperatorIdToStr(35));
}

TEST(OperatorIdToStr, IndicesOutsideTheVariantThrow) {
  for (const std::int32_t index : {-1, kInternalNodeCount}) {
    try {
      OperatorIdToStr(index);
      ADD_FAILURE() << "expected std::out_of_range for " << index;
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), "map::at");
    }
  }
}

TEST(OperatorIdToStr, ReturnsACopy) {
  std::string name = OperatorIdToStr(0);
  name += "changed";
  EXPECT_EQ(OperatorIdToStr(0), "Var");
}

}  // namespace
}  // namespace nyra::ir
