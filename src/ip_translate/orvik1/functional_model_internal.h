// Helpers shared by the first-generation functional model's files: range checks with the
// standard library's range-check text, 32-bit address arithmetic and byte reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace nyra::sim {
inline namespace orvik1 {
namespace internal {

template <typename T>
size_t Depth(const std::vector<std::vector<T>>& lanes) {
  return lanes.empty() ? 0 : lanes[0].size();
}

// The text std::vector::at throws with, so that a checked range reads like an element access.
[[noreturn]] inline void OutOfRange(int64_t index, size_t size) {
  char text[128];
  std::snprintf(text, sizeof text,
                "vector::_M_range_check: __n (which is %llu) >= this->size() (which is %zu)",
                static_cast<unsigned long long>(index), size);
  throw std::out_of_range(text);
}

// Entries [first, first + count) of an array of `size` entries.
inline void CheckRange(int64_t first, int64_t count, size_t size) {
  if (count <= 0) return;
  if (first < 0) OutOfRange(first, size);
  if (first + count > static_cast<int64_t>(size)) {
    OutOfRange(std::max(first, static_cast<int64_t>(size)), size);
  }
}

// A value no table holds, named by the field that selects it.
[[noreturn]] inline void NoSuchTable(const std::string& field, int64_t value, int64_t tables) {
  throw std::out_of_range(field + " " + std::to_string(value) + " addresses no table (there are " +
                          std::to_string(tables) + ")");
}

// The bytes of a reference tensor of `extents` held in blocks of `block` channels (extent 1),
// the last block padded: the bound of every reference index.
inline int64_t BlockedSize(const std::vector<int32_t>& extents, int64_t block) {
  int64_t size = 1;
  for (size_t k = 0; k < extents.size(); ++k) {
    const int64_t extent = extents[k];
    size *= k == 1 && block > 0 ? (extent + block - 1) / block * block : extent;
  }
  return size;
}

// Addresses are computed in 32 bits, as the IP's address units do.
inline int64_t Addr(int64_t value) { return static_cast<uint32_t>(value); }

inline int32_t Wrap32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

inline int32_t Byte(uint8_t b, bool is_signed) {
  return is_signed ? int32_t{static_cast<int8_t>(b)} : int32_t{b};
}

inline int32_t Clamp8(int64_t v, bool is_signed) {
  if (is_signed) return static_cast<int32_t>(v < -128 ? -128 : v > 127 ? 127 : v);
  return static_cast<int32_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace internal
}  // namespace orvik1
}  // namespace nyra::sim
