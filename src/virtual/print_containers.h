// Bracketed list texts for dumps and check messages: "[", the items joined by a separator
// character, "]". PrintVec is one template whose element types each have their own item
// form; PrintMap prints name-to-offset maps; the I/O-area records print in one line each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ir/tensor.h"
#include "virtual/io_area.h"

template <typename T>
std::string PrintVec(const std::vector<T>& values, char separator);

// Items as decimal integers.
template <>
inline std::string PrintVec<int>(const std::vector<int>& values, char separator) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += separator;
    text += std::to_string(values[i]);
  }
  text += "]";
  return text;
}

// Items as "(pad_before,extent,pad_after)".
template <>
inline std::string PrintVec<nyra::ir::TransposeAxisData>(
    const std::vector<nyra::ir::TransposeAxisData>& values, char separator) {
  return nyra::ir::TransposeAxisDataToString(values, std::string_view(&separator, 1));
}

// Items as "QParam{scale,zero_point}".
template <>
inline std::string PrintVec<nyra::ir::QuantizationParameter>(
    const std::vector<nyra::ir::QuantizationParameter>& values, char separator) {
  std::ostringstream text;
  text << "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text << separator;
    text << "QParam{" << values[i].scale << "," << values[i].zero_point << "}";
  }
  text << "]";
  return text.str();
}

namespace nyra::compile {

// "[{a, 1}{b, 2}]": entries in key order with no separator between them.
inline std::string PrintMap(const std::map<std::string, std::int32_t>& map) {
  std::ostringstream out;
  out << "[";
  for (const auto& [key, value] : map) out << "{" << key << ", " << value << "}";
  out << "]";
  return out.str();
}

// One line, for example {int=0, idx=1, [64 - 88], size=24, qtz_info=[QParam{0.5,3}]}: the
// range runs from `start` over the element count of the area's shape.
inline std::ostream& operator<<(std::ostream& os, const IoArea& area) {
  std::int64_t elements = 1;
  for (std::int32_t extent : area.shape.shape) elements *= extent;
  return os << "{int=" << (area.is_internal ? 1 : 0) << ", idx=" << area.idx << ", [" << area.start
            << " - " << area.start + elements << "]"
            << ", size=" << area.size << ", qtz_info=" << PrintVec(area.qtz_info, ',') << "}";
}

}  // namespace nyra::compile

// Items in the single-area text form above.
template <>
inline std::string PrintVec<nyra::compile::IoArea>(const std::vector<nyra::compile::IoArea>& values,
                                                   char separator) {
  std::ostringstream text;
  text << "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text << separator;
    nyra::compile::operator<<(text, values[i]);
  }
  text << "]";
  return text.str();
}
