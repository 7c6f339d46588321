// Decoding of the packed weight blocks.
#include "sparse/weight_decompress.h"

#include <glog/logging.h>

namespace nyra::sparse {
namespace {

// Unpacks one kernel position at a time into a zeroed square matrix. Decompress clears the matrix,
// works out each lane group's start row and row count, and passes them to the DecompressImpl
// override, which forwards to the mask or index decoder. The decoders write just the stored
// values, so places they skip keep the zero from Reset. Packed bytes are read as unsigned, so that
// 0xC0 counts as 192 in shifts and sizes instead of a negative number.
uint8_t At(const PackedLanes& packed, uint64_t lane, uint64_t row) {
  return static_cast<uint8_t>(packed.at(lane).at(row));
}

void Put(std::vector<std::vector<int8_t>>& result, uint64_t lane, uint64_t position,
         uint8_t value) {
  result.at(lane).at(position) = static_cast<int8_t>(value);
}

// Smallest multiple of `step` not below `v`: with step 8, 3 gives 8 and 8 stays 8. `step` must not
// be 0.
uint64_t RoundUp(uint64_t v, uint64_t step) { return (v + step - 1) / step * step; }

}  // namespace

WeightDecompressor::WeightDecompressor(const PackedLanes& packed, uint64_t base, uint8_t block_info,
                                       uint64_t groups)
    : num_lanes_(static_cast<int>(packed.size())),
      block_info_(block_info),
      block_size_(block_info & 0x3F),
      num_groups_(groups),
      lanes_per_group_(0),
      base_addr_(base),
      packed_(packed) {
  CHECK_GT(groups, 0u) << "a weight decompressor needs at least one lane group";
  // Must follow the check, which keeps the divisor from being 0. Rounds down: 10 lanes in 4 groups
  // give 2 each.
  lanes_per_group_ = static_cast<uint64_t>(num_lanes_) / num_groups_;
  Reset();
}

void WeightDecompressor::Reset() {
  const auto n = static_cast<size_t>(num_lanes_);
  decompressed.assign(n, std::vector<int8_t>(n, 0));
}

void WeightDecompressor::Decompress(bool aligned, bool paired, uint64_t sub_kernel) {
  Reset();
  if (aligned) {
    for (uint64_t g = 0; g < num_groups_; ++g) {
      // Fixed-size blocks lie back to back, at the same rows in each group: with block size 12,
      // kernel position 2 starts 24 rows after the base.
      DecompressImpl(g * lanes_per_group_, base_addr_ + sub_kernel * block_size_, paired,
                     block_size_);
    }
    return;
  }
  const std::vector<std::pair<uint64_t, uint64_t>> info = GetUnalignedGroupInfo(sub_kernel);
  // If group 0's first two blocks have 3 and 4 rows, its block 1 starts at 3 + 2 = 5, past two
  // header rows; the other groups add no header rows.
  for (uint64_t g = 0; g < num_groups_; ++g) {
    // Group 0's blocks each follow their header row.
    const uint64_t start = base_addr_ + info[g].first + (g == 0 ? sub_kernel + 1 : 0);
    DecompressImpl(g * lanes_per_group_, start, paired, info[g].second);
  }
}

// Walks the chain of header rows from the base, as a block's place is known only from the sizes
// before it. Lane g of a header row holds group g's size in its low 6 bits.
std::vector<std::pair<uint64_t, uint64_t>> WeightDecompressor::GetUnalignedGroupInfo(
    uint64_t sub_kernel) const {
  std::vector<std::pair<uint64_t, uint64_t>> info(num_groups_, {0, 0});
  for (uint64_t g = 0; g < num_groups_; ++g) info[g].second = At(packed_, g, base_addr_) & 0x3F;
  uint64_t header = 0;
  for (uint64_t k = 0; k < sub_kernel; ++k) {
    for (uint64_t g = 0; g < num_groups_; ++g) {
      info[g].first += At(packed_, g, base_addr_ + header) & 0x3F;
    }
    // Headers sit in group 0's stream, so its size alone sets the step: 3 rows move `header` from
    // 0 to 4. This must precede the reload below, which overwrites that size.
    header += 1 + info[0].second;
    for (uint64_t g = 0; g < num_groups_; ++g) {
      info[g].second = At(packed_, g, base_addr_ + header) & 0x3F;
    }
  }
  return info;
}

std::vector<int8_t> WeightDecompressor::GetDecompressedAsArray() const {
  std::vector<int8_t> out;
  if (num_lanes_ <= 0) return out;
  const auto n = static_cast<size_t>(num_lanes_);
  out.reserve(n * n);
  // Positions form the outer loop, which transposes the matrix: with 4 lanes, element 6 is lane 2
  // at position 1.
  for (size_t p = 0; p < n; ++p) {
    for (size_t l = 0; l < n; ++l) out.push_back(decompressed[l][p]);
  }
  return out;
}

void MaskWeightDecompressor::DecompressImpl(uint64_t first_lane, uint64_t start_row, bool paired,
                                            uint64_t length) {
  MaskGroupDecompressImpl(packed_, decompressed, first_lane, start_row, lanes_per_group_, paired,
                          length);
}

void IndexWeightDecompressor::DecompressImpl(uint64_t first_lane, uint64_t start_row, bool paired,
                                             uint64_t length) {
  IndexGroupDecompressImpl(packed_, decompressed, first_lane, start_row, lanes_per_group_, paired,
                           length);
}

void MaskGroupDecompressImpl(const PackedLanes& packed, std::vector<std::vector<int8_t>>& result,
                             uint64_t first_lane, uint64_t start_row, uint64_t lanes_per_group,
                             bool paired, uint64_t length) {
  const uint64_t s = paired ? 2 : 1;
  const uint64_t granule = 8 * s;
  if (lanes_per_group < s) return;
  for (uint64_t t = 0; t < lanes_per_group / s; ++t) {
    const uint64_t lane = first_lane + t * s;
    uint64_t pos = 0;
    uint32_t mask = 0;
    bool expect_mask = true;
    for (uint64_t i = 0; i < length;) {
      const uint8_t b0 = At(packed, lane, start_row + i);
      const uint8_t b1 = paired ? At(packed, lane + 1, start_row + i) : 0;
      if (expect_mask) {
        // The first lane's byte covers positions 0 to 7 of the granule, the second lane's 8 to 15.
        mask = paired ? b0 + 256u * b1 : b0;
        ++i;
        expect_mask = false;
        // A zero mask covers its granule with zeros; the next row is a mask again.
        if (mask == 0) {
          // `pos` is already a granule multiple here, so the + 1 is what moves it on: 8 becomes
          // 16, where RoundUp(8, 8) would stay.
          pos = RoundUp(pos + 1, granule);
          expect_mask = true;
        }
        continue;
      }
      // A clear bit advances `pos` but not `i`, so the same row is read again for the next bit.
      // Mask 5 stores two rows, at positions 0 and 2, then jumps to 8.
      if ((mask & 1u) != 0) {
        Put(result, lane, pos, b0);
        if (paired) Put(result, lane + 1, pos, b1);
        ++i;
      }
      ++pos;
      mask >>= 1;
      if (mask == 0) {
        pos = RoundUp(pos, granule);
        expect_mask = true;
      }
    }
  }
}

void IndexGroupDecompressImpl(const PackedLanes& packed, std::vector<std::vector<int8_t>>& result,
                              uint64_t first_lane, uint64_t start_row, uint64_t lanes_per_group,
                              bool paired, uint64_t length) {
  const uint64_t s = paired ? 2 : 1;
  const uint64_t half = lanes_per_group / 2;
  const uint64_t passes = paired ? 1 : 2;
  // Bytes in one pass: `half` lanes, or lane pairs when paired, of `length` rows each. A record
  // may run from the end of one lane into the next.
  const uint64_t stream = length * half;
  if (length == 0) return;
  for (uint64_t pass = 0; pass < passes; ++pass) {
    const uint64_t lane0 = first_lane + pass * half;
    // Byte i of the stream (and, paired, the same row of the next lane).
    const auto byte = [&](uint64_t i, uint64_t second) {
      return At(packed, lane0 + (i / length) * s + second, start_row + i % length);
    };
    if (!paired) {
      for (uint64_t i = 0; i + 1 < stream; i += 2) {
        const uint8_t index = byte(i, 0);
        // The top 2 bits choose one of four lanes and the low 6 the position: 0x85 is lane 2,
        // position 5.
        Put(result, lane0 + (index >> 6), index & 0x3F, byte(i + 1, 0));
      }
      continue;
    }
    // Three rows carry two values: a row with both indices, then one row per value, its two bytes
    // side by side in the lane pair. An incomplete record at the end is dropped.
    for (uint64_t i = 0; i + 2 < stream; i += 3) {
      const uint8_t index0 = byte(i, 0);
      const uint8_t index1 = byte(i, 1);
      // The lane bits count pairs here, hence the doubling: index 0x43 writes lanes 2 and 3 from
      // `lane0`, at position 3.
      const uint64_t lane_a = lane0 + 2 * (index0 >> 6);
      const uint64_t lane_b = lane0 + 2 * (index1 >> 6);
      Put(result, lane_a, index0 & 0x3F, byte(i + 1, 0));
      Put(result, lane_a + 1, index0 & 0x3F, byte(i + 1, 1));
      Put(result, lane_b, index1 & 0x3F, byte(i + 2, 0));
      Put(result, lane_b + 1, index1 & 0x3F, byte(i + 2, 1));
    }
  }
}

}  // namespace nyra::sparse
