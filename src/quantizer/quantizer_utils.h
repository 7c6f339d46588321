// Quantisation of float constants into the integer domain of their tensor, shared by the quantize
// transform's constants and clip bounds.
#pragma once

#include <vector>

#include "ir/tensor.h"
#include "quantizer/quantization_param_node_info.h"

namespace nyra {

// The values quantised with `param`: each value divided by its scale plus the first entry's zero
// point, rounded with halves away from zero and saturated to T (the interpreter's
// quantized_ops::Quantize). One scale serves every value; several follow the value's position in
// `shape`: per index of dimension 0 (axis 0) or dimension 1 (axis 1) of a rank-4 shape, per
// element of a rank-1 shape, per column of a rank-2 shape. T is int or signed char.
//
// Throws std::runtime_error for a domain without parameters ("Check failed:
// param.q_params.size() > 0 (0 vs. 0) No Q params available"), a value count that is not the
// shape's size, a rank and axis the scales cannot follow ("Unsupported combination on output
// shape rank and axis: ") and a scale list that does not cover its axis.
template <typename T>
std::vector<T> QuantizeData(const std::vector<float>& values, const ir::Shape& shape,
                            const quantizer::QuantizationParamNodeInfo& param);

extern template std::vector<int> QuantizeData<int>(const std::vector<float>&, const ir::Shape&,
                                                   const quantizer::QuantizationParamNodeInfo&);
extern template std::vector<signed char> QuantizeData<signed char>(
    const std::vector<float>&, const ir::Shape&, const quantizer::QuantizationParamNodeInfo&);

}  // namespace nyra
