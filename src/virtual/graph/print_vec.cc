// Item forms of the bracketed list texts.
#include "virtual/graph/print_vec.h"

#include <string_view>

template <>
std::string PrintVec<int>(const std::vector<int>& values, char separator) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += separator;
    text += std::to_string(values[i]);
  }
  text += "]";
  return text;
}

template <>
std::string PrintVec<nyra::ir::TransposeAxisData>(
    const std::vector<nyra::ir::TransposeAxisData>& values, char separator) {
  return nyra::ir::TransposeAxisDataToString(values, std::string_view(&separator, 1));
}
