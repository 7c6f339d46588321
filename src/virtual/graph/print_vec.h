// Bracketed list texts of vectors for dumps and check messages: "[", the items joined by a
// separator character, "]". One template; each element type has its own item form.
#pragma once

#include <string>
#include <vector>

#include "ir/tensor.h"

template <typename T>
std::string PrintVec(const std::vector<T>& values, char separator);

// Items as decimal integers.
template <>
std::string PrintVec<int>(const std::vector<int>& values, char separator);

// Items as "(pad_before,extent,pad_after)".
template <>
std::string PrintVec<nyra::ir::TransposeAxisData>(
    const std::vector<nyra::ir::TransposeAxisData>& values, char separator);

// Items as "QParam{scale,zero_point}".
template <>
std::string PrintVec<nyra::ir::QuantizationParameter>(
    const std::vector<nyra::ir::QuantizationParameter>& values, char separator);
