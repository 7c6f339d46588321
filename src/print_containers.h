// Bracketed text forms of lists and name-to-offset maps used by the I/O-area printers.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ir/tensor.h"

namespace nyra::compile {

namespace print_internal {

inline void PrintItem(std::ostream& out, const ir::QuantizationParameter& q) {
  out << "QParam{" << q.scale << "," << q.zero_point << "}";
}

template <typename T>
void PrintItem(std::ostream& out, const T& item) {
  out << item;
}

}  // namespace print_internal

// "[{a, 1}{b, 2}]": entries in key order with no separator between them.
inline std::string PrintMap(const std::map<std::string, std::int32_t>& map) {
  std::ostringstream out;
  out << "[";
  for (const auto& [key, value] : map) out << "{" << key << ", " << value << "}";
  out << "]";
  return out.str();
}

// "[x,y,z]" with `separator` between items; a quantisation parameter prints as
// QParam{scale,zero_point}, anything else in its stream form.
template <typename T>
std::string PrintVec(const std::vector<T>& items, char separator) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out << separator;
    print_internal::PrintItem(out, items[i]);
  }
  out << "]";
  return out.str();
}

}  // namespace nyra::compile
