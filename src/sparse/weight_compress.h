// Compression of convolution weights into the second-generation IP's sparse formats:
// the encoding of one group of byte lanes (MASK or INDEX) and the weight-memory layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <utility>
#include <vector>

#include "brain_float/brain_float16_math.h"
#include "config/arch.h"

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

enum class PackingType : int32_t { ALIGNED = 0, UNALIGNED = 1 };
enum class PackingMethod : int32_t { MASK = 0, INDEX = 1 };

std::ostream& operator<<(std::ostream& os, PackingType type);
std::ostream& operator<<(std::ostream& os, PackingMethod method);

// Weight-memory rows of one packing, C bytes each.
struct PackedWeights {
  uint8_t aligned_depth = 0;  // six bits: the common group depth, 0 when unaligned
  bool valid = true;
  std::vector<int8_t> packed;
};

// The compressed weights of one convolution.
struct WeightPackingResult {
  PackingType packing_type = PackingType::ALIGNED;
  PackingMethod packing_method = PackingMethod::MASK;
  std::vector<int8_t> packed;
  uint8_t aligned_depth = 0;
  uint64_t rows = 0;
  bool valid = true;

  // n rows; row i collects the bytes i, i + n, i + 2n, ... of whole blocks of n bytes.
  std::vector<std::vector<int8_t>> ToMatrix(int n) const;
};

using GroupResults = std::vector<std::vector<std::unique_ptr<CompressResult>>>;

// The weights of one convolution distributed into sub-kernels, groups and lanes.
class WeightCompressData {
 public:
  WeightCompressData(const Arch& arch, int num_subkernels, int element_bytes);

  // Entry [s][g] is fn applied to group g of sub-kernel s, called in that order.
  template <typename R>
  std::vector<std::vector<R>> ForEachSubKernel_(
      std::function<R(const SubKernelGroup&)>&& fn) const {
    if (!fn) throw std::bad_function_call();
    std::vector<std::vector<R>> out;
    out.reserve(subkernels_.size());
    for (const auto& subkernel : subkernels_) {
      std::vector<R> row;
      row.reserve(subkernel.size());
      for (const SubKernelGroup& group : subkernel) row.push_back(fn(group));
      out.push_back(std::move(row));
    }
    return out;
  }

  PackedWeights CompressMask(bool aligned) const;
  PackedWeights CompressIndex(bool aligned) const;
  PackedWeights PackUnaligned(GroupResults& results) const;

  // Stores byte `value` of byte column `column`, row `row` of sub-kernel `subkernel`.
  void SetByte(int subkernel, int row, int column, int8_t value);

 private:
  PackedWeights Pack(GroupResults results, bool aligned) const;
  PackedWeights PackAligned(GroupResults& results) const;

  std::vector<std::vector<SubKernelGroup>> subkernels_;
  int channels_;
  int element_bytes_;
  int num_subkernels_;
  int num_groups_;
  int group_lanes_;
};

// Distributes, encodes and packs the weights of `num_subkernels` sub-kernels with one
// layout and method. Provided for int8 (signed char) and bf16 elements.
template <typename T>
WeightPackingResult CompressWeights(int num_subkernels, const std::vector<T>& weights,
                                    PackingType type, PackingMethod method, const Arch& arch);

extern template WeightPackingResult CompressWeights<signed char>(int,
                                                                 const std::vector<signed char>&,
                                                                 PackingType, PackingMethod,
                                                                 const Arch&);
extern template WeightPackingResult CompressWeights<brain_float::bf16>(
    int, const std::vector<brain_float::bf16>&, PackingType, PackingMethod, const Arch&);

}  // namespace nyra::sparse
