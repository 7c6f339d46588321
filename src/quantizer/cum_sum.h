// Running sums of a vector, accumulated in double whatever the element type.
#pragma once

#include <vector>

namespace nyra {

// Element i of the result is the sum of elements 0 to i, added in index order in double.
template <typename T>
std::vector<double> CumSum(const std::vector<T>& values) {
  std::vector<double> sums(values.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    sum += static_cast<double>(values[i]);
    sums[i] = sum;
  }
  return sums;
}

}  // namespace nyra
