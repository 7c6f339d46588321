// A libnop serializer that writes into memory and hands back what it wrote as bytes.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <nop/serializer.h>
#include <nop/status.h>
#include <nop/utility/stream_writer.h>

namespace nyra {

class NopByteSerializer {
 public:
  template <class T>
  nop::Status<void> Write(const T& value) {
    return serializer_.Write(value);
  }

  // Everything written so far.
  std::vector<std::uint8_t> Take() const {
    const std::string bytes = serializer_.writer().stream().str();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }

 private:
  nop::Serializer<nop::StreamWriter<std::stringstream>> serializer_;
};

}  // namespace nyra
