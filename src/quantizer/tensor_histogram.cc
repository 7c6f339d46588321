// Counting, merging and the clipping-range search of the histogram observer's statistic. The
// float and double steps follow one fixed order: calibration results depend on every rounding.
#include "quantizer/tensor_histogram.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "base/thread_team.h"
#include "quantizer/cum_sum.h"

namespace nyra::quantizer {
namespace {

constexpr float kStep = 1e-5f;  // quantile step of the clipping-range search

// v truncated toward zero to a whole number through a signed 64-bit integer. A float beyond that
// integer range is whole already, and infinities and NaN stay as they are.
float TruncateToWhole(float v) {
  constexpr float kInt64Limit = 9.223372036854775808e18f;  // 2^63
  if (!(std::fabs(v) < kInt64Limit)) return v;
  return static_cast<float>(static_cast<std::int64_t>(v));
}

// The bin of x >= lo at k bins per unit. Float rounding can carry a value just below the top of
// the range to `bins`; it belongs in the last bin like the top itself.
std::uint64_t BinIndex(float x, float lo, float k, std::uint64_t bins) {
  const float position = (x - lo) * k;
  if (!(position < static_cast<float>(bins))) return bins - 1;
  return static_cast<std::uint64_t>(position);
}

// floor(v) as a level index clamped to [0, levels - 1]; NaN gives 0.
std::int64_t LevelIndex(float v, std::uint64_t levels) {
  const float level = std::floor(v);
  if (!(level > 0.0f)) return 0;
  if (level >= static_cast<float>(levels - 1)) return static_cast<std::int64_t>(levels - 1);
  return static_cast<std::int64_t>(level);
}

// Tensors from this many values on are counted in parallel.
constexpr std::uint64_t kParallelCount = std::uint64_t{1} << 16;

// Adds `count` ones to `bin`, with the result of adding them one by one: a whole bin stays exact
// up to 2^24, beyond which (or from a fractional bin) the ones are added in turn.
void AddCount(float& bin, std::uint64_t count) {
  constexpr double kExactLimit = 16777216.0;  // 2^24
  if (bin >= 0.0f && bin == std::floor(bin) &&
      double{bin} + static_cast<double>(count) <= kExactLimit) {
    bin += static_cast<float>(count);
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i) bin += 1;
}

// Counts the values of `data` in the ranges next(begin, end) gives until it returns false that
// lie in [lo, hi] by the bin of BinIndex at k bins per unit (the top itself in the last bin),
// handing each bin's count to add(bin, count), a bin at most once per 2^31 values and once at the
// end. A run of values in one bin (the zeros after a ReLU) would wait on its own increments in one
// table: consecutive values go to kWays tables in turn. The bins of a block are found first, in a
// loop without branches.
template <typename Next, typename Add>
void CountBins(const float* data, const Next& next, float lo, float hi, float k, std::uint64_t bins,
               const Add& add) {
  constexpr std::size_t kWays = 4;
  constexpr std::size_t kBlock = 256;
  // Each table entry stays below 2^32 between two flushes.
  constexpr std::uint64_t kFlushEvery = std::uint64_t{1} << 31;
  // One slot past the bins takes the values outside [lo, hi].
  const std::size_t stride = bins + 1;
  thread_local std::vector<std::uint32_t> table_store;
  table_store.assign(kWays * stride, 0);
  std::uint32_t* const tables = table_store.data();
  std::uint32_t* const way1 = tables + stride;
  std::uint32_t* const way2 = tables + 2 * stride;
  std::uint32_t* const way3 = tables + 3 * stride;
  const auto last = static_cast<std::uint32_t>(bins - 1);
  const auto outside = static_cast<std::uint32_t>(bins);
  const float top = static_cast<float>(bins);
  std::uint32_t index[kBlock];
  const auto flush = [&] {
    for (std::uint64_t b = 0; b < bins; ++b) {
      std::uint64_t count = 0;
      for (std::size_t w = 0; w < kWays; ++w) count += tables[w * stride + b];
      if (count != 0) add(b, count);
    }
    std::fill(tables, tables + kWays * stride, 0u);
  };
  std::uint64_t since_flush = 0;
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  while (next(first, end)) {
    for (std::uint64_t begin = first; begin < end; begin += kBlock) {
      const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end - begin));
      const float* block = data + begin;
      for (std::size_t i = 0; i < m; ++i) {
        const float x = block[i];
        const float position = (x - lo) * k;
        // What BinIndex gives, converted only where the conversion is defined.
        const bool below_top = position < top;
        const float whole = below_top && position >= 0.0f ? position : 0.0f;
        const std::uint32_t bin = below_top ? static_cast<std::uint32_t>(whole) : last;
        index[i] = !(lo <= x && x <= hi) ? outside : x == hi ? last : bin;
      }
      std::size_t i = 0;
      for (; i + kWays <= m; i += kWays) {
        ++tables[index[i]];
        ++way1[index[i + 1]];
        ++way2[index[i + 2]];
        ++way3[index[i + 3]];
      }
      for (; i < m; ++i) ++tables[index[i]];
      since_flush += m;
      if (since_flush >= kFlushEvery) {
        flush();
        since_flush = 0;
      }
    }
  }
  flush();
}

// The values a thread of the counting takes at a time: enough that taking them costs nothing
// against counting them, few enough that a thread the machine holds back leaves little for the
// others to wait on.
constexpr std::uint64_t kCountChunk = std::uint64_t{1} << 14;

}  // namespace

TensorHistogram::TensorHistogram() { Reset(); }

void TensorHistogram::Reset() {
  hist_.assign(bins_, 0.0f);
  min_val_ = FLT_MAX;
  max_val_ = -FLT_MAX;
  bin_width_ = 0.0;
}

void TensorHistogram::SetRange(float mn, float mx) {
  min_val_ = mn;
  max_val_ = mx;
  bin_width_ = (mx - mn) / static_cast<float>(bins_);
}

void TensorHistogram::Compute(const float* data, std::uint64_t n, float lo_arg, float hi_arg,
                              float data_min, float data_max) {
  float lo = lo_arg;
  float hi = hi_arg;
  if (lo_arg == 0.0f && hi_arg == 0.0f) {
    lo = data_min;
    hi = data_max;
  } else if (lo_arg == hi_arg) {
    lo = lo_arg - 1;
    hi = hi_arg + 1;
  }
  const float k = static_cast<float>(bins_) / (hi - lo);
  // Every thread of the team counts chunks into its own integer totals (a chunk taken at a time,
  // so that the team waits only for chunks in flight); adding a count gives the bin that adding
  // its ones in turn would give (AddCount), so the bins do not depend on the split.
  const int team = nyra::threads::PoolTeamFor(static_cast<std::int64_t>(n),
                                              static_cast<std::int64_t>(kParallelCount));
  const std::uint64_t chunks = (n + kCountChunk - 1) / kCountChunk;
  if (team == 1 || chunks < 2) {
    bool taken = false;
    const auto whole = [&](std::uint64_t& begin, std::uint64_t& end) {
      begin = 0;
      end = n;
      return !std::exchange(taken, true);
    };
    CountBins(data, whole, lo, hi, k, bins_,
              [this](std::uint64_t b, std::uint64_t count) { AddCount(hist_[b], count); });
    return;
  }
  const auto seats =
      static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(team), chunks));
  std::vector<std::uint64_t> totals(static_cast<std::size_t>(seats) * bins_, 0);
  std::atomic<std::uint64_t> next_chunk{0};
  const int rounding = std::fegetround();
  nyra::threads::ForEachItem(seats, seats, [&](std::int64_t seat) noexcept {
    // The bin positions round as they would on the calling thread.
    const int saved = std::fegetround();
    std::fesetround(rounding);
    const auto next = [&](std::uint64_t& begin, std::uint64_t& end) {
      const std::uint64_t chunk = next_chunk.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= chunks) return false;
      begin = chunk * kCountChunk;
      end = std::min(n, begin + kCountChunk);
      return true;
    };
    std::uint64_t* own = totals.data() + static_cast<std::size_t>(seat) * bins_;
    CountBins(data, next, lo, hi, k, bins_,
              [own](std::uint64_t b, std::uint64_t count) { own[b] += count; });
    std::fesetround(saved);
  });
  for (std::uint64_t b = 0; b < bins_; ++b) {
    std::uint64_t total = 0;
    for (int t = 0; t < seats; ++t) total += totals[static_cast<std::size_t>(t) * bins_ + b];
    AddCount(hist_[b], total);
  }
}

void TensorHistogram::AddFirstSample(const float* data, std::uint64_t n, float mn, float mx) {
  Compute(data, n, TruncateToWhole(mn), TruncateToWhole(mx), mn, mx);
  SetRange(mn, mx);
}

void TensorHistogram::MergeSample(const float* data, std::uint64_t n, float mn, float mx) {
  const auto [cmin, cmax, down, start] = CalculateAdjustedHistParams(mn, mx);
  TensorHistogram sample;
  sample.Compute(data, n, TruncateToWhole(cmin), TruncateToWhole(cmax), mn, mx);
  sample.SetRange(cmin, cmax);
  if (down > 0 || (cmin == min_val_ && cmax == max_val_)) {
    CombineHistograms(sample, down, start);
    return;
  }
  // The old counts have no place on the combined grid: they all go to the bin of the old
  // minimum, which keeps the total.
  const double total = Sum();
  const float k = static_cast<float>(bins_) / (cmax - cmin);
  const std::uint64_t bin = min_val_ == cmax ? bins_ - 1 : BinIndex(min_val_, cmin, k, bins_);
  hist_ = std::move(sample.hist_);
  hist_[bin] = static_cast<float>(static_cast<double>(hist_[bin]) + total);
  SetRange(cmin, cmax);
}

std::tuple<float, float, std::int32_t, std::uint64_t> TensorHistogram::CalculateAdjustedHistParams(
    float new_min, float new_max) const {
  const float cmin = min_val_ < new_min ? min_val_ : new_min;
  float cmax = max_val_ > new_max ? max_val_ : new_max;
  if (!(bin_width_ > 0.0)) return {cmin, cmax, 0, 0};
  const double hbw = bin_width_ / upsample_rate_;
  const double down =
      std::ceil(static_cast<double>(cmax - cmin) / (static_cast<double>(bins_) * hbw));
  std::fesetround(FE_TONEAREST);
  const double start = std::nearbyint(static_cast<double>(min_val_ - cmin) / hbw);
  constexpr double kStartLimit = 9.223372036854775808e18;  // 2^63
  if (!(down >= 1.0 && down <= std::numeric_limits<std::int32_t>::max()) ||
      !(start >= 0.0 && start < kStartLimit)) {
    return {cmin, cmax, 0, 0};
  }
  const auto rate = static_cast<std::int32_t>(down);
  const float widened =
      static_cast<float>(static_cast<double>(static_cast<std::uint64_t>(rate) * bins_) * hbw -
                         static_cast<double>(cmax - cmin) + static_cast<double>(cmax));
  // The widening never lowers the maximum; double rounding of an exact fit could put it a hair
  // below, and the merge needs the combined range to hold the old one.
  if (widened > cmax) cmax = widened;
  return {cmin, cmax, rate, static_cast<std::uint64_t>(start)};
}

void TensorHistogram::CombineHistograms(const TensorHistogram& rhs, std::int32_t downsample_rate,
                                        std::uint64_t start_idx) {
  CHECK((rhs.min_val_ <= min_val_) && (rhs.max_val_ >= max_val_))
      << "Histogram combination must encompass original histogram's range";
  if (rhs.max_val_ == max_val_ && rhs.min_val_ == min_val_) {
    for (std::uint64_t i = 0; i < bins_; ++i) hist_[i] += rhs.hist_[i];
    return;
  }
  CHECK_GT(downsample_rate, 0);
  // The counts are upsampled (each bin repeated upsample_rate_ times), placed from start_idx
  // into bins_ x downsample_rate zeros (clipped to them), integrated in double and read at the
  // end of every coarse bin. The zeros around the placed copy add nothing to the running sum,
  // so it is taken over the upsampled counts alone and read where each coarse bin ends.
  const auto rate = static_cast<std::uint64_t>(upsample_rate_);
  const auto down = static_cast<std::uint64_t>(downsample_rate);
  const std::uint64_t placed_size = bins_ * down;
  const std::uint64_t copy_end =
      start_idx < placed_size ? std::min(start_idx + hist_.size() * rate, placed_size) : start_idx;
  std::vector<double> integrated(bins_);
  double sum = 0.0;
  std::uint64_t next = start_idx;
  for (std::uint64_t j = 0; j < bins_; ++j) {
    const std::uint64_t until = std::min((j + 1) * down, copy_end);
    for (; next < until; ++next) sum += static_cast<double>(hist_[(next - start_idx) / rate]);
    integrated[j] = sum;
  }
  for (std::uint64_t j = 0; j < bins_; ++j) {
    const float shifted = j == 0 ? 0.0f : static_cast<float>(integrated[j - 1]);
    hist_[j] = static_cast<float>((integrated[j] - static_cast<double>(shifted)) /
                                  static_cast<double>(upsample_rate_)) +
               rhs.hist_[j];
  }
  SetRange(rhs.min_val_, rhs.max_val_);
}

double TensorHistogram::Sum() const {
  double sum = 0.0;
  for (const float count : hist_) sum += static_cast<double>(count);
  return sum;
}

float TensorHistogram::ComputeQuantizationError(std::int32_t start_bin,
                                                std::int32_t end_bin) const {
  const double w = bin_width_;
  const float level = static_cast<float>(static_cast<double>(end_bin - start_bin + 1) * w /
                                         static_cast<double>(dst_bins_));
  if (level == 0.0f || bins_ == 0) return 0.0f;
  const float half = 0.5f * level;
  const float half3 = half * half * half;
  const float mid = (half3 + half3) / 3;
  float acc = 0.0f;
  for (std::uint64_t i = 0; i < bins_; ++i) {
    const float b =
        static_cast<float>(static_cast<double>(static_cast<std::int64_t>(i) - start_bin) * w);
    const float e = static_cast<float>(static_cast<double>(b) + w);
    const std::int64_t jb = LevelIndex(b / level, dst_bins_);
    const std::int64_t je = LevelIndex(e / level, dst_bins_);
    const float density = static_cast<float>(static_cast<double>(hist_[i]) / w);
    const float cb =
        static_cast<float>((static_cast<double>(jb) + 0.5) * static_cast<double>(level));
    const float db = b - cb;
    const float t1 = ((half3 - db * db * db) / 3) * density;
    const float t2 = static_cast<float>(je - jb - 1) * (mid * density);
    const float ce = static_cast<float>(je) * level + half;
    const float de = e - ce;
    const float t3 = ((de * de * de + half3) / 3) * density;
    acc = acc + (t3 + (t2 + t1));
  }
  return acc;
}

std::pair<float, float> TensorHistogram::NonLinearParamSearch() const {
  CHECK(hist_.size() == bins_) << "Bins mismatch";
  const std::vector<double> cumulative = CumSum(hist_);
  const double total = cumulative.back();
  float alpha = 0.0f;
  float beta = 1.0f;
  std::int32_t start = 0;
  auto end = static_cast<std::int32_t>(bins_ - 1);
  float best = FLT_MAX;
  do {
    const float a = alpha + kStep;
    const float b = beta - kStep;
    if (start >= end) break;
    std::int32_t l = start;
    while (l != end && static_cast<double>(a) * total > cumulative[l]) ++l;
    std::int32_t r = end;
    while (r > start && cumulative[r] > static_cast<double>(b) * total) --r;
    std::int32_t next_start = start;
    std::int32_t next_end = end;
    if (l - start > end - r) {
      next_start = l;
      alpha = a;
    } else {
      next_end = r;
      beta = b;
    }
    if (next_start != start || next_end != end) {
      const float err = ComputeQuantizationError(next_start, next_end);
      if (err > best) break;
      best = err;
      start = next_start;
      end = next_end;
    }
  } while (beta > alpha);
  const double w = bin_width_;
  return {static_cast<float>(static_cast<double>(min_val_) + w * start),
          static_cast<float>(static_cast<double>(min_val_) + w * (end + 1))};
}

}  // namespace nyra::quantizer
