// Helpers shared by the source files of the bf16 convolution-layout visitor.
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "ir/tensor.h"
#include "virtual/data_deps.h"

namespace nyra::compile::bf16_emit {

// Ends the process like glog's CHECK_EQ when a != b, with `condition` as the logged text:
// "Check failed: <condition> (<a> vs. <b>) <message>".
template <typename A, typename B>
void FatalCheckEq(std::string_view condition, const A& a, const B& b, std::string_view message) {
  if (a == b) return;
  LOG(FATAL) << "Check failed: " << condition << " (" << a << " vs. " << b << ") " << message;
}

inline bool HasLetter(const ir::Tensor& t, char letter) {
  const std::vector<char>& letters = t.shape.layout.letters;
  return std::find(letters.begin(), letters.end(), letter) != letters.end();
}

inline int32_t TileHeight(const Tile& t) { return t.end_y - t.start_y + 1; }
inline int32_t TileWidth(const Tile& t) { return t.end_x - t.start_x + 1; }

inline int32_t ElementSize(ir::DataType type) {
  return ir::type_map.at(static_cast<size_t>(type)).size_bytes;
}

// A 32-bit address of the parameter or external area; the packer and the I/O layout keep
// every blob and area inside 32 bits.
inline int32_t Address32(int64_t address) {
  CHECK(address >= std::numeric_limits<int32_t>::min() &&
        address <= std::numeric_limits<int32_t>::max())
      << "Address " << address << " outside the 32-bit address space";
  return static_cast<int32_t>(address);
}

}  // namespace nyra::compile::bf16_emit
