// Item forms of the bracketed list texts.
#include "virtual/graph/print_vec.h"

#include <sstream>
#include <string_view>

// Builds each list text item by item, with the separator before every item but the first, so an
// empty vector gives "[]" and 1, 2 with ';' gives "[1;2]".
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
  // The explicit length 1 is needed because a single char has no terminator.
  return nyra::ir::TransposeAxisDataToString(values, std::string_view(&separator, 1));
}

template <>
std::string PrintVec<nyra::ir::QuantizationParameter>(
    const std::vector<nyra::ir::QuantizationParameter>& values, char separator) {
  std::ostringstream text;
  text << "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text << separator;
    // The inner comma is fixed, whatever the separator.
    text << "QParam{" << values[i].scale << "," << values[i].zero_point << "}";
  }
  text << "]";
  return text.str();
}
