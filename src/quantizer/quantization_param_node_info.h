// The quantizer's per-tensor quantisation record, exchanged between the observers, the quantizer
// interface and the quantize transform in maps keyed by tensor id.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ir/tensor.h"

namespace nyra::quantizer {

// One scale and zero point.
struct QuantizationParameters {
  float scale = 0.0f;
  std::int32_t zero_point = 0;
};

// "[" scale ", " zero point "]", the scale in the stream's float format, e.g. [0.25, -3].
std::ostream& operator<<(std::ostream& os, const QuantizationParameters& params);

// The quantisation domain of one tensor: one pair per tensor, or one per channel along `axis`.
struct QuantizationParamNodeInfo {
  std::vector<QuantizationParameters> q_params;
  std::int32_t axis = 0;
  std::string tensor_id;
  ir::DataType dtype = ir::DataType::UInt8;
};

// Tensor id -> the domain of that tensor; every entry's key equals its tensor_id.
using QuantizationInfoMap = std::map<std::string, QuantizationParamNodeInfo>;

}  // namespace nyra::quantizer
