// Choice of the smallest valid compressed form of a convolution's weights, the sparsity
// measure of weight constants and text forms for examining weight matrices.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "config/arch.h"
#include "ir/nodes.h"
#include "sparse/weight_compress.h"

namespace nyra::sparse {

struct SparseStatistics {
  uint64_t used = 0;   // non-zero elements
  uint64_t total = 0;  // all elements

  // 100.0 for an empty constant.
  double UsedPercentage() const;
};

// "used/total [percent% full]"
std::ostream& operator<<(std::ostream& os, const SparseStatistics& stats);

// -0.0 counts as zero, NaN as used.
SparseStatistics MeasureSparsity(const ir::FloatVecConstant& constant);
SparseStatistics MeasureSparsity(const ir::Int8VecConstant& constant);

// The shortest valid packing over (ALIGNED, MASK), (UNALIGNED, MASK), (ALIGNED, INDEX),
// (UNALIGNED, INDEX), earlier on equal length. Empty when no more than 15 % of the
// weights are zero or no candidate is valid; `force` skips both tests.
std::optional<WeightPackingResult> CompressWeightsBest(int num_subkernels,
                                                       const std::vector<int8_t>& weights,
                                                       const Arch& arch, bool force);
// The same for bf16 weights; only +0.0 (0x0000) counts as zero, -0.0 is stored.
std::optional<WeightPackingResult> CompressWeightsBest(
    int num_subkernels, const std::vector<brain_float::bf16>& weights, const Arch& arch,
    bool force);

using WeightMatrix = std::vector<std::vector<int8_t>>;

// N rows of consecutive bytes; data.size() must be a multiple of N.
WeightMatrix AsMatrix(const std::vector<int8_t>& data, int N);

// A framed hexadecimal drawing, last row on top and last byte on the left.
std::string DisplayBlockMatrix(const WeightMatrix& data);

}  // namespace nyra::sparse
