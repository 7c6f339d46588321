// Compression of convolution weights into the second-generation IP's sparse formats:
// the encoding of one group of byte lanes (MASK or INDEX) and the weight-memory layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nyra::sparse {

class MaskCompressResult;
class IndexCompressResult;

// One group of lanes of one sub-kernel: lane l holds byte column (group * G + l) of the
// sub-kernel's rows, one byte per position.
struct SubKernelGroup {
  std::vector<std::vector<int8_t>> lanes;
  int depth = 0;
  int num_lanes = 0;

  // Zeroed lanes: `num_lanes` vectors of `depth` bytes.
  SubKernelGroup(int depth, int num_lanes);

  // `ch_group` is the element size in bytes, 1 (int8) or 2 (bf16).
  MaskCompressResult CompressMask(int ch_group) const;
  IndexCompressResult CompressIndex(int ch_group) const;
};

// The encoded form of one group, read row by row by the packers.
class CompressResult {
 public:
  explicit CompressResult(uint64_t lanes) : num_lanes(lanes) {}

  // Packed rows this group needs.
  virtual std::size_t GetDepth() const = 0;
  // The group's block information; its low byte is stored in the unaligned layout.
  virtual std::size_t ComputeBlockInformation() const = 0;
  // Grows the encoding to cover n bytes in all (n / num_lanes rows).
  virtual void PadTo(std::size_t n) = 0;
  // The byte lane `lane` contributes to packed row j.
  virtual uint8_t At(std::size_t lane, std::size_t j) const = 0;
  virtual bool Validate(bool aligned, int max_depth) const = 0;
  virtual ~CompressResult() = default;

  uint64_t num_lanes;
};

// MASK: per lane, for every block of positions a presence mask followed by the
// non-zero bytes.
class MaskCompressResult : public CompressResult {
 public:
  MaskCompressResult(uint64_t lanes, std::vector<std::vector<int8_t>> streams)
      : CompressResult(lanes), bufs(std::move(streams)) {}

  std::size_t GetDepth() const override;
  std::size_t ComputeBlockInformation() const override;
  void PadTo(std::size_t n) override;
  uint8_t At(std::size_t lane, std::size_t j) const override;
  bool Validate(bool aligned, int max_depth) const override;

  std::vector<std::vector<int8_t>> bufs;
};

// INDEX: two buffers of (position index, value) entries, each cut into num_lanes / 2
// slices, one slice per lane.
class IndexCompressResult : public CompressResult {
 public:
  IndexCompressResult(uint64_t lanes, std::vector<std::vector<int8_t>> buffers, int element_bytes)
      : CompressResult(lanes), bufs(std::move(buffers)), ch_group(element_bytes) {}

  std::size_t GetDepth() const override;
  std::size_t ComputeBlockInformation() const override;
  void PadTo(std::size_t n) override;
  uint8_t At(std::size_t lane, std::size_t j) const override;
  bool Validate(bool aligned, int max_depth) const override;

  std::vector<std::vector<int8_t>> bufs;
  int ch_group;
};

}  // namespace nyra::sparse
