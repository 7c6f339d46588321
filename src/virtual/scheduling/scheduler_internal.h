// Helpers shared by the scheduling driver's source files.
#pragma once

#include <stdexcept>

namespace nyra::compile::schedule {

// The value of a key of a hash map; a missing key throws std::out_of_range
// ("unordered_map::at"), the text the scheduler's callers know a missing entry by.
template <typename Map, typename Key>
auto& UnorderedAt(Map& map, const Key& key) {
  const auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range("unordered_map::at");
  return it->second;
}

}  // namespace nyra::compile::schedule
