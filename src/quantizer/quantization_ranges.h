// The integer ranges of the quantized data types and the validity of collected min/max
// statistics.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ir/tensor.h"

namespace nyra::quantizer {

// (qmin, qmax) of `dtype`: Int8 [-128, 127] (reduced [-64, 63]), UInt8 [0, 255] (reduced
// [0, 127]). Any other type throws std::runtime_error "Unsupported target type for
// quantization".
std::pair<std::int64_t, std::int64_t> CalculateQtzRanges(ir::DataType dtype, bool reduced_range);

// False when either vector is empty or some channel was never measured (a minimum still at
// FLT_MAX or a maximum still at -FLT_MAX); NaN elements pass.
bool CheckMinMaxValid(const std::vector<float>& min, const std::vector<float>& max);

}  // namespace nyra::quantizer
