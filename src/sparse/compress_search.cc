// The compression search over the four packings and the text helpers for examining weights.
#include "sparse/compress_search.h"

#include <glog/logging.h>

#include <iomanip>
#include <ostream>
#include <sstream>

namespace nyra::sparse {
namespace {

// Below this share of zero weights compression is not worth trying.
constexpr float kMinZeroShare = 0.15f;

// A later candidate wins only with a strictly smaller size, so moving an entry here changes which
// packing is returned on a tie.
constexpr std::pair<PackingType, PackingMethod> kCandidates[] = {
    {PackingType::ALIGNED, PackingMethod::MASK},
    {PackingType::UNALIGNED, PackingMethod::MASK},
    {PackingType::ALIGNED, PackingMethod::INDEX},
    {PackingType::UNALIGNED, PackingMethod::INDEX},
};

template <typename T, typename IsZero>
std::optional<WeightPackingResult> CompressWeightsBest_(int num_subkernels,
                                                        const std::vector<T>& weights,
                                                        const Arch& arch, bool force,
                                                        IsZero is_zero) {
  // Zeros are counted with the caller's is_zero, so each element type brings its own test. Of 1024
  // weights, 153 zeros (0.149) end the search here and 154 (0.150) let it go on.
  if (!force) {
    std::size_t zeros = 0;
    for (const T& w : weights) zeros += is_zero(w) ? 1 : 0;
    // An empty vector gives 0/0, a NaN that fails the test, so the search goes on.
    const float share = static_cast<float>(zeros) / static_cast<float>(weights.size());
    if (kMinZeroShare >= share) return std::nullopt;
  }
  std::optional<WeightPackingResult> best;
  for (const auto& [type, method] : kCandidates) {
    WeightPackingResult candidate = CompressWeights(num_subkernels, weights, type, method, arch);
    // With force an invalid candidate competes on size alone and can beat a valid one, so a
    // forcing caller has to look at the valid flag of the result.
    if (!candidate.valid && !force) continue;
    if (best && candidate.packed.size() >= best->packed.size()) continue;
    best = std::move(candidate);
  }
  return best;
}

}  // namespace

double SparseStatistics::UsedPercentage() const {
  if (total == 0) return 100.0;
  return static_cast<double>(used) * 100.0 / static_cast<double>(total);
}

std::ostream& operator<<(std::ostream& os, const SparseStatistics& stats) {
  return os << stats.used << "/" << stats.total << " [" << stats.UsedPercentage() << "% full]";
}

SparseStatistics MeasureSparsity(const ir::FloatVecConstant& constant) {
  SparseStatistics stats;
  stats.total = constant.values.size();
  for (float v : constant.values) stats.used += v != 0.0f ? 1 : 0;
  return stats;
}

SparseStatistics MeasureSparsity(const ir::Int8VecConstant& constant) {
  SparseStatistics stats;
  stats.total = constant.values.size();
  for (int8_t v : constant.values) stats.used += v != 0 ? 1 : 0;
  return stats;
}

std::optional<WeightPackingResult> CompressWeightsBest(int num_subkernels,
                                                       const std::vector<int8_t>& weights,
                                                       const Arch& arch, bool force) {
  return CompressWeightsBest_(num_subkernels, weights, arch, force,
                              [](int8_t w) { return w == 0; });
}

std::optional<WeightPackingResult> CompressWeightsBest(
    int num_subkernels, const std::vector<brain_float::bf16>& weights, const Arch& arch,
    bool force) {
  return CompressWeightsBest_(num_subkernels, weights, arch, force,
                              [](brain_float::bf16 w) { return w == brain_float::BF16_PLUS_ZERO; });
}

WeightMatrix AsMatrix(const std::vector<int8_t>& data, int N) {
  // Has to come before the modulo and division below: a zero N would divide by zero, and a
  // negative one would turn into a huge unsigned divisor.
  CHECK_GT(N, 0) << "A weight matrix needs at least one row";
  CHECK(data.size() % N == 0) << "data.size() % N == 0";
  const std::size_t row_size = data.size() / N;
  WeightMatrix rows(N);
  // Rows are cut one after another, unlike WeightPackingResult::ToMatrix, which deals the bytes
  // out in turn: 12 bytes with N = 3 give bytes 0-3, 4-7 and 8-11. Empty data gives N empty rows.
  for (int r = 0; r < N; ++r)
    rows[r].assign(data.begin() + r * row_size, data.begin() + (r + 1) * row_size);
  return rows;
}

std::string DisplayBlockMatrix(const WeightMatrix& data) {
  CHECK(!data.empty()) << "A block matrix needs at least one row";
  const std::size_t W = data[0].size();
  std::ostringstream os;
  // A byte takes three characters, two digits and a space, and one more space follows the left
  // bar, hence 3 * W + 1. The bottom line comes to the same width while W has at most two digits.
  os << "\n+" << std::string(3 * W + 1, '-') << "+\n";
  for (std::size_t g = data.size(); g-- > 0;) {
    CHECK(data[g].size() == W) << "Block is misaligned";
    os << "| ";
    for (std::size_t c = W; c-- > 0;) {
      // Going through uint8_t keeps a negative byte at two digits: -1 prints as ff, not ffffffff.
      // setw holds for one output only and is repeated, while hex and the fill stay set on the
      // stream.
      os << std::hex << std::setw(2) << std::setfill('0')
         << static_cast<int>(static_cast<uint8_t>(data[g][c])) << " ";
    }
    os << "|\n";
  }
  // The width keeps the fill the bytes left behind, so 8 prints as 08.
  os << "+ " << std::dec << std::setw(2) << W << " " << std::string(W >= 1 ? 3 * W - 3 : 0, '-')
     << "+";
  return os.str();
}

}  // namespace nyra::sparse
