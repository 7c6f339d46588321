// An independent reader of encoded weight groups, written from the decompressor's
// reading rules, shared by the sparse tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace nyra::sparse::testing {

inline constexpr int kGroupDepth = 64;
inline constexpr int kGroupLanes = 8;

// Lanes of one group (kGroupLanes vectors of kGroupDepth bytes).
using Lanes = std::vector<std::vector<int8_t>>;

// byte(lane, j): the byte that lane `lane` holds in row j of the group's `depth` rows.
// Records a test failure for any byte that names a position outside the group.
inline Lanes DecodeGroup(const std::function<uint8_t(int lane, int j)>& byte, int depth, bool index,
                         int ch_group) {
  Lanes lanes(kGroupLanes, std::vector<int8_t>(kGroupDepth, 0));
  auto put = [&](int lane, int pos, uint8_t value) {
    if (lane >= kGroupLanes || pos >= kGroupDepth) {
      ADD_FAILURE() << "decoded position " << pos << " of lane " << lane
                    << " lies outside the group";
      return;
    }
    lanes[lane][pos] = static_cast<int8_t>(value);
  };
  auto lane_bytes = [&](int lane) {
    std::vector<uint8_t> bytes;
    for (int j = 0; j < depth; ++j) bytes.push_back(byte(lane, j));
    return bytes;
  };
  if (!index) {
    // A mask byte (or 16-bit mask over a lane pair), then one value per set bit; the
    // cursor then moves to the next block. Trailing zeros read as empty masks.
    const int bits = 8 * ch_group;
    for (int first = 0; first + ch_group <= kGroupLanes; first += ch_group) {
      std::vector<std::vector<uint8_t>> set;
      for (int t = 0; t < ch_group; ++t) set.push_back(lane_bytes(first + t));
      std::size_t i = 0;
      int cursor = 0;
      while (i < set[0].size()) {
        uint32_t mask = 0;
        for (int t = 0; t < ch_group; ++t) mask |= uint32_t{set[t][i]} << (8 * t);
        ++i;
        for (int bit = 0; bit < bits; ++bit) {
          if ((mask & (uint32_t{1} << bit)) == 0) continue;
          if (i >= set[0].size()) {
            ADD_FAILURE() << "a mask names more values than lane " << first << " holds";
            return lanes;
          }
          for (int t = 0; t < ch_group; ++t) put(first + t, cursor + bit, set[t][i]);
          ++i;
        }
        cursor += bits;
      }
    }
    return lanes;
  }
  const int half = kGroupLanes / 2;
  if (ch_group == 1) {
    // (index, value) pairs; the index names position (bits 0-5) and lane within the half.
    for (int lane = 0; lane < kGroupLanes; ++lane) {
      const std::vector<uint8_t> slice = lane_bytes(lane);
      const int first_lane = lane / half * half;
      for (std::size_t k = 0; k + 1 < slice.size(); k += 2) {
        put(first_lane + (slice[k] >> 6), slice[k] & 63, slice[k + 1]);
      }
    }
    return lanes;
  }
  // Lane pairs read in step, three rows per pair of entries: (index e0 | index e1),
  // (e0 low | e0 high), (e1 low | e1 high).
  for (int t = 0; t < half; ++t) {
    const std::vector<uint8_t> even = lane_bytes(2 * t);
    const std::vector<uint8_t> odd = lane_bytes(2 * t + 1);
    for (std::size_t k = 0; k + 2 < even.size(); k += 3) {
      const int q0 = even[k] >> 6;
      const int q1 = odd[k] >> 6;
      put(2 * q0, even[k] & 63, even[k + 1]);
      put(2 * q0 + 1, even[k] & 63, odd[k + 1]);
      put(2 * q1, odd[k] & 63, even[k + 2]);
      put(2 * q1 + 1, odd[k] & 63, odd[k + 2]);
    }
  }
  return lanes;
}

}  // namespace nyra::sparse::testing
