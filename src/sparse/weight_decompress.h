// Unpacking of sparsely packed convolution weights, as the second-generation simulator's
// convolution models need them: per kernel position, a dense matrix of one row per lane and
// one column per position. The packed layout is the one the weight packer (weight_compress.h)
// writes: per group of lanes one block per kernel position, MASK or INDEX encoded, ALIGNED
// (fixed block size) or UNALIGNED (a header row before each block of group 0).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace nyra::sparse {

// The packed memory: one signed byte vector per lane, indexed by row.
using PackedLanes = std::vector<std::vector<int8_t>>;

class WeightDecompressor {
 public:
  // `base` is the first packed row, the low 6 bits of `block_info` the ALIGNED block size,
  // `groups` the number of lane groups (not 0). The memory must outlive the decompressor.
  WeightDecompressor(const PackedLanes& packed, uint64_t base, uint8_t block_info, uint64_t groups);
  virtual ~WeightDecompressor() = default;

  // `decompressed` becomes num_lanes rows of num_lanes zero bytes.
  void Reset();
  // Replaces `decompressed` with the dense weights of kernel position `sub_kernel`; `paired`
  // for bf16 weights (two lanes per value). Reads outside the packed memory and writes outside
  // the result throw std::out_of_range.
  void Decompress(bool aligned, bool paired, uint64_t sub_kernel);
  // Per group, the row offset of block `sub_kernel` in its packed stream and its row count.
  std::vector<std::pair<uint64_t, uint64_t>> GetUnalignedGroupInfo(uint64_t sub_kernel) const;
  // The result position-major: element (position p, lane l) at p x num_lanes + l.
  std::vector<int8_t> GetDecompressedAsArray() const;

  // decompressed[lane][position].
  std::vector<std::vector<int8_t>> decompressed;

 protected:
  // Decodes one group's block: `length` rows from `start_row`, lanes from `first_lane` on.
  virtual void DecompressImpl(uint64_t first_lane, uint64_t start_row, bool paired,
                              uint64_t length) = 0;

  int num_lanes_;
  uint8_t block_info_;
  uint64_t block_size_;
  uint64_t num_groups_;
  uint64_t lanes_per_group_;
  uint64_t base_addr_;
  const PackedLanes& packed_;
};

class MaskWeightDecompressor : public WeightDecompressor {
 public:
  using WeightDecompressor::WeightDecompressor;

 protected:
  void DecompressImpl(uint64_t first_lane, uint64_t start_row, bool paired,
                      uint64_t length) override;
};

class IndexWeightDecompressor : public WeightDecompressor {
 public:
  using WeightDecompressor::WeightDecompressor;

 protected:
  void DecompressImpl(uint64_t first_lane, uint64_t start_row, bool paired,
                      uint64_t length) override;
};

// MASK: per lane (pair), a mask row then one row per set bit, 8 (16 paired) positions a mask.
void MaskGroupDecompressImpl(const PackedLanes& packed, std::vector<std::vector<int8_t>>& result,
                             uint64_t first_lane, uint64_t start_row, uint64_t lanes_per_group,
                             bool paired, uint64_t length);
// INDEX: (index, value) records read lane after lane over half of the group's lanes.
void IndexGroupDecompressImpl(const PackedLanes& packed, std::vector<std::vector<int8_t>>& result,
                              uint64_t first_lane, uint64_t start_row, uint64_t lanes_per_group,
                              bool paired, uint64_t length);

}  // namespace nyra::sparse
