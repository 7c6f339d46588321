// The fixed table behind OperatorIdToStr.
#include "ir/short_names.h"

#include <map>

namespace nyra::ir {

std::string OperatorIdToStr(std::int32_t index) {
  // Built once, under the thread-safe initialisation of a function-local static, and only
  // read afterwards.
  static const std::map<std::int32_t, std::string> kNames = {
      {0, "Var"},
      {1, "f32Const"},
      {2, "i32Const"},
      {3, "ReLU"},
      {4, "Add"},
      {5, "Quant"},
      {6, "DeQuant"},
      {7, "Conv2d"},
      {8, "Clip"},
      {9, "QConv"},
      {10, "QAdd"},
      {11, "QMul"},
      {12, "ReQuant"},
      {13, "Bias"},
      {14, "Cast"},
      {15, "Pad"},
      {16, "i8Const"},
      {17, "ActReg"},
      {18, "ActRes"},
      {19, "Upsample"},
      {20, "Output"},
      {21, "MaxPool2d"},
      {22, "LeakyReLU"},
      {23, "SiLU"},
      {24, "HSwish"},
      {25, "Fc"},
      {26, "AvgPooling2d"},
      {27, "Mean"},
      {28, "Concat"},
      {29, "UpsamplingFp"},
      {30, "MinMaxObserver"},
      {31, "MovingAvgObserver"},
      {32, "HistogramObserver"},
      {33, "LeakyReLU"},
      {34, "SiLU"},
      {35, "HSwish"},
      {36, "HardTanh"},
      {37, "TransConv2d"},
      {38, "QuantizedTransConv2d"},
      {39, "GELU"},
      {40, "Sigmoid"},
      {41, "LayerNorm"},
      {42, "MatMul"},
      {43, "Attention"},
      {44, "ActRegularBf16"},
      {45, "ActResidualBf16"},
      {46, "ActInternal"},
      {47, "ConvertMatMulLayout"},
      {48, "MatReduceMax"},
      {49, "ConvertType"},
      {50, "Transpose"},
  };
  return kNames.at(index);
}

}  // namespace nyra::ir
