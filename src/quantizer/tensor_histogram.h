// The statistic of a histogram observer: a fixed number of bins over a range that widens as
// samples with larger values arrive, and the search for the clipping range that minimises an
// estimate of the squared quantisation error.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace nyra::quantizer {

class TensorHistogram {
 public:
  // The empty state: all bins zero, range [FLT_MAX, -FLT_MAX], width 0.
  TensorHistogram();

  // Back to the empty state; the bin count, upsampling rate and level count stay.
  void Reset();

  // Adds the n values of `data` to the bins, over [data_min, data_max] when lo_arg and hi_arg
  // are both 0, over [lo_arg - 1, hi_arg + 1] when they are equal, else over [lo_arg, hi_arg].
  // Values outside that range (NaN included) are not counted; a value at its top, or one that
  // float rounding puts past the last bin, lands in the last bin. Range and width stay.
  void Compute(const float* data, std::uint64_t n, float lo_arg, float hi_arg, float data_min,
               float data_max);

  // The first sample of an observer, with its minimum mn and maximum mx: counted over the
  // whole-number range [T(mn), T(mx)] (T truncating toward zero; see Compute for the unusual
  // ranges), stored as the range [mn, mx].
  void AddFirstSample(const float* data, std::uint64_t n, float mn, float mx);
  // A later sample: binned over the combined range, into which this histogram is merged.
  // A histogram whose counts cannot be placed on the combined grid (a width that is not
  // positive, as after a first sample of one value, or a range that grows beyond what the
  // downsample rate can express) takes the sample binned over the combined range and adds its
  // own total to the bin that holds its old minimum; when the combined range equals the old one
  // the counts are added bin by bin.
  void MergeSample(const float* data, std::uint64_t n, float mn, float mx);

  // The combined minimum and maximum for a new sample's range, the downsample rate from the
  // fine grid (the bin width divided by the upsampling rate) to the combined bins and the start
  // index of this range on that grid; the maximum is widened so that the range spans exactly
  // the downsample rate times the bin count of fine bins. A downsample rate of 0 (with start 0
  // and the maximum not widened) says the old counts cannot be placed on that grid: the width
  // is not positive, or the rate or the start index is not a finite value of its type.
  std::tuple<float, float, std::int32_t, std::uint64_t> CalculateAdjustedHistParams(
      float new_min, float new_max) const;

  // Replaces this histogram by its counts spread on `rhs`'s grid plus `rhs`'s counts; `rhs`
  // covers this range (fatal check otherwise), and unless both ranges are equal
  // downsample_rate is positive.
  void CombineHistograms(const TensorHistogram& rhs, std::int32_t downsample_rate,
                         std::uint64_t start_idx);

  // The sum of all bins, added in index order.
  double Sum() const;

  // The estimated squared error of quantising the values of bins start_bin to end_bin onto
  // dst_bins_ levels over that window, values outside it counting against the nearest end.
  float ComputeQuantizationError(std::int32_t start_bin, std::int32_t end_bin) const;

  // The clipping range (lo, hi): the window reached by trimming the side that sheds more bins
  // per quantile step of 1e-5, stopping at the first step that makes the error estimate worse.
  std::pair<float, float> NonLinearParamSearch() const;

  std::uint64_t bins() const { return bins_; }
  const std::vector<float>& hist() const { return hist_; }
  float min_val() const { return min_val_; }
  float max_val() const { return max_val_; }
  double bin_width() const { return bin_width_; }

 private:
  // Sets the range [mn, mx] and the width computed from it.
  void SetRange(float mn, float mx);

  std::uint64_t bins_ = 2048;
  std::int32_t upsample_rate_ = 128;
  std::vector<float> hist_;
  float min_val_;
  float max_val_;
  double bin_width_ = 0.0;
  std::uint64_t dst_bins_ = 256;
};

}  // namespace nyra::quantizer
