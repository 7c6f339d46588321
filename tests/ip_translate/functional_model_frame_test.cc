#include "ip_translate/functional_model_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/thread_team.h"

namespace nyra::sim {
namespace {

// The fields of a convolution record that the shared model reads.
struct Conv {
  uint32_t output_addr = 0, output_height = 0, output_width = 0;
  uint32_t input_addr = 0, input_height = 0, input_width = 0, input_stride = 0;
  uint32_t top_pad = 0, left_pad = 0, weight_addr = 0;
  uint32_t kernel_height = 0, kernel_width = 0, x_stride = 1, y_stride = 1;
  bool accumulate = false;
  uint32_t zero_point = 0;
  bool signed_input = false;
  bool is_small = false;
};

// Range errors that name what they check.
struct Named {
  static void Range(const char* what, int64_t first, int64_t count, size_t size) {
    if (!model::InRange(first, count, size)) {
      throw std::out_of_range(std::string(what) + " " + std::to_string(first) + "+" +
                              std::to_string(count) + " of " + std::to_string(size));
    }
  }
};

// Lane-major memories filled with random bytes and words.
struct State {
  model::Lanes8 data, weight;
  model::Lanes32 acc;
  std::vector<uint8_t> data_buffer, weight_buffer;

  State(size_t lanes, size_t data_depth, size_t weight_depth, size_t acc_depth,
        size_t data_buffer_size = 0, size_t weight_buffer_size = 0)
      : data(lanes, std::vector<uint8_t>(data_depth)),
        weight(lanes, std::vector<uint8_t>(weight_depth)),
        acc(lanes, std::vector<int32_t>(acc_depth)),
        data_buffer(data_buffer_size),
        weight_buffer(weight_buffer_size) {
    std::mt19937 rng(11);
    for (auto* lanes8 : {&data, &weight}) {
      for (auto& lane : *lanes8) {
        for (uint8_t& b : lane) b = static_cast<uint8_t>(rng());
      }
    }
    for (auto& lane : acc) {
      for (int32_t& v : lane) v = static_cast<int32_t>(rng());
    }
    for (auto* bytes : {&data_buffer, &weight_buffer}) {
      for (uint8_t& b : *bytes) b = static_cast<uint8_t>(rng());
    }
  }

  model::Memories View() {
    return {data, weight, acc, data_buffer, weight_buffer, static_cast<int64_t>(data.size())};
  }
  bool operator==(const State&) const = default;
};

struct ConvCase {
  const char* name;
  size_t lanes;
  Conv conv;
  int64_t merge = 4;
  bool vertical = false;
  bool whole = true;        // whether the whole-tile form takes the convolution
  bool winograd = false;    // whether it takes it in the cheaper form of 3x3 kernels
  bool wide = false;        // whether that form is the one of 4 x 4 output blocks
  size_t data_depth = 0;    // 0: one past the input footprint
  size_t weight_depth = 0;  // 0: one past the weights of every kernel position
  size_t zero_tail = 0;     // lanes at the end of each group of `merge` whose weights are 0
  int pairs = -1;           // the weight pairs the whole-tile form reads, where not -1
};

void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

size_t InputEnd(const Conv& c) {
  return c.input_addr + size_t{c.input_height} * c.input_stride + c.input_width;
}

ConvCase Square(const char* name, size_t lanes, uint32_t in, uint32_t k, uint32_t stride,
                uint32_t pad) {
  ConvCase c{name, lanes, {}};
  c.conv.input_height = c.conv.input_width = in;
  c.conv.input_stride = in + 3;
  c.conv.input_addr = 5;
  c.conv.kernel_height = c.conv.kernel_width = k;
  c.conv.x_stride = c.conv.y_stride = stride;
  c.conv.top_pad = c.conv.left_pad = pad;
  c.conv.output_height = c.conv.output_width = (in + 2 * pad - k) / stride + 1;
  c.conv.output_addr = 7;
  c.conv.weight_addr = 2;
  c.conv.zero_point = 3;
  return c;
}

template <typename F>
ConvCase With(ConvCase c, F change) {
  change(c);
  return c;
}

ConvCase Wide(ConvCase c) {
  c.winograd = c.wide = true;
  return c;
}

const ConvCase kConvCases[] = {
    Wide(Square("Kernel3Pad1Over20x20", 64, 20, 3, 1, 1)),
    Wide(Square("Kernel3Pad1Over32x32InParallel", 64, 32, 3, 1, 1)),
    Square("Kernel3Stride2OddWidth", 16, 33, 3, 2, 1),
    // Weight pairs of sixteen outputs a vector and a tail of ten.
    Square("Kernel3Over26LanesWidth17", 26, 17, 3, 1, 1),
    With(Square("Kernel7Stride2SignedNegativeZeroPoint", 16, 37, 7, 2, 3),
         [](ConvCase& c) {
           c.conv.signed_input = true;
           c.conv.zero_point = static_cast<uint32_t>(-7);
         }),
    // Lane pairs converted 16 columns at a time, with a tail, signed.
    With(Square("Kernel3SignedNegativeZeroPointOver41x41", 32, 41, 3, 1, 1),
         [](ConvCase& c) {
           c.conv.signed_input = true;
           c.conv.zero_point = static_cast<uint32_t>(-5);
           c.winograd = c.wide = true;
         }),
    // The cheaper form of 3x3 kernels: odd and even tiles, a row wider than its height, the
    // zero point at each bound of its exactness and past it (the kernel positions then), too
    // few blocks of 2 x 2 outputs for it to pay.
    With(Square("Kernel3Over17x17SignedAccumulateZeroPointAtSixteenBitBound", 16, 17, 3, 1, 1),
         [](ConvCase& c) {
           c.conv.signed_input = true;
           c.conv.accumulate = true;
           c.conv.zero_point = static_cast<uint32_t>(-8191);
           c.winograd = true;
         }),
    With(Square("Kernel3Over17x17ZeroPointPastSixteenBitBound", 16, 17, 3, 1, 1),
         [](ConvCase& c) { c.conv.zero_point = 8192; }),
    With(Square("Kernel3Over9x9ZeroPointAtSumBound", 64, 9, 3, 1, 1),
         [](ConvCase& c) {
           c.conv.zero_point = 7281;
           c.winograd = true;
         }),
    With(Square("Kernel3Over9x9ZeroPointPastSumBound", 64, 9, 3, 1, 1),
         [](ConvCase& c) { c.conv.zero_point = 7282; }),
    With(Square("Kernel3Unpadded8x28VerticalAccumulate", 32, 10, 3, 1, 0),
         [](ConvCase& c) {
           c.conv.input_width = 30;
           c.conv.input_stride = 31;
           c.conv.output_width = 28;
           c.vertical = true;
           c.conv.accumulate = true;
           c.winograd = c.wide = true;
         }),
    // Over a tile that is not kept, too few blocks for either form.
    Square("Kernel3Over7x7ThirtyTwoLanesTooFewBlocks", 32, 7, 3, 1, 1),
    Wide(Square("Kernel3Over7x7SixtyFourLanes", 64, 7, 3, 1, 1)),
    // The form of 4 x 4 blocks: tiles whose last blocks overhang by 1, 2 and 3 rows and
    // columns, the zero point at each bound of its exactness and past it (the form of 2 x 2
    // blocks then), the sums' bound over 128 lanes, too few blocks for either form to pay.
    Square("Kernel3Over3x3ThirtyTwoLanesTooFewBlocks", 32, 3, 3, 1, 1),
    With(Square("Kernel3Over13x13ZeroPointAtWideBound", 32, 13, 3, 1, 1),
         [](ConvCase& c) {
           c.conv.zero_point = 327;
           c.winograd = c.wide = true;
         }),
    With(Square("Kernel3Over13x13ZeroPointPastWideBound", 32, 13, 3, 1, 1),
         [](ConvCase& c) {
           c.conv.zero_point = 328;
           c.winograd = true;
         }),
    With(Square("Kernel3Over15x15SignedAccumulateNegativeZeroPointAtWideBound", 16, 15, 3, 1, 1),
         [](ConvCase& c) {
           c.conv.signed_input = true;
           c.conv.accumulate = true;
           c.conv.zero_point = static_cast<uint32_t>(-327);
           c.winograd = c.wide = true;
         }),
    With(Square("Kernel3Over6x6SignedOver128LanesAtWideSumBound", 128, 6, 3, 1, 1),
         [](ConvCase& c) {
           c.conv.signed_input = true;
           c.conv.zero_point = static_cast<uint32_t>(-227);
           c.winograd = c.wide = true;
         }),
    With(Square("Kernel3Over6x6SignedOver128LanesPastWideSumBound", 128, 6, 3, 1, 1),
         [](ConvCase& c) {
           c.conv.signed_input = true;
           c.conv.zero_point = static_cast<uint32_t>(-228);
           c.winograd = true;
         }),
    With(Square("Kernel5OverhangingEveryEdge", 16, 10, 5, 1, 2),
         [](ConvCase& c) { c.conv.output_height = c.conv.output_width = 12; }),
    // Rows 1, 3 and 4 are never read; the memory ends inside row 3.
    With(Square("Kernel1Stride2UnreadRowsOutsideMemory", 16, 5, 1, 2, 0),
         [](ConvCase& c) {
           c.conv.output_height = c.conv.output_width = 2;
           c.data_depth = c.conv.input_addr + 3 * c.conv.input_stride + 2;
         }),
    With(Square("VerticalWeightsAccumulate", 16, 12, 3, 1, 1),
         [](ConvCase& c) {
           c.vertical = true;
           c.conv.accumulate = true;
         }),
    With(Square("Kernel1x3Over1030Columns", 16, 1, 1, 1, 0),
         [](ConvCase& c) {
           c.conv.input_width = 1032;
           c.conv.input_stride = 1040;
           c.conv.kernel_width = 3;
           c.conv.output_width = 1030;
           c.conv.accumulate = true;
         }),
    // Rows of at most eight columns, two at a time on AVX-512: an odd row count (the last row
    // alone), 32 outputs in blocks of 16, 26 outputs in blocks of 16, 4 and a tail, stride 2,
    // eight columns and one column; the zero point past the bound of the form of 4 x 4 blocks,
    // which would take the 32 lanes.
    With(Square("Kernel3Over7x7ThirtyTwoLanes", 32, 7, 3, 1, 1),
         [](ConvCase& c) { c.conv.zero_point = 400; }),
    With(Square("Kernel3Over7x7TwentySixLanesAccumulate", 26, 7, 3, 1, 1),
         [](ConvCase& c) { c.conv.accumulate = true; }),
    Square("Kernel3Stride2Over14x14To7x7", 32, 14, 3, 2, 1),
    Square("Kernel3Over8x8", 16, 8, 3, 1, 1),
    Square("Kernel1OverOneColumn", 16, 1, 1, 1, 0),
    With(Square("SmallChannelsOver7x7", 32, 7, 2, 1, 1),
         [](ConvCase& c) {
           c.conv.is_small = true;
           c.merge = 8;
         }),
    With(Square("SmallChannelsFourGroups", 16, 18, 2, 1, 1),
         [](ConvCase& c) { c.conv.is_small = true; }),
    // Groups that end in lanes of zero weights, which the form leaves out pair by pair: three
    // channels in groups of 8 lanes (two pairs left of four), the last pair in vertical
    // weights, a zero lane beside a weighted one (nothing left out), groups of zero weights
    // only (no pair read).
    With(Square("SmallChannelsThreeOfEightLanesWeighted", 32, 9, 2, 1, 1),
         [](ConvCase& c) {
           c.conv.is_small = true;
           c.merge = 8;
           c.zero_tail = 5;
           c.pairs = 8;
         }),
    With(Square("SmallChannelsVerticalLastPairUnweighted", 16, 11, 2, 2, 1),
         [](ConvCase& c) {
           c.conv.is_small = true;
           c.conv.accumulate = true;
           c.vertical = true;
           c.merge = 8;
           c.zero_tail = 2;
           c.pairs = 6;
         }),
    With(Square("SmallChannelsZeroLaneBesideAWeightedOne", 16, 9, 2, 1, 1),
         [](ConvCase& c) {
           c.conv.is_small = true;
           c.zero_tail = 1;
           c.pairs = 8;
         }),
    With(Square("SmallChannelsUnweightedGroups", 16, 9, 2, 1, 1),
         [](ConvCase& c) {
           c.conv.is_small = true;
           c.zero_tail = 4;
           c.pairs = 0;
         }),
    With(Square("SmallChannelsStride2Signed", 16, 19, 2, 2, 0),
         [](ConvCase& c) {
           c.conv.is_small = true;
           c.conv.signed_input = true;
           c.merge = 8;
         }),
    // The tile holds only the pair rows that are read: one column phase and one row phase per
    // lane group, rows between the strides left out, phases past the kernel width left out.
    With(Square("SmallChannelsKernel4Stride2", 16, 23, 4, 2, 1),
         [](ConvCase& c) {
           c.conv.is_small = true;
           c.conv.kernel_height = 2;
         }),
    With(Square("SmallChannelsKernel3Stride2EightGroups", 16, 21, 3, 2, 2),
         [](ConvCase& c) {
           c.conv.is_small = true;
           c.conv.zero_point = 200;
           c.merge = 2;
         }),
    With(Square("SmallChannelsKernel1Stride2", 16, 15, 1, 2, 0),
         [](ConvCase& c) {
           c.conv.is_small = true;
           c.conv.kernel_height = 2;
         }),
    With(Square("Kernel2Stride3SkipsRows", 16, 20, 2, 3, 1),
         [](ConvCase& c) { c.conv.y_stride = 3; }),
    With(Square("Kernel3RowStride0", 16, 12, 3, 1, 1),
         [](ConvCase& c) {
           c.conv.y_stride = 0;
           c.conv.x_stride = 2;
           c.conv.output_width = 6;
         }),
    With(Square("SmallChannelsOddGroupTakesSteps", 16, 9, 2, 1, 1),
         [](ConvCase& c) {
           c.conv.is_small = true;
           c.merge = 3;
           c.whole = false;
         }),
    With(Square("ZeroPointPast16BitsTakesSteps", 16, 9, 3, 1, 1),
         [](ConvCase& c) {
           c.conv.zero_point = 40000;
           c.whole = false;
         }),
    With(Square("OddLaneCountTakesSteps", 15, 9, 3, 1, 1), [](ConvCase& c) { c.whole = false; }),
    With(Square("LastKernelPositionOutsideWeightsTakesSteps", 16, 9, 3, 1, 1),
         [](ConvCase& c) {
           c.weight_depth = c.conv.weight_addr + 8 * 16 + 15;
           c.whole = false;
         }),
    With(Square("ReadRowOutsideDataTakesSteps", 16, 9, 3, 1, 1),
         [](ConvCase& c) {
           c.data_depth = InputEnd(c.conv) - c.conv.input_stride - 1;
           c.whole = false;
         }),
};

class WholeTileConvolution : public ::testing::TestWithParam<ConvCase> {};

// The memories of a case: random, but for the weights of the last `zero_tail` lanes of each
// group, 0 for every output.
State StartOf(const ConvCase& p) {
  const Conv& c = p.conv;
  const size_t taps = p.conv.is_small ? 1 : size_t{c.kernel_height} * c.kernel_width;
  State state(p.lanes, p.data_depth != 0 ? p.data_depth : InputEnd(c) + 1,
              p.weight_depth != 0 ? p.weight_depth : c.weight_addr + taps * p.lanes + 1,
              c.output_addr + size_t{c.output_height} * c.output_width + 4);
  const auto merge = static_cast<size_t>(p.merge);
  for (size_t ic = 0; ic < p.lanes; ++ic) {
    if (ic % merge < merge - p.zero_tail) continue;
    for (size_t oc = 0; oc < p.lanes; ++oc) {
      (p.vertical ? state.weight[oc][c.weight_addr + ic] : state.weight[ic][c.weight_addr + oc]) =
          0;
    }
  }
  return state;
}

// The whole-tile form against the step-by-step form on the same memories, on every instruction
// set the processor runs; a convolution it does not take is left untouched for the steps.
TEST_P(WholeTileConvolution, LeavesTheWordsOfTheSteps) {
  const ConvCase& p = GetParam();
  const Conv& c = p.conv;
  const State start = StartOf(p);
  DumpTransaction untraced(false, {}, "conv", 0, static_cast<int32_t>(p.lanes));
  std::optional<State> steps;
  if (p.whole) {
    steps = start;
    model::StepConvolution<Named>(steps->View(), c, untraced, p.vertical, p.merge);
    ASSERT_NE(steps->acc, start.acc);
  }
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa > cpu::ProcessorIsa()) continue;
    State whole = start;
    ASSERT_EQ(
        model::WholeTileConvolution<Named>(whole.View(), c, untraced, p.vertical, p.merge, isa),
        p.whole)
        << cpu::IsaName(isa);
    EXPECT_TRUE(whole == (p.whole ? *steps : start)) << cpu::IsaName(isa);
  }
}

// The cheaper form of 3x3, stride-1 kernels where it is exact and pays, the kernel positions
// elsewhere (the words, the same either way, are compared above); no form for the
// convolutions left to the steps.
TEST_P(WholeTileConvolution, TakeTheCheaperFormWhereExact) {
  const ConvCase& p = GetParam();
  const Conv& c = p.conv;
  State state = StartOf(p);
  const std::optional<model::WholeTile> g =
      model::WholeTile::Of(state.View(), c, p.vertical, p.merge);
  ASSERT_EQ(g.has_value(), p.whole);
  if (g) {
    EXPECT_EQ(g->winograd(), p.winograd);
    EXPECT_EQ(g->wide(), p.wide);
    if (p.pairs >= 0) {
      EXPECT_EQ(g->pairs().count(), static_cast<size_t>(p.pairs));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WholeTileConvolution, ::testing::ValuesIn(kConvCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows large enough for a team are split statically, so on a machine without a CPU free for
// each thread they run on the calling thread alone: the same words either way, in both forms.
TEST(ConvolutionTeams, ABusyMachineRunsTheRowsAloneWithTheSameWords) {
  // 68 x 68 outputs of a 5 x 5 kernel over 64 lanes: past the work of a team in both forms.
  const ConvCase p = Square("Kernel5Over68x68", 64, 68, 5, 1, 2);
  const State start = StartOf(p);
  DumpTransaction untraced(false, {}, "conv", 0, static_cast<int32_t>(p.lanes));
  std::optional<State> steps_idle;
  for (const threads::MachineLoad load :
       {threads::MachineLoad::kIdle, threads::MachineLoad::kBusy}) {
    threads::SetMachineLoad(load);
    State steps = start;
    model::StepConvolution<Named>(steps.View(), p.conv, untraced, false, p.merge);
    State whole = start;
    const bool took = model::WholeTileConvolution<Named>(whole.View(), p.conv, untraced, false,
                                                         p.merge, cpu::KernelIsa());
    threads::SetMachineLoad(threads::MachineLoad::kMeasured);
    ASSERT_TRUE(took);
    ASSERT_NE(steps.acc, start.acc);
    EXPECT_TRUE(whole == steps) << (load == threads::MachineLoad::kBusy ? "busy" : "idle");
    if (!steps_idle) {
      steps_idle = steps;
    } else {
      EXPECT_TRUE(steps == *steps_idle);
    }
  }
}

// Over a kept input tile, whose transform serves the convolutions over it, the wider form pays
// from fewer blocks: 4 blocks of 4 x 4 outputs over 32 lanes, not 1; without, from 16.
TEST(WholeTileKeptTile, TakesTheWiderFormFromFewerBlocks) {
  for (const auto& [in, kept, wide] :
       {std::tuple{7u, true, true}, std::tuple{4u, true, false}, std::tuple{7u, false, false},
        std::tuple{14u, false, true}}) {
    const ConvCase p = Square("", 32, in, 3, 1, 1);
    State state = StartOf(p);
    std::optional<model::PairTile> tile;
    const std::optional<model::WholeTile> g =
        model::WholeTile::Of(state.View(), p.conv, false, p.merge, kept ? &tile : nullptr);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->wide(), wide) << in << (kept ? " kept" : "");
  }
}

// A kept input tile that left out the pairs of zero weights serves a later convolution over
// the same tile that reads them (its weights not 0) only once they are converted: the sums
// through the kept tile against the steps, after a convolution that left pairs out and after
// one that read them all, in either order.
TEST(WholeTileKeptTile, ConvertsAgainThePairsItLeftOut) {
  ConvCase p = With(Square("", 32, 9, 2, 1, 1), [](ConvCase& c) {
    c.conv.is_small = true;
    c.merge = 8;
    c.zero_tail = 5;
  });
  ConvCase all = p;
  all.zero_tail = 0;
  for (const bool zero_first : {true, false}) {
    std::optional<model::PairTile> kept;
    for (const ConvCase* k : zero_first ? std::array{&p, &all} : std::array{&all, &p}) {
      State state = StartOf(*k);
      State steps = state;
      DumpTransaction untraced(false, {}, "conv", 0, 32);
      model::StepConvolution<Named>(steps.View(), k->conv, untraced, false, k->merge);
      const std::optional<model::WholeTile> g =
          model::WholeTile::Of(state.View(), k->conv, false, k->merge, &kept);
      ASSERT_TRUE(g.has_value());
      std::vector<PairRun> runs(g->run_count());
      const size_t ow = k->conv.output_width;
      for (size_t oy = 0; oy < k->conv.output_height; ++oy) {
        g->Fill(static_cast<int64_t>(oy), runs.data());
        AccumulatePairRuns(g->pairs(), runs.data(), runs.size(), ow, state.acc,
                           k->conv.output_addr + oy * ow, 32, true);
      }
      EXPECT_TRUE(state.acc == steps.acc) << (k == &p ? "pairs left out" : "every pair read")
                                          << (zero_first ? " first" : " second");
    }
  }
}

// Small-channel windows of one input region (12 rows of 30 entries, 40 apart), each from row dy
// and column dx to the region's last row and column, read in turn through one on-demand tile
// (TileRegion) that the first window makes: each window's sums against the steps. Stride 1 and
// 2, signed inputs, zero weights at the ends of the groups, padded windows from the region's
// first row and column, windows left and right of the one that made the tile, rows past the
// region's last.
struct RegionWindow {
  uint32_t dy, dx, kernel_width, pad;
};

struct RegionCase {
  const char* name;
  size_t lanes;
  int64_t merge;
  uint32_t stride;
  bool signed_input;
  uint32_t zero_point;
  size_t zero_tail;
  std::vector<RegionWindow> windows;
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

class WholeTileRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(WholeTileRegion, WindowsReadTheStepsSums) {
  const RegionCase& p = GetParam();
  constexpr uint32_t kFirst = 5, kRows = 12, kWidth = 30, kStride = 40;
  const auto window = [&](const RegionWindow& w) {
    ConvCase c{"", p.lanes, {}, p.merge};
    c.zero_tail = p.zero_tail;
    c.conv.input_addr = kFirst + w.dy * kStride + w.dx;
    c.conv.input_height = kRows - w.dy;
    c.conv.input_width = kWidth - w.dx;
    c.conv.input_stride = kStride;
    c.conv.top_pad = c.conv.left_pad = w.pad;
    c.conv.kernel_height = 1;
    c.conv.kernel_width = w.kernel_width;
    c.conv.x_stride = c.conv.y_stride = p.stride;
    c.conv.output_height = 4;
    c.conv.output_width = 7;
    c.conv.output_addr = 3;
    c.conv.weight_addr = 2;
    c.conv.zero_point = p.zero_point;
    c.conv.signed_input = p.signed_input;
    c.conv.is_small = true;
    c.data_depth = kFirst + kRows * kStride + 1;
    return c;
  };
  const RegionWindow& made = p.windows.front();
  const ConvCase first = window(made);
  const RowGather region_geometry{first.conv.output_width,
                                  first.conv.input_height,
                                  first.conv.input_width,
                                  p.stride,
                                  made.pad,
                                  static_cast<int32_t>(p.zero_point),
                                  p.signed_input,
                                  PaddedWidth(first.conv.output_width)};
  std::optional<model::PairTile> tile;
  for (const RegionWindow& w : p.windows) {
    const ConvCase k = window(w);
    State state = StartOf(k);
    State steps = state;
    DumpTransaction untraced(false, {}, "conv", 0, static_cast<int32_t>(p.lanes));
    model::StepConvolution<Named>(steps.View(), k.conv, untraced, false, k.merge);
    const model::TileRegion region{&tile,
                                   region_geometry,
                                   kFirst + made.dy * kStride + made.dx,
                                   kStride,
                                   made.kernel_width + 7,
                                   w.dy - made.dy,
                                   int64_t{w.dx} - made.dx + made.pad - w.pad};
    const std::optional<model::WholeTile> g =
        model::WholeTile::Of(state.View(), k.conv, false, k.merge, nullptr, &region);
    ASSERT_TRUE(g.has_value()) << w.dy << "," << w.dx;
    std::vector<PairRun> runs(g->run_count());
    const size_t ow = k.conv.output_width;
    for (size_t oy = 0; oy < k.conv.output_height; ++oy) {
      g->Fill(static_cast<int64_t>(oy), runs.data());
      AccumulatePairRuns(g->pairs(), runs.data(), runs.size(), ow, state.acc,
                         k.conv.output_addr + oy * ow, p.lanes, true);
    }
    EXPECT_TRUE(state.acc == steps.acc)
        << "window at " << w.dy << "," << w.dx << " width " << w.kernel_width << " pad " << w.pad;
  }
}

const RegionCase kRegionCases[] = {
    {"Stride2",
     32,
     8,
     2,
     false,
     3,
     0,
     {{0, 0, 4, 0}, {0, 4, 1, 0}, {1, 1, 2, 0}, {2, 0, 4, 0}, {0, 6, 1, 0}, {3, 5, 2, 0}}},
    {"Stride1SignedFourLaneGroups",
     16,
     4,
     1,
     true,
     static_cast<uint32_t>(-5),
     0,
     {{0, 0, 2, 0}, {0, 1, 1, 0}, {2, 3, 2, 0}, {1, 0, 4, 0}}},
    {"PaddedFirstThenInside",
     32,
     8,
     2,
     false,
     9,
     0,
     {{0, 0, 4, 2}, {0, 0, 3, 1}, {0, 1, 2, 0}, {2, 3, 1, 0}}},
    {"ZeroWeightTails", 32, 8, 2, false, 1, 5, {{0, 0, 4, 0}, {1, 2, 2, 0}, {0, 5, 1, 0}}},
    {"RowsPastTheRegion", 16, 4, 2, false, 7, 0, {{4, 0, 2, 0}, {8, 1, 4, 0}, {4, 3, 1, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Windows, WholeTileRegion, ::testing::ValuesIn(kRegionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows a convolution would read or write past the memories (a damaged program) are refused
// before the rows are shared among threads, where an exception could not reach the caller:
// convolutions large enough for the threads (64 lanes, 64 x 64 outputs), one row short, with and
// without the trace (which runs on one thread, still inside the region). `data_short` and
// `acc_short` take that many words off the end of the last row read or written.
struct RefusedCase {
  const char* name;
  ConvCase conv;
  size_t data_short = 0;
  size_t acc_short = 0;
  bool traced = false;
  const char* what = "";
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

size_t LastInputRowEnd(const Conv& c) {
  return c.input_addr + size_t{c.input_height - 1} * c.input_stride + c.input_width;
}

const RefusedCase kRefusedCases[] = {
    {"AccumulatorRowsPastTheMemory", Square("", 64, 64, 1, 1, 0), 0, 1, false,
     "accumulator memory"},
    {"TracedAccumulatorRowsPastTheMemory", Square("", 64, 64, 1, 1, 0), 0, 1, true,
     "accumulator memory"},
    // Refused at the second kernel row, after the first row's positions ran.
    {"InputRowPastTheMemoryAfterSomeSteps", Square("", 64, 64, 3, 1, 1), 1, 0, false,
     "data memory"},
    {"SmallChannelsAccumulatorRowsPastTheMemory",
     With(Square("", 64, 65, 2, 1, 0),
          [](ConvCase& c) {
            c.conv.is_small = true;
            c.merge = 16;
          }),
     0, 1, false, "accumulator memory"},
};

class StepConvolutionRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(StepConvolutionRefuses, RowsPastTheMemoriesOnTheCallingThread) {
  const RefusedCase& p = GetParam();
  const Conv& c = p.conv.conv;
  ASSERT_GE(int64_t{c.output_height} * c.output_width * 64 * 64, model::kParallelMacs);
  const size_t taps = c.is_small ? 1 : size_t{c.kernel_height} * c.kernel_width;
  State state(p.conv.lanes, LastInputRowEnd(c) - p.data_short, c.weight_addr + taps * 64 + 1,
              c.output_addr + size_t{c.output_height} * c.output_width - p.acc_short);
  // The trace's lane files lie in a folder that does not exist: nothing is written.
  DumpTransaction trace(p.traced, std::filesystem::path(::testing::TempDir()) / "absent", "conv", 0,
                        static_cast<int32_t>(p.conv.lanes));
  try {
    model::StepConvolution<Named>(state.View(), c, trace, p.conv.vertical, p.conv.merge);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()).rfind(p.what, 0), 0u) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Damaged, StepConvolutionRefuses, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TileCase {
  const char* name;
  size_t lanes;
  int64_t iw;
  int64_t stride;
  int64_t left_pad;
  int64_t ow;
  int64_t kernel_width;
  bool signed_input = false;
  int32_t zero_point = 3;
  int64_t tail = 2;  // bytes of every lane past its last row
};

void PrintTo(const TileCase& c, std::ostream* os) { *os << c.name; }

class PairTileRows : public ::testing::TestWithParam<TileCase> {};

// A case's kRows input rows in a State's lanes, from byte kRowAt on, `pitch` bytes apart, the
// gather that converts them and the columns a converted row holds.
struct TileRowsOf {
  static constexpr int64_t kRows = 3;
  static constexpr size_t kRowAt = 5;
  explicit TileRowsOf(const TileCase& c)
      : pitch(c.iw + 2),
        state(c.lanes, kRowAt + static_cast<size_t>((kRows - 1) * pitch + c.iw + c.tail), 1, 1),
        g{c.ow,       kRows,        c.iw,           c.stride,
          c.left_pad, c.zero_point, c.signed_input, PaddedWidth(static_cast<size_t>(c.ow))},
        cols(static_cast<int64_t>(g.padded_width) + (c.kernel_width - 1) / c.stride) {}
  size_t At(int64_t y) const { return kRowAt + static_cast<size_t>(y * pitch); }

  int64_t pitch;
  State state;
  RowGather g;
  int64_t cols;
};

// Every column of every phase the tile holds, row and lane pair of `tile` over the case's rows.
void ExpectEveryInput(const TileCase& c, const model::PairTile& tile, const TileRowsOf& rows) {
  const State& state = rows.state;
  const auto row_at = [&](int64_t y) { return rows.At(y); };
  ASSERT_EQ(tile.phases(), std::min(c.stride, std::max<int64_t>(c.kernel_width, 1)));
  for (int64_t ph = 0; ph < tile.phases(); ++ph) {
    for (int64_t y = 0; y < TileRowsOf::kRows; ++y) {
      for (size_t p = 0; p < (c.lanes + 1) / 2; ++p) {
        const int16_t* row = tile.Row(y, ph, p);
        for (int64_t j = 0; j < rows.cols; ++j) {
          for (size_t half = 0; half < 2; ++half) {
            const size_t lane = 2 * p + half;
            const int64_t x = j * c.stride + ph - c.left_pad;
            const bool inside = lane < c.lanes && x >= 0 && x < c.iw;
            const int32_t expected =
                inside ? model::Byte(state.data[lane][row_at(y) + static_cast<size_t>(x)],
                                     c.signed_input)
                       : c.zero_point;
            ASSERT_EQ(row[2 * j + half], static_cast<int16_t>(expected))
                << "phase " << ph << " row " << y << " lane " << lane << " column " << j;
          }
        }
      }
    }
  }
}

// Every column of every phase, row and lane pair of the converted tile against the byte it
// stands for (or the zero point, outside the row and for a lane past the last): rows inside
// one block of 16 columns and across blocks, padding on the left past a block, rows ending
// inside and past the converted columns, column strides 1 to 3, odd lane counts, signed inputs,
// on every instruction set the processor runs.
TEST_P(PairTileRows, HoldEveryInputOrTheZeroPoint) {
  const TileCase& c = GetParam();
  const TileRowsOf rows(c);
  constexpr int64_t kRows = TileRowsOf::kRows;
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa > cpu::ProcessorIsa()) continue;
    SCOPED_TRACE(cpu::IsaName(isa));
    const model::PairTile tile(
        rows.state.data, c.lanes, rows.g, c.kernel_width, 0, kRows,
        [&](int64_t y) { return rows.At(y); }, [](int64_t) { return true; }, model::EveryPairRow{},
        isa);
    ExpectEveryInput(c, tile, rows);
  }
}

// An on-demand tile converted a range of pairs at a time holds what the whole conversion holds:
// each row's second half asked for first with every pair skipped, then its first half, then
// the whole row twice. A range is not taken as held while some of its pairs are not, a skipped
// pair is not taken as converted, and a row asked for again keeps its pairs.
TEST_P(PairTileRows, OnDemandRangesHoldEveryInputOrTheZeroPoint) {
  const TileCase& c = GetParam();
  const TileRowsOf rows(c);
  constexpr int64_t kRows = TileRowsOf::kRows;
  const size_t pairs = (c.lanes + 1) / 2, half = pairs / 2;
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa > cpu::ProcessorIsa()) continue;
    SCOPED_TRACE(cpu::IsaName(isa));
    model::PairTile tile(model::PairTile::OnDemand{}, c.lanes, rows.g, c.kernel_width, 0, kRows);
    const auto& data = rows.state.data;
    for (int64_t ph = 0; ph < tile.phases(); ++ph) {
      for (int64_t y = 0; y < kRows; ++y) {
        const size_t at = rows.At(y);
        tile.More(data, c.lanes, rows.g, at, ph, y, half, pairs, ~uint64_t{0}, isa);
        tile.More(data, c.lanes, rows.g, at, ph, y, 0, half, 0, isa);
        tile.More(data, c.lanes, rows.g, at, ph, y, 0, pairs, 0, isa);
        tile.More(data, c.lanes, rows.g, at, ph, y, 0, pairs, 0, isa);
      }
    }
    ExpectEveryInput(c, tile, rows);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, PairTileRows,
    ::testing::Values(
        TileCase{"SevenColumnsPadOne", 32, 7, 1, 1, 7, 3},
        TileCase{"FortyOneColumnsSignedNegativeZeroPoint", 16, 41, 1, 1, 41, 3, true, -5},
        TileCase{"PaddingPastABlock", 4, 30, 1, 19, 40, 3},
        TileCase{"RowEndsPastTheConvertedColumns", 6, 50, 1, 0, 17, 1},
        TileCase{"Stride2OddWidth", 16, 33, 2, 1, 17, 3},
        TileCase{"Stride2SignedPadThree", 8, 37, 2, 3, 16, 7, true, -7},
        TileCase{"Stride2RowEndsPastTheColumns", 4, 80, 2, 0, 9, 4, true},
        TileCase{"Stride3", 8, 20, 3, 1, 7, 3}, TileCase{"OddLaneCount", 15, 12, 1, 1, 12, 3},
        TileCase{"NoColumnInside", 4, 3, 1, 20, 8, 3},
        // The lanes end with the last row: the blocks of 16 bytes stop short of
        // their end.
        TileCase{"SevenColumnsLanesEndWithTheRow", 8, 7, 1, 1, 7, 3, false, 3, 0},
        TileCase{"Stride2LanesEndWithTheRow", 8, 29, 2, 1, 15, 4, true, -1, 0},
        // Whole blocks of 16 pairs up to the lane's last byte, and one past it.
        TileCase{"ThirtyTwoColumnsSignedLanesEndWithTheRow", 8, 32, 1, 0, 32, 1, true, -2, 0},
        TileCase{"Stride2SignedSixteenPairsLanesEndWithTheRow", 6, 32, 2, 0, 16, 2, true, -9, 0},
        TileCase{"Stride2ThirtyThreePairsLanesEndWithTheRow", 8, 65, 2, 0, 33, 2, false, 5, 0},
        // Three blocks of 16 pairs and a part block, unsigned and signed: the halves of every
        // block keep their order.
        TileCase{"FiftyColumnsHighBytesPadTwo", 8, 50, 1, 2, 50, 5, false, 200, 1},
        TileCase{"Stride2FiftyPairsSignedHighBytes", 6, 99, 2, 1, 50, 3, true, -100, 1},
        // Zero points before the row for more than a block and after it for less, around a
        // row shorter than a block; one pair of lanes, one column inside, its byte the lane's
        // last, and at stride 2 a second phase with no column inside at all.
        TileCase{"TwoLanesPaddingPastABlockBothSides", 2, 5, 1, 18, 40, 3, true, -3, 0},
        TileCase{"Stride2OneColumnInsideLanesEndWithTheRow", 2, 1, 2, 0, 16, 2, false, 7, 0},
        TileCase{"Stride2PadSeventeen", 4, 34, 2, 17, 33, 3, true, 2, 0},
        // More than 64 pairs: a row's done bits span two words.
        TileCase{"HundredAndFortyLanes", 140, 9, 1, 1, 9, 3, true, -4, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The fields of the tile and weight moves.
struct LoadTileRecord {
  std::vector<uint32_t> local_addr;
  uint32_t ddr_offset = 0, tile_height = 0, tile_width = 0, tile_depth = 0;
  uint32_t local_stride = 0, stride = 0;
  bool duplicate = false;
};
struct StoreTileRecord {
  uint32_t local_addr = 0, ddr_offset = 0, tile_height = 0, tile_width = 0;
  uint32_t local_stride = 0, stride = 0;
};
struct LoadWeightRecord {
  std::vector<uint32_t> dest_addr;
  uint32_t ddr_offset = 0, count = 0;
};

struct MaxPoolRecord {
  std::vector<uint32_t> output_addr;
  uint32_t output_height = 0, output_width = 0;
  uint32_t input_addr = 0, input_height = 0, input_width = 0, input_stride = 0;
  uint32_t top_pad = 0, left_pad = 0, pool_height = 0, pool_width = 0;
  uint32_t x_stride = 1, y_stride = 1, pad_value = 0;
  bool signed_input = false;
};

struct MoveCase {
  const char* name;
  // Runs the move on the state, traced (the element-by-element form) or not.
  void (*run)(State& state, DumpTransaction& trace);
  size_t buffer_size = 4096;
  size_t lanes = 16;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

void LoadTile(State& s, DumpTransaction& trace, LoadTileRecord r) {
  model::LoadTile<Named>(s.View(), r, trace, 4, false,
                         [](int64_t, int64_t, int64_t, uint8_t, int64_t) {});
}

void MaxPool(State& s, DumpTransaction& trace, const MaxPoolRecord& r) {
  model::RunMaxPool<Named>(s.View(), r, trace);
}

const MoveCase kMoveCases[] = {
    {"LoadTileEveryLane",
     [](State& s, DumpTransaction& t) {
       LoadTile(s, t, {{3}, 10, 5, 7, 16, 9, 11});
     }},
    {"LoadTileShallowDepthTwoPlaces",
     [](State& s, DumpTransaction& t) {
       LoadTile(s, t, {{3, 100}, 1, 4, 6, 5, 0, 6});
     }},
    {"LoadTileDuplicated",
     [](State& s, DumpTransaction& t) {
       LoadTile(s, t, {{0}, 7, 3, 5, 3, 5, 5, true});
     }},
    {"LoadTileOverlappingPlaces",
     [](State& s, DumpTransaction& t) {
       LoadTile(s, t, {{10, 13}, 0, 3, 6, 16, 6, 6});
     }},
    // Duplicated loads whose lanes past the merge group copy its rows: deeper than the group,
    // in blocks of 16 pixels with a tail over two places, and twice into the same place.
    {"LoadTileDuplicatedDeeperThanTheMerge",
     [](State& s, DumpTransaction& t) {
       LoadTile(s, t, {{0}, 7, 3, 5, 6, 5, 5, true});
     }},
    {"LoadTileDuplicatedBlocksTwoPlaces",
     [](State& s, DumpTransaction& t) {
       LoadTile(s, t, {{3, 120}, 5, 3, 37, 3, 0, 37, true});
     },
     4096, 32},
    {"LoadTileDuplicatedSamePlaceTwice",
     [](State& s, DumpTransaction& t) {
       LoadTile(s, t, {{9, 9}, 2, 2, 19, 2, 21, 19, true});
     },
     4096, 26},
    // Row 2's fourth pixel reads past the buffer.
    {"LoadTileReadPastTheBuffer",
     [](State& s, DumpTransaction& t) {
       LoadTile(s, t, {{0}, 0, 4, 8, 16, 8, 10});
     },
     16 * (2 * 10 + 3) + 8},
    {"StoreTileStrided",
     [](State& s, DumpTransaction& t) {
       model::StoreTile<Named>(s.View(), StoreTileRecord{4, 32, 5, 7, 9, 11}, t, false);
     }},
    {"StoreTilePastTheBuffer",
     [](State& s, DumpTransaction& t) {
       model::StoreTile<Named>(s.View(), StoreTileRecord{4, 0, 5, 7, 0, 7}, t, true);
     },
     16 * (2 * 7 + 4) + 3},
    {"LoadWeightTwoPlaces",
     [](State& s, DumpTransaction& t) {
       model::LoadWeight<Named>(s.View(), LoadWeightRecord{{2, 80}, 16, 40}, t);
     }},
    {"LoadWeightOverlappingPlaces",
     [](State& s, DumpTransaction& t) {
       model::LoadWeight<Named>(s.View(), LoadWeightRecord{{2, 30}, 0, 40}, t);
     }},
    // Blocks of 16 lanes by 16 pixels or words, with the lanes and the pixels or words of
    // neither a whole block nor none.
    {"LoadTileBlocksOf26Lanes",
     [](State& s, DumpTransaction& t) {
       LoadTile(s, t, {{3, 120}, 5, 3, 37, 26, 0, 37});
     },
     4096, 26},
    {"LoadTileBlocksDeeperThanTheLanes",
     [](State& s, DumpTransaction& t) {
       LoadTile(s, t, {{7}, 1, 2, 16, 40, 20, 18});
     },
     4096, 32},
    {"LoadTileBlocksOverlappingPlaces",
     [](State& s, DumpTransaction& t) {
       LoadTile(s, t, {{10, 13}, 0, 2, 33, 32, 40, 33});
     },
     4096, 32},
    {"StoreTileBlocksOf26Lanes",
     [](State& s, DumpTransaction& t) {
       model::StoreTile<Named>(s.View(), StoreTileRecord{4, 9, 3, 35, 40, 36}, t, false);
     },
     4096, 26},
    {"StoreTileBlocksPastTheBuffer",
     [](State& s, DumpTransaction& t) {
       model::StoreTile<Named>(s.View(), StoreTileRecord{4, 0, 3, 16, 0, 16}, t, true);
     },
     32 * (2 * 16 + 9) + 3, 32},
    {"LoadWeightBlocksOf26Lanes",
     [](State& s, DumpTransaction& t) {
       model::LoadWeight<Named>(s.View(), LoadWeightRecord{{2, 90}, 7, 37}, t);
     },
     4096, 26},
    {"LoadWeightBlocksOf16Words",
     [](State& s, DumpTransaction& t) {
       model::LoadWeight<Named>(s.View(), LoadWeightRecord{{0}, 32, 16}, t);
     },
     4096, 32},
    {"LoadWeightPastTheBuffer",
     [](State& s, DumpTransaction& t) {
       model::LoadWeight<Named>(s.View(), LoadWeightRecord{{2}, 0, 40}, t);
     },
     16 * 25 + 5},
    // Words into the same place twice and into three places, words that end at the
    // buffer's end and one byte past it.
    {"LoadWeightSamePlaceTwice",
     [](State& s, DumpTransaction& t) {
       model::LoadWeight<Named>(s.View(), LoadWeightRecord{{5, 5}, 16, 40}, t);
     }},
    {"LoadWeightThreePlaces",
     [](State& s, DumpTransaction& t) {
       model::LoadWeight<Named>(s.View(), LoadWeightRecord{{60, 3, 120}, 16, 37}, t);
     },
     4096, 32},
    {"LoadWeightToTheBufferEnd",
     [](State& s, DumpTransaction& t) {
       model::LoadWeight<Named>(s.View(), LoadWeightRecord{{2}, 4096 - 16 * 40, 40}, t);
     }},
    {"LoadWeightOneBytePastTheBuffer",
     [](State& s, DumpTransaction& t) {
       model::LoadWeight<Named>(s.View(), LoadWeightRecord{{2}, 4096 - 16 * 40 + 1, 40}, t);
     }},
    // Max pooling lane by lane: padding on every side, two outputs, outputs over inputs that
    // later pixels read, and reads or writes past the memory after the first pixels.
    {"MaxPoolPaddedSignedTwoOutputs",
     [](State& s, DumpTransaction& t) {
       model::RunMaxPool<Named>(
           s.View(), MaxPoolRecord{{150, 200}, 4, 4, 3, 7, 7, 9, 1, 1, 3, 3, 2, 2, 0x85, true}, t);
     },
     4096, 32},
    {"MaxPoolUnsignedPadAboveTheInputs",
     [](State& s, DumpTransaction& t) {
       model::RunMaxPool<Named>(s.View(),
                                MaxPoolRecord{{100}, 5, 6, 0, 5, 6, 6, 1, 2, 2, 3, 1, 1, 0xf0}, t);
     }},
    {"MaxPoolOutputsOverLaterInputs",
     [](State& s, DumpTransaction& t) {
       model::RunMaxPool<Named>(
           s.View(), MaxPoolRecord{{12}, 3, 5, 10, 6, 10, 10, 0, 0, 2, 2, 2, 2, 0, true}, t);
     }},
    {"MaxPoolOutputPastTheMemory",
     [](State& s, DumpTransaction& t) {
       model::RunMaxPool<Named>(s.View(),
                                MaxPoolRecord{{0, 247}, 2, 5, 100, 4, 10, 10, 0, 0, 2, 2, 2, 2}, t);
     }},
    {"MaxPoolReadPastTheMemory",
     [](State& s, DumpTransaction& t) {
       model::RunMaxPool<Named>(s.View(), MaxPoolRecord{{0}, 4, 4, 200, 8, 8, 10, 0, 0, 2, 2, 2, 2},
                                t);
     }},
    // Outputs apart from every input, window rows first: a stride of 2 over more than a block
    // of 16 outputs, one of 1 into outputs that overlap each other (the later pixel's byte
    // stays), one of 3 with a window wider than the stride, windows wholly in the padding (no
    // read at all) and outputs below the inputs.
    {"MaxPoolSeparableStride2WiderThanABlock",
     [](State& s, DumpTransaction& t) {
       MaxPool(s, t, MaxPoolRecord{{190}, 3, 19, 0, 5, 37, 37, 1, 1, 3, 3, 2, 2, 0x90, true});
     }},
    {"MaxPoolSeparableStride1OutputsOverlappingEachOther",
     [](State& s, DumpTransaction& t) {
       MaxPool(s, t, MaxPoolRecord{{150, 170}, 2, 39, 0, 3, 40, 40, 0, 0, 2, 2, 1, 1, 0, false});
     }},
    {"MaxPoolSeparableStride3WideWindow",
     [](State& s, DumpTransaction& t) {
       MaxPool(s, t, MaxPoolRecord{{200}, 3, 5, 10, 8, 16, 20, 1, 2, 2, 4, 3, 3, 0x05});
     }},
    {"MaxPoolSeparableWindowsInThePadding",
     [](State& s, DumpTransaction& t) {
       MaxPool(s, t, MaxPoolRecord{{100}, 2, 3, 0, 4, 4, 4, 9, 0, 2, 2, 1, 1, 0x85, true});
     }},
    {"MaxPoolSeparableOutputsBelowTheInputs",
     [](State& s, DumpTransaction& t) {
       MaxPool(s, t, MaxPoolRecord{{0}, 4, 6, 100, 8, 12, 12, 0, 1, 2, 3, 2, 2, 0x7f, true});
     },
     4096, 20},
};

class LaneMoves : public ::testing::TestWithParam<MoveCase> {};

// Untraced moves (copied lane by lane where they can be) against the traced element-by-element
// form: the same memories and buffers, and the same error after the same writes.
TEST_P(LaneMoves, LeaveWhatTheElementByElementFormLeaves) {
  const MoveCase& p = GetParam();
  const State start(p.lanes, 256, 256, 8, p.buffer_size, p.buffer_size);
  const auto run = [&](bool traced) {
    State s = start;
    DumpTransaction trace(traced, std::filesystem::path(::testing::TempDir()) / "lane_moves",
                          "move", 0, static_cast<int32_t>(p.lanes));
    std::string error;
    try {
      p.run(s, trace);
    } catch (const std::out_of_range& e) {
      error = e.what();
    }
    return std::make_pair(s, error);
  };
  const auto [by_element, element_error] = run(true);
  const auto [by_lane, lane_error] = run(false);
  EXPECT_FALSE(by_element == start);
  EXPECT_TRUE(by_lane == by_element);
  EXPECT_EQ(lane_error, element_error);
  EXPECT_EQ(element_error.empty(), std::string(p.name).find("Past") == std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Moves, LaneMoves, ::testing::ValuesIn(kMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows of `pitch` bytes into lanes, every lane at `at`, with guard bytes around the words each
// lane takes.
struct LaneRowsCase {
  const char* name;
  size_t lanes;
  size_t count;
  size_t pitch;
  size_t at = 5;
};

void PrintTo(const LaneRowsCase& c, std::ostream* os) { *os << c.name; }

class LaneRows : public ::testing::TestWithParam<LaneRowsCase> {};

TEST_P(LaneRows, TakeByteNOfEveryRowIntoLaneN) {
  const LaneRowsCase& p = GetParam();
  std::mt19937 rng(static_cast<unsigned>(p.lanes * 1000 + p.count));
  std::vector<uint8_t> src(p.count * p.pitch);
  for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
  const size_t depth = p.at + p.count + 9;
  model::Lanes8 start(p.lanes, std::vector<uint8_t>(depth));
  for (auto& lane : start) {
    for (uint8_t& b : lane) b = static_cast<uint8_t>(rng());
  }
  model::Lanes8 expected = start;
  for (size_t n = 0; n < p.lanes; ++n) {
    for (size_t k = 0; k < p.count; ++k) expected[n][p.at + k] = src[k * p.pitch + n];
  }
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa > cpu::ProcessorIsa()) continue;
    model::Lanes8 lanes = start;
    model::RowsIntoLanes(src.data(), p.pitch, p.count, p.lanes, lanes.data(), p.at, isa);
    EXPECT_TRUE(lanes == expected) << cpu::IsaName(isa);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LaneRows,
                         ::testing::Values(LaneRowsCase{"FewerLanesThanASquare", 15, 40, 15},
                                           LaneRowsCase{"OneSquare", 16, 16, 16, 0},
                                           LaneRowsCase{"WordsPastTheLastBlock", 16, 37, 16},
                                           LaneRowsCase{"LanesPastTheLastSquare", 26, 33, 26},
                                           LaneRowsCase{"ThirtyTwoLanes", 32, 288, 32},
                                           LaneRowsCase{"ThirtyTwoLanesFewWords", 32, 14, 32},
                                           LaneRowsCase{"ThirtyTwoLanesOverRuns", 32, 309, 32, 7},
                                           LaneRowsCase{"FortyEightLanes", 48, 47, 48},
                                           LaneRowsCase{"SixtyFourLanes", 64, 576, 64, 3},
                                           LaneRowsCase{"SixtyFourLanesOneWord", 64, 1, 64},
                                           LaneRowsCase{"NinetySixLanes", 96, 40, 96},
                                           LaneRowsCase{"HundredLanesWiderPitch", 100, 33, 131},
                                           LaneRowsCase{"HundredTwentyEightLanes", 128, 17, 128},
                                           // More lane pointers than the stack holds.
                                           LaneRowsCase{"HundredAndThirtyLanesOverRuns", 130, 141,
                                                        131, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
