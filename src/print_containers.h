// Bracketed text forms of the I/O-area records: name-to-offset maps, single areas and area
// lists. Other lists print through PrintVec (virtual/graph/print_vec.h).
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "io_area.h"
#include "virtual/graph/print_vec.h"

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
