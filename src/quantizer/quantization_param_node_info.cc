// The text form of a scale and zero point.
#include "quantizer/quantization_param_node_info.h"

namespace nyra::quantizer {

std::ostream& operator<<(std::ostream& os, const QuantizationParameters& params) {
  return os << "[" << params.scale << ", " << params.zero_point << "]";
}

}  // namespace nyra::quantizer
