// The pieces of the observers' dump text: numbers as printf's "%f" writes them and keys in
// double quotes.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace nyra::quantizer {

// "\"<key>\" : "
inline void WriteKey(std::ostream& os, std::string_view key) { os << '"' << key << "\" : "; }

// "[" the values in "%f" form separated by ", " "]".
template <typename Range>
void WriteFloatList(std::ostream& os, const Range& values) {
  os << '[';
  bool first = true;
  for (const float v : values) {
    if (!first) os << ", ";
    os << std::to_string(v);
    first = false;
  }
  os << ']';
}

}  // namespace nyra::quantizer
