// Integer ranges of the quantized types and the check of min/max statistics.
#include "quantizer/quantization_ranges.h"

#include <algorithm>
#include <cfloat>
#include <stdexcept>

namespace nyra::quantizer {

// The reduced range halves the number of levels: Int8 falls from 256 values to 128 (-64 to 63),
// and UInt8 likewise (0 to 127).
std::pair<std::int64_t, std::int64_t> CalculateQtzRanges(ir::DataType dtype, bool reduced_range) {
  switch (dtype) {
    case ir::DataType::Int8:
      return reduced_range ? std::pair<std::int64_t, std::int64_t>{-64, 63}
                           : std::pair<std::int64_t, std::int64_t>{-128, 127};
    case ir::DataType::UInt8:
      return reduced_range ? std::pair<std::int64_t, std::int64_t>{0, 127}
                           : std::pair<std::int64_t, std::int64_t>{0, 255};
    // These types leave the switch and reach the throw below, as would a value outside the
    // enumerators.
    case ir::DataType::Int32:
    case ir::DataType::Float32:
    case ir::DataType::BrainFloat16:
      break;
  }
  throw std::runtime_error("Unsupported target type for quantization");
}

bool CheckMinMaxValid(const std::vector<float>& min, const std::vector<float>& max) {
  // any_of is false on an empty range, so without this test empty statistics would count as
  // measured.
  if (min.empty() || max.empty()) return false;
  // One unmeasured channel rejects the whole tensor: minima {-1, FLT_MAX} give false.
  const bool unmeasured_min =
      std::any_of(min.begin(), min.end(), [](float v) { return v == FLT_MAX; });
  const bool unmeasured_max =
      std::any_of(max.begin(), max.end(), [](float v) { return v == -FLT_MAX; });
  return !unmeasured_min && !unmeasured_max;
}

}  // namespace nyra::quantizer
