// Text forms of the compile visitors' result records.
#include "virtual/compile/structured_output.h"

#include <cstddef>
#include <sstream>

namespace nyra::compile {

std::ostream& operator<<(std::ostream& os, const Output& o) {
  return os << "Output{dep=" << o.dep << "}";
}

std::ostream& operator<<(std::ostream& os, const StructuredOutput& s) {
  return os << "StructuredOutput{outs=" << PrintVec(s.outs, ',') << ", oh=" << s.oh
            << ", ow=" << s.ow << "}";
}

}  // namespace nyra::compile

template <>
std::string PrintVec<nyra::compile::Output>(const std::vector<nyra::compile::Output>& values,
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
