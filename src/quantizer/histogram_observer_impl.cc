// Evaluation, parameters and dump of the histogram observer.
#include "quantizer/histogram_observer_impl.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_team.h"
#include "base/user_error.h"
#include "interpreter/observer_ops.h"
#include "quantizer/observer_dump_text.h"

namespace nyra::quantizer {
namespace {

// Tensors from this many values on are scanned in parallel.
constexpr std::uint64_t kParallelCount = std::uint64_t{1} << 16;

// The minimum and maximum of the finite values of data[begin, end) as one in-order scan gives
// them (NaN and the infinities never enter; of equal extremes such as -0 and +0 the first
// stays); FLT_MAX and -FLT_MAX when there is none. The values go to kLanes running extremes in
// turn, four to a vector; only the two zeros compare equal with other bits, so an extreme of
// zero is then taken from the first zero of the range.
std::pair<float, float> ScanRange(const float* data, std::int64_t begin, std::int64_t end) {
  // Two vectors of four lanes each for the minima and the maxima.
  using Floats = float __attribute__((vector_size(16)));
  using Ints = std::int32_t __attribute__((vector_size(16)));
  constexpr int kLanes = 8;
  constexpr std::int32_t kMagnitude = 0x7fffffff;
  constexpr std::int32_t kLargestFinite = 0x7f7fffff;  // FLT_MAX's bits
  Floats min0 = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  Floats max0 = -min0;
  Floats min1 = min0;
  Floats max1 = max0;
  const auto fold = [](const float* at, Floats& mn, Floats& mx) {
    Floats x;
    std::memcpy(&x, at, sizeof(x));
    Ints bits;
    std::memcpy(&bits, &x, sizeof(bits));
    const Ints finite = (bits & kMagnitude) <= kLargestFinite;
    mn = (finite & (x < mn)) != 0 ? x : mn;
    mx = (finite & (x > mx)) != 0 ? x : mx;
  };
  std::int64_t i = begin;
  for (; i + kLanes <= end; i += kLanes) {
    fold(data + i, min0, max0);
    fold(data + i + 4, min1, max1);
  }
  float mn = FLT_MAX;
  float mx = -FLT_MAX;
  for (int j = 0; j < 4; ++j) {
    if (min0[j] < mn) mn = min0[j];
    if (max0[j] > mx) mx = max0[j];
  }
  for (int j = 0; j < 4; ++j) {
    if (min1[j] < mn) mn = min1[j];
    if (max1[j] > mx) mx = max1[j];
  }
  for (; i < end; ++i) {
    const float x = data[i];
    if (!(std::fabs(x) <= FLT_MAX)) continue;
    if (x < mn) mn = x;
    if (x > mx) mx = x;
  }
  const auto first_zero = [&] {
    for (std::int64_t k = begin; k < end; ++k) {
      if (data[k] == 0.0f) return data[k];
    }
    return 0.0f;
  };
  if (mn == 0.0f) mn = first_zero();
  if (mx == 0.0f) mx = first_zero();
  return {mn, mx};
}

// The values a thread of the scan takes at a time (see kCountChunk of the histogram).
constexpr std::int64_t kScanChunk = std::int64_t{1} << 14;

// ScanRange over n values. In parallel the chunks are scanned by whichever thread takes them, and
// their results are combined in chunk order with the same comparisons, which keeps the first of
// equal extremes: the result is the one scan's at every split.
std::pair<float, float> ScanMinMax(const float* data, std::uint64_t n) {
  const auto count = static_cast<std::int64_t>(n);
  const int team = nyra::threads::PoolTeamFor(count, static_cast<std::int64_t>(kParallelCount));
  const std::int64_t chunks = (count + kScanChunk - 1) / kScanChunk;
  if (team == 1 || chunks < 2) return ScanRange(data, 0, count);
  std::vector<std::pair<float, float>> parts(static_cast<std::size_t>(chunks));
  nyra::threads::ForEachItem(chunks, team, [&](std::int64_t chunk) noexcept {
    const std::int64_t begin = chunk * kScanChunk;
    parts[static_cast<std::size_t>(chunk)] =
        ScanRange(data, begin, std::min(count, begin + kScanChunk));
  });
  float mn = FLT_MAX;
  float mx = -FLT_MAX;
  for (const auto& [part_min, part_max] : parts) {
    if (part_min < mn) mn = part_min;
    if (part_max > mx) mx = part_max;
  }
  return {mn, mx};
}

}  // namespace

HistogramObserverImpl::HistogramObserverImpl(const ir::HistogramObserver& node,
                                             const compile::Relations& rel,
                                             execute::interpreter::BufferMap& buffers,
                                             const Arch& arch, const compile::CCfg& ccfg)
    : InterpreterOpImpl_(node, rel, buffers, arch, ccfg),
      ObserverImplBase(node, rel, buffers, arch, node.reduce_range) {
  if (node.mode != ir::QuantizationMode::PER_TENSOR) {
    FailCheck("node.mode == ir::QuantizationMode::PER_TENSOR",
              "Histogram observer can only be PER_TENSOR mode");
  }
}

void HistogramObserverImpl::Evaluate() {
  if (!(is_constant_ && count_ > 0)) {
    const auto n = static_cast<std::uint64_t>(ObserverImplBase::node_.input.shape.size);
    const auto [mn, mx] = ScanMinMax(data_, n);
    // A sample without a finite value (mn > mx) adds nothing; the first one with one starts
    // the bins.
    if (mn <= mx && !HasRange()) {
      histogram_.AddFirstSample(data_, n, mn, mx);
    } else if (mn <= mx) {
      histogram_.MergeSample(data_, n, mn, mx);
    }
  }
  std::memcpy(output_data_, data_, size_ * sizeof(float));
  ++count_;
}

bool HistogramObserverImpl::HasRange() const {
  return histogram_.min_val() <= histogram_.max_val();
}

QuantizationParamNodeInfo HistogramObserverImpl::CalculateQParams() const {
  const auto [lo, hi] = histogram_.NonLinearParamSearch();
  return CalculateQParamsImpl(std::vector<float>{lo}, std::vector<float>{hi});
}

void HistogramObserverImpl::Reset() {
  count_ = 0;
  histogram_.Reset();
}

void HistogramObserverImpl::DumpRawParameters(std::ostream& os) const {
  WriteKey(os, "min_val");
  os << std::to_string(histogram_.min_val()) << ",\n";
  WriteKey(os, "max_val");
  os << std::to_string(histogram_.max_val()) << ",\n";
  WriteKey(os, "histogram_data");
  WriteFloatList(os, histogram_.hist());
  os << ",\n";
  WriteKey(os, "observer_type");
  os << "\"HistogramObserver\"\n";
}

}  // namespace nyra::quantizer

namespace nyra::execute::interpreter {

std::unique_ptr<InterpreterOpImpl> MakeHistogramObserverOp(const ir::HistogramObserver& node,
                                                           const compile::Relations& rel,
                                                           BufferMap& buffers, const Arch& arch,
                                                           const compile::CCfg& ccfg) {
  return std::make_unique<quantizer::HistogramObserverImpl>(node, rel, buffers, arch, ccfg);
}

}  // namespace nyra::execute::interpreter
