// Bracketed text form of name-to-offset maps used by the I/O-area printers; lists print
// through PrintVec (virtual/graph/print_vec.h).
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

namespace nyra::compile {

// "[{a, 1}{b, 2}]": entries in key order with no separator between them.
inline std::string PrintMap(const std::map<std::string, std::int32_t>& map) {
  std::ostringstream out;
  out << "[";
  for (const auto& [key, value] : map) out << "{" << key << ", " << value << "}";
  out << "]";
  return out.str();
}

}  // namespace nyra::compile
