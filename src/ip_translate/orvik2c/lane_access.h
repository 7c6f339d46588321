// Access to the simulated memories (lists of lanes indexed by address) for the functional
// models: each model first tests whether its whole footprint lies inside the lanes and then
// runs with unchecked accesses; otherwise it runs the same steps with checked accesses, so an
// access outside throws the standard std::out_of_range of a checked access at exactly the
// element where a model checking every access would, the writes before it made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nyra::sim {
inline namespace orvik2c {

// The accumulator memory: one signed 32-bit vector per lane, indexed by address.
using AccMemory = std::vector<std::vector<int32_t>>;

template <bool kChecked, typename T>
inline T& LaneAt(std::vector<std::vector<T>>& mem, size_t lane, size_t addr) {
  if constexpr (kChecked) {
    return mem.at(lane).at(addr);
  } else {
    return mem[lane][addr];
  }
}

template <bool kChecked, typename T>
inline const T& LaneAt(const std::vector<std::vector<T>>& mem, size_t lane, size_t addr) {
  if constexpr (kChecked) {
    return mem.at(lane).at(addr);
  } else {
    return mem[lane][addr];
  }
}

template <bool kChecked, typename T>
inline const T& TableAt(const std::vector<T>& table, size_t i) {
  if constexpr (kChecked) {
    return table.at(i);
  } else {
    return table[i];
  }
}

// Whether lanes 0 .. lanes - 1 exist and each holds every address below `end`.
template <typename T>
bool LanesCover(const std::vector<std::vector<T>>& mem, int64_t lanes, int64_t end) {
  if (lanes < 0 || static_cast<uint64_t>(lanes) > mem.size()) return false;
  if (end < 0 || end > int64_t{UINT32_MAX}) return false;
  for (int64_t i = 0; i < lanes; ++i) {
    if (mem[static_cast<size_t>(i)].size() < static_cast<uint64_t>(end)) return false;
  }
  return true;
}

// One past the last address of a rows x cols block at `base` with row pitch `pitch`, 0 for an
// empty block (which needs nothing).
inline int64_t BlockEnd(int64_t base, int64_t rows, int64_t cols, int64_t pitch) {
  if (rows <= 0 || cols <= 0) return 0;
  return base + (rows - 1) * pitch + cols;
}

}  // namespace orvik2c
}  // namespace nyra::sim
