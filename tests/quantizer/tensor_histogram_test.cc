// The tensor histogram: counting of a first sample, merging of later ones, and the clipping-range
// search with its error estimate.
#include "quantizer/tensor_histogram.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/thread_team.h"
#include "quantizer/cum_sum.h"

namespace nyra::quantizer {
namespace {

constexpr std::uint64_t kBins = 2048;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The sample's minimum and maximum as the histogram observer takes them: NaN changes neither.
std::pair<float, float> MinMax(const std::vector<float>& sample) {
  float mn = FLT_MAX;
  float mx = -FLT_MAX;
  for (const float x : sample) {
    if (x < mn) mn = x;
    if (x > mx) mx = x;
  }
  return {mn, mx};
}

// Samples added the observer's way: the first by the first-sample rule, the others merged.
TensorHistogram Observe(const std::vector<std::vector<float>>& samples) {
  TensorHistogram histogram;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto [mn, mx] = MinMax(samples[i]);
    if (i == 0) {
      histogram.AddFirstSample(samples[i].data(), samples[i].size(), mn, mx);
    } else {
      histogram.MergeSample(samples[i].data(), samples[i].size(), mn, mx);
    }
  }
  return histogram;
}

// The non-zero bins, by index.
std::map<std::uint64_t, float> NonZero(const TensorHistogram& histogram) {
  std::map<std::uint64_t, float> bins;
  for (std::uint64_t i = 0; i < histogram.hist().size(); ++i) {
    if (histogram.hist()[i] != 0.0f) bins[i] = histogram.hist()[i];
  }
  return bins;
}

struct SampleCase {
  std::string name;
  std::vector<std::vector<float>> samples;
  std::map<std::uint64_t, float> bins;
  float min_val;
  float max_val;
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class TensorHistogramSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(TensorHistogramSamples, CountsAndRange) {
  const SampleCase& c = GetParam();
  const TensorHistogram histogram = Observe(c.samples);
  EXPECT_EQ(NonZero(histogram), c.bins);
  EXPECT_EQ(histogram.min_val(), c.min_val);
  EXPECT_EQ(histogram.max_val(), c.max_val);
  EXPECT_EQ(histogram.bin_width(),
            static_cast<double>((c.max_val - c.min_val) / static_cast<float>(kBins)));
  EXPECT_EQ(histogram.hist().size(), kBins);
}

INSTANTIATE_TEST_SUITE_P(
    , TensorHistogramSamples,
    ::testing::Values(
        // Within (-1, 1): binned over the sample's own range, the maximum in the last bin.
        SampleCase{"FirstInUnitRange",
                   {{-0.5f, -0.25f, 0.0f, 0.25f, 0.5f}},
                   {{0, 1.0f}, {512, 1.0f}, {1024, 1.0f}, {1536, 1.0f}, {2047, 1.0f}},
                   -0.5f,
                   0.5f},
        // Counted over [-3, 5] (256 bins per unit); -3.7 and 5.2 are not counted.
        SampleCase{"FirstTruncated",
                   {{-3.7f, -3.0f, 0.0f, 4.5f, 5.0f, 5.2f}},
                   {{0, 1.0f}, {768, 1.0f}, {1920, 1.0f}, {2047, 1.0f}},
                   -3.7f,
                   5.2f},
        // T gives 2 for both ends: counted over [1, 3]; the stored width is 0.
        SampleCase{"FirstOneValue", {{2.5f, 2.5f, 2.5f}}, {{1536, 3.0f}}, 2.5f, 2.5f},
        // Downsample rate 128, range unchanged: the later sample, binned over its own range
        // (T of both ends is 0), is added bin by bin.
        SampleCase{"LaterInside",
                   {{-0.5f, 0.0f, 0.5f}, {-0.25f, 0.25f}},
                   {{0, 2.0f}, {1024, 1.0f}, {2047, 2.0f}},
                   -0.5f,
                   0.5f},
        // Later sample over [-1, 2] counted on the old range's whole-number grid [-3, 5].
        SampleCase{"LaterInsideTruncated",
                   {{-3.7f, 5.2f, 0.0f}, {-1.0f, 2.0f}},
                   {{512, 1.0f}, {768, 1.0f}, {1280, 1.0f}},
                   -3.7f,
                   5.2f},
        // A larger maximum: down 192, the range grows by 192 / 128 to [0, 1.5]; the old last
        // bin's 128 fine bins split 64/64 over coarse bins 1364 and 1365. 1.5 lies outside
        // the new sample's counting range [T(0), T(1.5)] = [0, 1].
        SampleCase{"LaterLargerMaximum",
                   {{0.0f, 1.0f}, {0.5f, 1.5f}},
                   {{0, 1.0f}, {1024, 1.0f}, {1364, 0.5f}, {1365, 0.5f}},
                   0.0f,
                   1.5f},
        // A smaller minimum: the old counts start at fine bin 131072 of the range [-0.5, 1].
        SampleCase{"LaterSmallerMinimum",
                   {{0.0f, 1.0f}, {-0.5f, 0.25f}},
                   {{512, 1.0f}, {682, 0.5f}, {683, 0.5f}, {2047, 1.0f}},
                   -0.5f,
                   1.0f},
        // Width 0, then a wider sample: the new sample over [1, 4], the old total (3) in the bin
        // of 2.5.
        SampleCase{"OneValueThenWider",
                   {{2.5f, 2.5f, 2.5f}, {1.0f, 4.0f}},
                   {{0, 1.0f}, {1024, 3.0f}, {2047, 1.0f}},
                   1.0f,
                   4.0f},
        // Width 0 twice over the same value: added bin by bin.
        SampleCase{"OneValueTwice", {{2.5f}, {2.5f, 2.5f}}, {{1536, 3.0f}}, 2.5f, 2.5f},
        // A growth beyond what the downsample rate can hold: the old total goes to the bin of
        // the old minimum.
        SampleCase{"GrowthBeyondTheRate",
                   {{0.0f, 1e-7f}, {0.0f, 1000.0f}},
                   {{0, 3.0f}, {2047, 1.0f}},
                   0.0f,
                   1000.0f},
        // A first sample of NaN only counts nothing; the next one is taken whole.
        SampleCase{"NothingThenSample",
                   {{kNaN}, {0.0f, 1.0f, kNaN}},
                   {{0, 1.0f}, {2047, 1.0f}},
                   0.0f,
                   1.0f}),
    [](const auto& info) { return info.param.name; });

TEST(TensorHistogram, AdjustedParamsOfALaterSample) {
  const TensorHistogram histogram = Observe({{0.0f, 1.0f}});
  EXPECT_EQ(histogram.CalculateAdjustedHistParams(0.25f, 0.75f),
            std::make_tuple(0.0f, 1.0f, 128, std::uint64_t{0}));
  EXPECT_EQ(histogram.CalculateAdjustedHistParams(-0.5f, 0.25f),
            std::make_tuple(-0.5f, 1.0f, 192, std::uint64_t{131072}));
  // [0, 1.3] needs ceil(1.3 x 128) = 167 coarse bins of 128 fine ones: the top widens to 167/128.
  const auto [cmin, cmax, down, start] = histogram.CalculateAdjustedHistParams(0.5f, 1.3f);
  EXPECT_EQ(cmin, 0.0f);
  EXPECT_EQ(cmax, 1.3046875f);
  EXPECT_EQ(down, 167);
  EXPECT_EQ(start, 0u);
  // A width of 0 gives no rate: the old counts have no place on a grid.
  EXPECT_EQ(Observe({{2.5f}}).CalculateAdjustedHistParams(1.0f, 4.0f),
            std::make_tuple(1.0f, 4.0f, 0, std::uint64_t{0}));
}

// An infinite value widens nothing it cannot hold: the merge keeps the total.
TEST(TensorHistogram, InfiniteValueKeepsTheTotal) {
  const TensorHistogram histogram = Observe({{0.0f, 1.0f}, {0.5f, kInf}});
  EXPECT_EQ(histogram.Sum(), 4.0);
  EXPECT_EQ(histogram.max_val(), kInf);
}

TEST(TensorHistogram, ResetReturnsToTheEmptyState) {
  TensorHistogram histogram = Observe({{-3.7f, 5.2f, 0.0f}, {9.0f}});
  histogram.Reset();
  EXPECT_EQ(histogram.hist(), std::vector<float>(kBins, 0.0f));
  EXPECT_EQ(histogram.min_val(), FLT_MAX);
  EXPECT_EQ(histogram.max_val(), -FLT_MAX);
  EXPECT_EQ(histogram.bin_width(), 0.0);
}

TEST(TensorHistogram, ComputeRangesAndLastBin) {
  TensorHistogram histogram;
  // lo == hi: counted over [lo - 1, hi + 1].
  const std::vector<float> ones{1.0f, 0.0f, 2.0f, 2.5f};
  histogram.Compute(ones.data(), ones.size(), 1.0f, 1.0f, 0.0f, 0.0f);
  EXPECT_EQ(NonZero(histogram),
            (std::map<std::uint64_t, float>{{0, 1.0f}, {1024, 1.0f}, {2047, 1.0f}}));
  // A value whose index rounds up to the bin count lands in the last bin.
  TensorHistogram top;
  const float lo = -3.0f;
  const float hi = 1.0f;
  const float below = std::nextafter(hi, lo);
  ASSERT_GE((below - lo) * (static_cast<float>(kBins) / (hi - lo)), static_cast<float>(kBins));
  const std::vector<float> values{below};
  top.Compute(values.data(), values.size(), lo, hi, lo, hi);
  EXPECT_EQ(NonZero(top), (std::map<std::uint64_t, float>{{2047, 1.0f}}));
}

// The merge as the steps read: upsample, place (clipped), integrate, downsample, shift and add.
std::vector<float> ReferenceCombine(const std::vector<float>& hist, const std::vector<float>& rhs,
                                    std::uint64_t down, std::uint64_t start) {
  const std::uint64_t rate = 128;
  std::vector<float> upsampled;
  for (const float count : hist) upsampled.insert(upsampled.end(), rate, count);
  std::vector<float> placed(kBins * down, 0.0f);
  for (std::uint64_t i = 0; i < upsampled.size() && start + i < placed.size(); ++i) {
    placed[start + i] = upsampled[i];
  }
  const std::vector<double> integrated = CumSum(placed);
  std::vector<double> sampled;
  for (std::uint64_t i = down - 1; i < integrated.size(); i += down) {
    sampled.push_back(integrated[i]);
  }
  std::vector<float> shifted(kBins, 0.0f);
  for (std::uint64_t j = 1; j < kBins; ++j) shifted[j] = static_cast<float>(sampled[j - 1]);
  std::vector<float> result(kBins);
  for (std::uint64_t j = 0; j < kBins; ++j) {
    result[j] = static_cast<float>((sampled[j] - static_cast<double>(shifted[j])) / 128.0) + rhs[j];
  }
  return result;
}

std::vector<float> RandomSample(std::mt19937& rng, float lo, float hi, std::size_t n) {
  std::uniform_real_distribution<float> value(lo, hi);
  std::vector<float> sample(n);
  for (float& x : sample) x = value(rng);
  return sample;
}

TEST(TensorHistogram, MergeMatchesTheStepByStepMerge) {
  std::mt19937 rng(7);
  struct Case {
    float old_lo, old_hi, new_lo, new_hi;
  };
  for (const Case c : {Case{-0.4f, 0.7f, -0.9f, 0.3f}, Case{-2.7f, 3.1f, -1.0f, 9.6f},
                       Case{0.0f, 0.8f, -0.1f, 4.0f}}) {
    TensorHistogram histogram;
    for (int round = 0; round < 2; ++round) {
      std::vector<float> sample = RandomSample(rng, c.old_lo, c.old_hi, 5000);
      const auto [mn, mx] = MinMax(sample);
      if (round == 0) {
        histogram.AddFirstSample(sample.data(), sample.size(), mn, mx);
      } else {
        histogram.MergeSample(sample.data(), sample.size(), mn, mx);
      }
    }
    const auto [cmin, cmax, down, start] =
        histogram.CalculateAdjustedHistParams(c.new_lo, c.new_hi);
    ASSERT_GT(down, 0);
    // The wider histogram: a sample whose own ends are the combined range.
    std::vector<float> wide = RandomSample(rng, cmin, cmax, 3000);
    wide.push_back(cmin);
    wide.push_back(cmax);
    TensorHistogram rhs;
    rhs.AddFirstSample(wide.data(), wide.size(), cmin, cmax);
    const auto rate = static_cast<std::uint64_t>(down);
    const std::vector<float> old = histogram.hist();
    // As computed, and with the placed copy running past the end of the placed vector.
    for (const std::uint64_t at : {start, kBins * rate - 1000}) {
      TensorHistogram merged = histogram;
      merged.CombineHistograms(rhs, down, at);
      EXPECT_EQ(merged.hist(), ReferenceCombine(old, rhs.hist(), rate, at)) << down << " " << at;
      EXPECT_EQ(merged.min_val(), cmin);
      EXPECT_EQ(merged.max_val(), cmax);
    }
  }
}

TEST(TensorHistogramDeathTest, CombineNeedsAnEnclosingRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TensorHistogram histogram = Observe({{0.0f, 1.0f}});
  const TensorHistogram narrower = Observe({{0.0f, 0.5f}});
  EXPECT_CHECK_FAILURE(
      histogram.CombineHistograms(narrower, 128, 0),
      "Check failed: \\(rhs.min_val_ <= min_val_\\) && \\(rhs.max_val_ >= max_val_\\) "
      "Histogram combination must encompass original histogram's range");
}

TEST(TensorHistogram, SumAndCumSum) {
  EXPECT_EQ(Observe({{-0.5f, 0.0f, 0.5f}, {-0.25f, 0.25f}}).Sum(), 5.0);
  EXPECT_EQ(CumSum(std::vector<float>{1.0f, 2.0f, 3.0f}), (std::vector<double>{1.0, 3.0, 6.0}));
  EXPECT_TRUE(CumSum(std::vector<float>{}).empty());
}

// A histogram over [0, 2048] (one unit per bin) holding the given whole-bin counts.
TensorHistogram UnitBins(const std::vector<std::uint64_t>& bins) {
  std::vector<float> values;
  for (const std::uint64_t bin : bins) values.push_back(static_cast<float>(bin) + 0.5f);
  TensorHistogram histogram;
  histogram.AddFirstSample(values.data(), values.size(), 0.0f, 2048.0f);
  return histogram;
}

TEST(TensorHistogram, QuantizationErrorOfOneBin) {
  // Levels 8 units wide: the unit mass over [0, 1] against the level centre 4 gives
  // the integral of (x - 4)^2 over [0, 1], 37 / 3.
  EXPECT_FLOAT_EQ(UnitBins({0}).ComputeQuantizationError(0, 2047), 37.0f / 3.0f);
  EXPECT_EQ(TensorHistogram().ComputeQuantizationError(0, 2047), 0.0f);
}

TEST(TensorHistogram, SearchOfEmptyCountsKeepsTheWholeRange) {
  // Nothing of [-3.7, 5.2] lies inside the counting range [-3, 5].
  const TensorHistogram histogram = Observe({{-3.7f, 5.2f}});
  ASSERT_EQ(histogram.Sum(), 0.0);
  const double w = histogram.bin_width();
  EXPECT_EQ(histogram.NonLinearParamSearch(),
            std::make_pair(-3.7f, static_cast<float>(static_cast<double>(-3.7f) + w * 2048)));
}

TEST(TensorHistogram, SearchTrimsTheUpperSideOnATie) {
  // Three empty bins at each end: the first step trims three on either side and takes the
  // upper; trimming the lower side next would make the error worse.
  const auto [lo, hi] = UnitBins({3, 2045}).NonLinearParamSearch();
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 2045.0f);
}

TEST(TensorHistogram, SearchClipsAnOutlier) {
  // A dense block over bins 100 to 299 and one value in bin 2000: the empty bins go, and the
  // window stops just below the outlier, which trimming further would leave far outside it.
  std::vector<std::uint64_t> bins;
  for (std::uint64_t i = 0; i < 200; ++i) bins.insert(bins.end(), 50, 100 + i);
  bins.push_back(2000);
  const auto [lo, hi] = UnitBins(bins).NonLinearParamSearch();
  EXPECT_EQ(lo, 100.0f);
  EXPECT_EQ(hi, 2000.0f);
}

// A large sample is counted in parallel into the bins that counting it on the calling thread
// alone, and slice by slice (each slice below the parallel size), give, at every team, and so is
// it on a busy machine, where the calling thread counts it alone.
TEST(TensorHistogram, LargeSampleCountsAsOneByOne) {
  constexpr std::size_t kCount = 5 * 65536 + 3;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-3.0f, 5.0f);
  std::vector<float> data(kCount);
  for (float& v : data) v = d(rng);
  data[7] = 4.0f;  // the top of the range
  data[8] = std::numeric_limits<float>::quiet_NaN();
  struct Run {
    int team;
    threads::MachineLoad load;
  };
  const Run runs[] = {{1, threads::MachineLoad::kIdle}, {4, threads::MachineLoad::kIdle},
                      {4, threads::MachineLoad::kBusy}, {3, threads::MachineLoad::kIdle},
                      {8, threads::MachineLoad::kIdle}, {8, threads::MachineLoad::kBusy}};
  const int threads = omp_get_max_threads();
  std::vector<std::vector<float>> hists;
  for (const auto& [team, load] : runs) {
    omp_set_num_threads(team);
    threads::SetMachineLoad(load);
    TensorHistogram histogram;
    histogram.Compute(data.data(), kCount, -2.0f, 4.0f, 0.0f, 0.0f);
    hists.push_back(histogram.hist());
  }
  threads::SetMachineLoad(threads::MachineLoad::kMeasured);
  omp_set_num_threads(threads);
  for (std::size_t i = 1; i < hists.size(); ++i) {
    EXPECT_EQ(hists[0], hists[i]) << "team " << runs[i].team << ", load "
                                  << static_cast<int>(runs[i].load);
  }
  TensorHistogram sliced;
  for (std::size_t begin = 0; begin < kCount; begin += 50000) {
    sliced.Compute(data.data() + begin, std::min<std::size_t>(50000, kCount - begin), -2.0f, 4.0f,
                   0.0f, 0.0f);
  }
  EXPECT_EQ(hists[0], sliced.hist());
  double sum = 0;
  for (float bin : hists[0]) sum += bin;
  EXPECT_GT(sum, 0.7 * kCount);
}

// Compute by its documented rule, one value after another, onto the bins `hist`.
std::vector<float> CountOneByOne(std::vector<float> hist, const std::vector<float>& data,
                                 float lo_arg, float hi_arg, float data_min, float data_max) {
  float lo = lo_arg;
  float hi = hi_arg;
  if (lo_arg == 0.0f && hi_arg == 0.0f) {
    lo = data_min;
    hi = data_max;
  } else if (lo_arg == hi_arg) {
    lo = lo_arg - 1;
    hi = hi_arg + 1;
  }
  const float k = static_cast<float>(kBins) / (hi - lo);
  for (const float x : data) {
    if (!(lo <= x && x <= hi)) continue;
    const float position = (x - lo) * k;
    const std::uint64_t bin = x == hi || !(position < static_cast<float>(kBins))
                                  ? kBins - 1
                                  : static_cast<std::uint64_t>(position);
    hist[bin] += 1;
  }
  return hist;
}

// Compute's bins against the one-by-one rule: runs of one bin, values off the range, NaN and
// infinities, the top and a value that rounds past the last bin, bins already fractional or
// near 2^24, degenerate ranges; on the calling thread alone and on a team, tensors of every
// length around the block and the team's split.
TEST(TensorHistogram, ComputeCountsAsOneByOne) {
  std::mt19937 rng(17);
  const auto relu_like = [&](std::size_t n, float hi) {
    std::vector<float> v = RandomSample(rng, -hi, hi, n);
    for (float& x : v) x = x < 0.0f ? 0.0f : x;
    return v;
  };
  std::vector<float> edges = RandomSample(rng, -4.0f, 2.0f, 70001);
  for (std::size_t i = 0; i < edges.size(); i += 97) edges[i] = 1.0f;
  for (std::size_t i = 5; i < edges.size(); i += 101) edges[i] = std::nextafter(1.0f, -3.0f);
  for (std::size_t i = 9; i < edges.size(); i += 103) edges[i] = kNaN;
  for (std::size_t i = 11; i < edges.size(); i += 107) edges[i] = i % 2 == 0 ? kInf : -kInf;
  for (std::size_t i = 13; i < edges.size(); i += 109) edges[i] = -3.0f;
  struct Case {
    const char* name;
    std::vector<std::vector<float>> earlier;  // samples observed first (fractional bins)
    std::vector<float> data;
    float lo_arg, hi_arg, data_min, data_max;
  };
  const std::vector<Case> cases = {
      {"ReLUShort", {}, relu_like(1001, 3.0f), 0.0f, 3.0f, 0.0f, 3.0f},
      {"ReLULong", {}, relu_like(65536 * 2 + 13, 0.75f), 0.0f, 0.0f, 0.0f, 0.75f},
      {"EdgesAndOutside", {}, edges, -3.0f, 1.0f, -4.0f, 2.0f},
      {"EdgesShort",
       {},
       std::vector<float>(edges.begin(), edges.begin() + 259),
       -3.0f,
       1.0f,
       -4.0f,
       2.0f},
      {"OntoFractionalBins",
       {{0.0f, 1.0f}, {0.5f, 1.5f}},
       RandomSample(rng, 0.0f, 2.0f, 66000),
       0.0f,
       1.0f,
       0.0f,
       2.0f},
      {"OneValueRange", {}, std::vector<float>(300, 0.5f), 0.0f, 0.0f, 0.5f, 0.5f},
      {"EqualEnds", {}, RandomSample(rng, 1.0f, 3.0f, 1000), 2.0f, 2.0f, 1.0f, 3.0f},
      {"EmptyRange", {}, RandomSample(rng, -1.0f, 1.0f, 500), 1.0f, -1.0f, -1.0f, 1.0f},
      {"Empty", {}, {}, -1.0f, 1.0f, -1.0f, 1.0f},
  };
  const int threads = omp_get_max_threads();
  omp_set_num_threads(4);
  for (const Case& c : cases) {
    for (const threads::MachineLoad load :
         {threads::MachineLoad::kBusy, threads::MachineLoad::kIdle}) {
      threads::SetMachineLoad(load);
      TensorHistogram histogram = Observe(c.earlier);
      const std::vector<float> want =
          CountOneByOne(histogram.hist(), c.data, c.lo_arg, c.hi_arg, c.data_min, c.data_max);
      histogram.Compute(c.data.data(), c.data.size(), c.lo_arg, c.hi_arg, c.data_min, c.data_max);
      EXPECT_EQ(histogram.hist(), want) << c.name << ", load " << static_cast<int>(load);
    }
  }
  threads::SetMachineLoad(threads::MachineLoad::kMeasured);
  omp_set_num_threads(threads);
}

// A bin that reaches 2^24 stops growing, as adding its ones in turn gives.
TEST(TensorHistogram, ComputeCountsPastTheExactFloats) {
  const std::vector<float> many((std::size_t{1} << 24) - 2, 0.25f);
  const std::vector<float> few(5, 0.25f);
  for (const threads::MachineLoad load :
       {threads::MachineLoad::kBusy, threads::MachineLoad::kIdle}) {
    threads::SetMachineLoad(load);
    TensorHistogram histogram;
    histogram.Compute(many.data(), many.size(), 0.0f, 0.0f, 0.0f, 1.0f);
    const std::vector<float> want = CountOneByOne(histogram.hist(), few, 0.0f, 0.0f, 0.0f, 1.0f);
    histogram.Compute(few.data(), few.size(), 0.0f, 0.0f, 0.0f, 1.0f);
    EXPECT_EQ(histogram.hist(), want) << "load " << static_cast<int>(load);
    EXPECT_EQ(histogram.hist()[512], 16777216.0f);
  }
  threads::SetMachineLoad(threads::MachineLoad::kMeasured);
}

}  // namespace
}  // namespace nyra::quantizer
