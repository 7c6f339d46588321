// Constant quantisation: the checks that a constant read from host bytes can fail, then the
// interpreter's quantize kernel.
#include "quantizer/quantizer_utils.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/user_error.h"
#include "interpreter/quantized_ops.h"

namespace nyra {
namespace {

// The kernel ends the process on a shape it cannot index or a scale list that does not cover its
// axis; a constant of the host's network must fail as an error instead, so both are checked here
// first, with the kernel's texts.
void CheckQuantizable(const std::vector<float>& values, const ir::Shape& shape, int scale_count,
                      int axis) {
  if (values.size() != static_cast<std::size_t>(shape.size)) {
    FailCheckValues("values.size() == shape.size", values.size(), shape.size,
                    "Constant value count does not match its shape");
  }
  std::int64_t extent = 0;
  std::string axis_name;
  if (shape.rank == 4 && (axis == 0 || axis == 1)) {
    extent = shape.at(static_cast<std::size_t>(axis));
    axis_name = axis == 1 ? "extent 1" : "extent 0";
  } else if (shape.rank == 1) {
    extent = shape.size;
    axis_name = "the elements";
  } else if (shape.rank == 2) {
    extent = shape.at(1);
    axis_name = "the columns";
  } else {
    throw std::runtime_error("Unsupported combination on output shape rank and axis: " +
                             std::to_string(shape.rank) + ", " + std::to_string(axis));
  }
  if (!(scale_count == 1 || scale_count >= extent)) {
    FailCheck("count == 1 || (count > 1 && count >= extent)",
              "scale count " + std::to_string(scale_count) + " does not cover " + axis_name +
                  " of extent " + std::to_string(extent));
  }
}

}  // namespace

template <typename T>
std::vector<T> QuantizeData(const std::vector<float>& values, const ir::Shape& shape,
                            const quantizer::QuantizationParamNodeInfo& param) {
  if (!(param.q_params.size() > 0)) {
    FailCheckValues("param.q_params.size() > 0", param.q_params.size(), 0, "No Q params available");
  }
  std::vector<float> scales;
  scales.reserve(param.q_params.size());
  for (const auto& pair : param.q_params) scales.push_back(pair.scale);
  const int scale_count = static_cast<int>(scales.size());
  CheckQuantizable(values, shape, scale_count, param.axis);

  std::vector<T> quantized(values.size());
  if (quantized.empty()) return quantized;
  // Per-channel sets share the first entry's zero point: weights are symmetric.
  execute::quantized_ops::Quantize<T>(quantized.data(), values.data(), scales.data(),
                                      param.q_params.front().zero_point, scale_count, param.axis,
                                      shape);
  return quantized;
}

template std::vector<int> QuantizeData<int>(const std::vector<float>&, const ir::Shape&,
                                            const quantizer::QuantizationParamNodeInfo&);
template std::vector<signed char> QuantizeData<signed char>(
    const std::vector<float>&, const ir::Shape&, const quantizer::QuantizationParamNodeInfo&);

}  // namespace nyra
