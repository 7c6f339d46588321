// The fast forms of the int8 models against their step forms, on memories of random words:
// every word of every memory must end the same, on every instruction set the processor runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/cpu_isa.h"
#include "ip_translate/orvik2c/act_run_execute.h"
#include "ip_translate/orvik2c/sim_i8_instruction_execute.h"
#include "ip_translate/orvik2c/tile_move_execute.h"
#include "sim_test_util.h"
#include "support/isa_cases.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

using cpu::Isa;

constexpr uint32_t kFastFormLanes = 64;

DumpTransaction Untraced() { return DumpTransaction(false, {}, "conv", 0, 0, {}); }

// One convolution: the tile, the kernel, and where the operands lie. merge > 0 makes it a
// small-channel convolution over lane groups of `merge`.
struct ConvShape {
  const char* name;
  uint32_t ih, iw, kh, kw, stride, top_pad, left_pad;
  // Extra output rows and columns past those the tile fills, read wholly from the padding.
  uint32_t overhang;
  bool is_signed;
  int32_t zero_point;
  bool accumulate;
  bool vertical;
  uint32_t merge;
  // Below `merge`: lane b of a small-channel convolution has zero weights for every output when
  // b mod merge is at least this, as the lanes past the channels a group duplicates do.
  uint32_t live_lanes = UINT32_MAX;
  // The lanes of the unit and of every memory.
  uint32_t lanes = kFastFormLanes;
};

axo::Convolution ConvOf(const ConvShape& s) {
  axo::Convolution c;
  c.input_addr = 5;
  c.input_height = s.ih;
  c.input_width = s.iw;
  c.input_stride = s.iw + 3;
  c.kernel_height = s.kh;
  c.kernel_width = s.kw;
  c.x_stride = c.y_stride = s.stride;
  c.top_pad = s.top_pad;
  c.left_pad = s.left_pad;
  const auto out = [&](uint32_t in, uint32_t pad, uint32_t k) {
    return (in + 2 * pad - k) / s.stride + 1 + s.overhang;
  };
  c.output_height = out(s.ih, s.top_pad, s.kh);
  c.output_width = out(s.iw, s.left_pad, s.kw);
  c.output_addr = 300;  // past the first rows of the accumulator
  c.weight_addr = 70;
  c.signed_input = s.is_signed;
  c.zero_point = static_cast<uint32_t>(s.zero_point);
  c.accumulate = s.accumulate;
  c.is_small = s.merge > 0;
  return c;
}

template <typename T>
std::vector<std::vector<T>> RandomLanes(std::mt19937& rng, size_t depth,
                                        uint32_t count = kFastFormLanes) {
  std::vector<std::vector<T>> lanes(count, std::vector<T>(depth));
  for (auto& lane : lanes) {
    for (T& v : lane) v = static_cast<T>(rng());
  }
  return lanes;
}

// Every entry of `table`, one a lane, drawn from lo..hi.
template <typename Table>
void FillTable(Table& table, std::mt19937& rng, int64_t lo, int64_t hi) {
  table.resize(kFastFormLanes);
  for (auto& v : table) {
    v = static_cast<std::decay_t<decltype(v)>>(lo + static_cast<int64_t>(rng() % (hi - lo + 1)));
  }
}

// The bytes below `depth` of every lane of `fast` against those of `traced`, the first five
// that differ reported.
void ExpectTheTracedBytes(const DataMemory& traced, const DataMemory& fast, size_t depth) {
  int wrong = 0;
  for (size_t lane = 0; lane < traced.size(); ++lane) {
    for (size_t a = 0; a < depth; ++a) {
      if (fast[lane][a] != traced[lane][a] && ++wrong <= 5) {
        ADD_FAILURE() << "lane " << lane << " byte " << a << ": " << int{fast[lane][a]}
                      << " != " << int{traced[lane][a]};
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

class I8ConvFastFormTest : public ::testing::TestWithParam<std::tuple<ConvShape, Isa>> {};

TEST_P(I8ConvFastFormTest, LeavesTheWordsOfTheStepForm) {
  const auto& [shape, isa] = GetParam();
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  axo::Arch arch = testing::MainPreset();
  ASSERT_EQ(arch.channels, static_cast<int>(kFastFormLanes));
  arch.channels = static_cast<int>(shape.lanes);
  arch.weight_loading_direction = shape.vertical ? axo::Arch::Vertical : axo::Arch::Horizontal;
  if (shape.merge > 0) arch.data_row_merge = static_cast<int>(shape.merge);
  const axo::Convolution c = ConvOf(shape);
  std::mt19937 rng(7);
  const size_t data_depth = c.input_addr + size_t{c.input_height} * c.input_stride;
  const size_t acc_depth = c.output_addr + size_t{c.output_height} * c.output_width + 9;
  const size_t weight_depth =
      c.weight_addr + size_t{c.kernel_height} * c.kernel_width * shape.lanes + shape.lanes;
  DataMemory data = RandomLanes<uint8_t>(rng, data_depth, shape.lanes);
  WeightMemory weights = RandomLanes<int8_t>(rng, weight_depth, shape.lanes);
  for (uint32_t b = 0; b < shape.lanes && shape.merge > 0; ++b) {
    if (b % shape.merge < shape.live_lanes) continue;
    for (uint32_t n = 0; n < shape.lanes; ++n) {
      (shape.vertical ? weights[n][c.weight_addr + b] : weights[b][c.weight_addr + n]) = 0;
    }
  }
  const AccMemory acc = RandomLanes<int32_t>(rng, acc_depth, shape.lanes);
  AccMemory step = acc, fast = acc;
  DumpTransaction off = Untraced();
  if (c.is_small) {
    ExecuteI8ConvSmallCh(c, off, weights, data, step, arch, ConvForm::kStep);
    ExecuteI8ConvSmallCh(c, off, weights, data, fast, arch, ConvForm::kAny, isa);
  } else {
    ExecuteI8ConvPw(c, off, weights, data, step, arch, ConvForm::kStep);
    ExecuteI8ConvPw(c, off, weights, data, fast, arch, ConvForm::kAny, isa);
  }
  ASSERT_NE(step, acc) << "the instruction wrote nothing";
  int wrong = 0;
  for (size_t lane = 0; lane < acc.size(); ++lane) {
    for (size_t a = 0; a < acc_depth; ++a) {
      if (step[lane][a] != fast[lane][a] && ++wrong <= 5) {
        ADD_FAILURE() << "lane " << lane << " word " << a << ": " << fast[lane][a]
                      << " != " << step[lane][a];
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// name, ih, iw, kh, kw, stride, top and left pad, overhang, signed, zero point, accumulate,
// vertical, merge.
const ConvShape kConvShapes[] = {
    {"Plain3x3Over20x20", 20, 20, 3, 3, 1, 1, 1, 0, false, 3, false, false, 0},
    {"Plain3x3Stride2OddWidthSignedVertical", 21, 23, 3, 3, 2, 1, 1, 0, true, -7, false, true, 0},
    {"Plain7x7Stride2Over19x21", 19, 21, 7, 7, 2, 3, 3, 0, true, 0, false, false, 0},
    {"Plain1x1Stride2Accumulating", 28, 28, 1, 1, 2, 0, 0, 0, false, 0, true, false, 0},
    {"Plain3x3Over1030Columns", 3, 1030, 3, 3, 1, 1, 1, 0, false, 128, false, false, 0},
    {"Plain3x3Stride3Unpadded", 17, 19, 3, 3, 3, 0, 0, 0, false, 9, true, true, 0},
    {"PlainOutputsPastTheTile", 5, 6, 3, 3, 1, 2, 2, 2, true, -128, false, false, 0},
    {"PlainKernelWiderThanTheTile", 3, 3, 5, 5, 1, 2, 2, 0, false, 255, false, true, 0},
    {"PlainZeroPointPast16Bits", 6, 7, 3, 3, 1, 1, 1, 0, false, 40000, false, false, 0},
    // The cheaper exact form of 3x3 kernels: odd tiles, no padding, the zero point at the bound
    // of the form's exactness and past it (the kernel positions then).
    {"Plain3x3Over7x7AccumulatingSignedVertical", 7, 7, 3, 3, 1, 1, 1, 0, true, -5, true, true, 0},
    {"Plain3x3Unpadded16x32Accumulating", 18, 34, 3, 3, 1, 0, 0, 0, false, 0, true, false, 0},
    {"Plain3x3ZeroPointAtTheSumBound", 9, 9, 3, 3, 1, 1, 1, 0, false, 7281, false, false, 0},
    {"Plain3x3ZeroPointPastTheSumBound", 9, 9, 3, 3, 1, 1, 1, 0, false, 7282, true, false, 0},
    // The same shapes in the 2x2 form where the zero point keeps them from the wider one.
    {"Plain3x3Over7x7TwoByTwoFormSignedVertical", 7, 7, 3, 3, 1, 1, 1, 0, true, -400, true, true,
     0},
    {"Plain3x3Unpadded16x32TwoByTwoForm", 18, 34, 3, 3, 1, 0, 0, 0, false, 400, true, false, 0},
    // The wider exact form (4x4 blocks): the last blocks cut short by 1, 2 and 3 rows and
    // columns, outputs past the tile, four blocks (the fewest that pay over 64 lanes) and three
    // (the kernel positions), the zero point at the bound of the form's exactness and past it
    // (the 2x2 form then), over 64 and 128 lanes, where unsigned bytes are refused.
    {"Wide3x3ZeroPointAtItsBound", 9, 9, 3, 3, 1, 1, 1, 0, false, 327, false, false, 0},
    {"Wide3x3ZeroPointPastItsBound", 9, 9, 3, 3, 1, 1, 1, 0, false, 328, true, false, 0},
    {"Wide3x3SignedAtMinusItsBoundVertical", 14, 14, 3, 3, 1, 1, 1, 0, true, -327, true, true, 0},
    {"Wide3x3SignedPastMinusItsBound", 15, 15, 3, 3, 1, 1, 1, 0, true, -328, false, false, 0},
    {"Wide3x3Unpadded15x11Accumulating", 17, 13, 3, 3, 1, 0, 0, 0, false, 0, true, false, 0},
    {"Wide3x3OutputsPastTheTile", 6, 7, 3, 3, 1, 1, 1, 3, true, 100, false, false, 0},
    {"Wide3x3FourBlocksUnpaddedVertical", 8, 8, 3, 3, 1, 0, 0, 0, false, 9, false, true, 0},
    {"Wide3x3ThreeBlocksTakeTheKernelPositions", 6, 14, 3, 3, 1, 0, 0, 0, false, 9, true, false, 0},
    {"Wide3x3Over128LanesSignedAtItsBound", 9, 9, 3, 3, 1, 1, 1, 0, true, -227, true, false, 0,
     UINT32_MAX, 128},
    {"Wide3x3Over128LanesSignedPastItsBound", 9, 9, 3, 3, 1, 1, 1, 0, true, 228, false, true, 0,
     UINT32_MAX, 128},
    {"Wide3x3Over128LanesUnsignedRefused", 9, 9, 3, 3, 1, 1, 1, 0, false, 0, false, false, 0,
     UINT32_MAX, 128},
    {"Small7x7Stride2Merge4", 32, 32, 7, 7, 2, 3, 3, 0, false, 0, false, false, 4},
    {"Small3x3Merge8Accumulating", 20, 20, 3, 3, 1, 1, 1, 1, true, -3, true, true, 8},
    {"Small3x3Stride2Merge2", 19, 21, 3, 3, 2, 1, 1, 0, false, 17, false, false, 2},
    {"Small3x3Merge6LeavesLanesUnused", 9, 1030, 3, 3, 1, 1, 1, 0, true, 5, false, true, 6},
    {"Small3x3OddMerge3", 9, 11, 3, 3, 1, 1, 1, 0, false, 1, false, false, 3},
    // Pairs of lanes gathered together: every column left or right of the tile for some kernel
    // positions, rows past it, a stride of 3 with no padding.
    {"Small5x5KernelWiderThanTheTileMerge4", 3, 4, 5, 5, 1, 2, 2, 1, true, -128, false, false, 4},
    {"Small3x3Stride3UnpaddedMerge2", 17, 19, 3, 3, 3, 0, 0, 0, true, 32767, true, false, 2},
    // Rows of columns read eight at a time, at a stride of 2 and 1, with a short rest.
    {"Small7x7Stride2SignedOver71Columns", 9, 71, 7, 7, 2, 3, 3, 0, true, -5, false, false, 4},
    {"Small3x3UnsignedOver43Columns", 6, 43, 3, 3, 1, 1, 1, 0, false, 200, false, true, 4},
    // Lane pairs whose weights are all zero: three of eight lanes live as in an RGB stem (two
    // pairs of four), one of four live (one pair of two), vertically and accumulating, and no
    // weight at all, which still sets every word.
    {"Small4x2Stride2ThreeOfEightLanesLive", 29, 61, 4, 2, 2, 0, 0, 0, false, 0, false, false, 8,
     3},
    {"Small3x3OneOfFourLanesLiveVertical", 11, 23, 3, 3, 1, 1, 1, 1, true, -9, true, true, 4, 1},
    {"Small7x1Stride2NoLiveLane", 13, 29, 7, 1, 2, 3, 0, 0, false, 4, false, false, 8, 0},
    // Live lanes two to a pair across groups (other kernel rows and columns, other columns
    // inside the tile): an odd number of them, the last one alone, over the stem's 29 output
    // columns; every second lane live, so that no pair lies in one group; three of four live,
    // vertically, signed and accumulating over five columns.
    {"Small7x1Stride2OddLiveLanesOver29Columns", 15, 57, 7, 1, 2, 3, 0, 0, false, 3, false, false,
     8, 3},
    {"Small3x3Stride2EverySecondLaneLive", 9, 33, 3, 3, 2, 1, 1, 0, true, -2, true, false, 2, 1},
    {"Small3x3ThreeOfFourLanesLiveVertical", 6, 5, 3, 3, 1, 1, 1, 0, true, 7, true, true, 4, 3},
};

INSTANTIATE_TEST_SUITE_P(Shapes, I8ConvFastFormTest,
                         ::testing::Combine(::testing::ValuesIn(kConvShapes),
                                            nyra::testing::EveryKernelIsa()),
                         nyra::testing::CaseAndIsaName());

// One activation run: the pattern and function, the tile, and where its output lies against
// its data input.
struct PipelineShape {
  const char* name;
  uint32_t selector;
  uint32_t function;
  uint32_t height, width;
  // The first output address past the data input's, and a second output address (0: none).
  int32_t output_shift;
  uint32_t second_output;
  bool is_signed;
  // Row pitches of the data input and the output past the width (both 0: rows follow each
  // other in every operand).
  uint32_t data_gap = 2, output_gap = 2;
  // Tables over their whole ranges: products that wrap, shifts past 63, clipping everywhere.
  bool whole_ranges = false;
  // Bytes the data memory lacks for the last positions (both forms must refuse alike).
  uint32_t missing = 0;
  // Accumulator words within ±2^acc_bits, where few results saturate (0: whole words).
  int acc_bits = 0;
  // Every slot's multiplier and shift taken lane by lane from kBoundStages.
  bool bound_stages = false;
};

// Multipliers and shifts about the bounds of the 32-bit products of a stage: the product shifted
// right by 17 and 46 bits against 16 and 47 (shifts 9 and -20 against 10 and -21), the first
// stage's inputs held within ±2^14 against ±2^15 (multipliers 2^22 against 2^22 - 1) and ±2^16
// (the largest multipliers at shift -11), and multipliers negative, 0, at both ends of the
// 32-bit range, and with their low 16 bits all ones.
struct BoundStage {
  int32_t multiplier;
  int8_t shift;
};
const BoundStage kBoundStages[] = {
    {1 << 20, 9},
    {1 << 20, 10},
    {INT32_MAX, -20},
    {INT32_MIN, -21},
    {1 << 22, 0},
    {(1 << 22) - 1, 0},
    {-(1 << 22), 0},
    {-(1 << 22) + 1, 0},
    {-1, 9},
    {0, 0},
    {(5 << 16) | 0xFFFF, 3},
    {-(3 << 16) - 1, -4},
    {INT32_MIN, -20},
    {INT32_MAX, 9},
    {0x18000, -1},
    {(1 << 25) + 12345, -6},
    {INT32_MIN, -11},
    {INT32_MAX, -11},
};

class I8PipelineFastFormTest : public ::testing::TestWithParam<std::tuple<PipelineShape, Isa>> {};

TEST_P(I8PipelineFastFormTest, LeavesTheBytesOfTheTracedForm) {
  const auto& [shape, isa] = GetParam();
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  const axo::Arch arch = testing::MainPreset();
  std::mt19937 rng(3);
  ActState state(arch);
  state.bias_enable = true;
  state.activation_type = shape.function;
  const auto fill = [&](auto& table, int64_t lo, int64_t hi) { FillTable(table, rng, lo, hi); };
  const int64_t word = shape.whole_ranges ? int64_t{1} << 31 : 0;
  fill(state.bias, shape.whole_ranges ? -word : -5000, shape.whole_ranges ? word - 1 : 5000);
  fill(state.activation_offset, shape.whole_ranges ? -word : -40,
       shape.whole_ranges ? word - 1 : 40);
  fill(state.activation_clip_max, shape.whole_ranges ? -300 : 0, 300);
  for (int slot = 0; slot < 4; ++slot) {
    fill(state.requant_multiplier[static_cast<size_t>(slot)], shape.whole_ranges ? -word : 1 << 18,
         shape.whole_ranges ? word - 1 : 1 << 26);
    fill(state.requant_shift[static_cast<size_t>(slot)], shape.whole_ranges ? -70 : -6,
         shape.whole_ranges ? 70 : 4);
    state.requant_zero_point[static_cast<size_t>(slot)] = {static_cast<int8_t>(slot * 3 - 4),
                                                           static_cast<int8_t>(5 - slot * 2)};
    for (size_t lane = 0; lane < kFastFormLanes && shape.bound_stages; ++lane) {
      const BoundStage& b =
          kBoundStages[(lane + 5 * static_cast<size_t>(slot)) % std::size(kBoundStages)];
      state.requant_multiplier[static_cast<size_t>(slot)][lane] = b.multiplier;
      state.requant_shift[static_cast<size_t>(slot)][lane] = b.shift;
    }
  }
  axo::RunPipeline p;
  p.pattern_selector = shape.selector;
  p.signed_output = shape.is_signed;
  p.input0_addr = 11;
  p.input0_height = shape.height;
  p.input0_width = shape.width;
  p.input1_addr = 40;
  p.input1_width = shape.width + shape.data_gap;
  p.output_stride = shape.width + shape.output_gap;
  p.output_addr = {static_cast<uint32_t>(int64_t{p.input1_addr} + shape.output_shift)};
  if (shape.second_output != 0) p.output_addr.push_back(shape.second_output);
  const size_t pitch = std::max(p.input1_width, p.output_stride);
  size_t depth = 40 + static_cast<size_t>(std::max(shape.output_shift, 0)) + shape.second_output +
                 size_t{shape.height} * pitch;
  if (shape.missing > 0) {
    // Just short of the end of the input or output that reaches farthest.
    const size_t last_row = shape.height - 1, last_column = shape.width - 1;
    size_t end = p.input1_addr + last_row * p.input1_width + last_column + 1;
    for (const uint32_t a : p.output_addr) {
      end = std::max(end, a + last_row * p.output_stride + last_column + 1);
    }
    depth = end - shape.missing;
  }
  AccMemory acc = RandomLanes<int32_t>(rng, 11 + size_t{shape.height} * shape.width);
  if (shape.acc_bits > 0) {
    const auto span = static_cast<uint32_t>(2) << shape.acc_bits;
    for (auto& lane : acc) {
      for (int32_t& v : lane)
        v = static_cast<int32_t>(rng() % span) - (int32_t{1} << shape.acc_bits);
    }
  }
  const DataMemory data = RandomLanes<uint8_t>(rng, depth);
  DataMemory traced = data, fast = data;
  const test::TempDir dir;
  std::filesystem::create_directories(
      DumpTransaction::Directory(dir.path(), "act", 0, DumpTransaction::MemTarget::Data));
  std::string traced_error, fast_error;
  try {
    DumpTransaction log(true, dir.path(), "act", 0, static_cast<int>(kFastFormLanes),
                        {DumpTransaction::MemTarget::Data});
    ExecuteI8RunPipeline(p, log, state, acc, traced, {}, {}, {}, arch.channels, isa);
  } catch (const std::out_of_range& e) {
    traced_error = e.what();
  }
  try {
    DumpTransaction off = Untraced();
    ExecuteI8RunPipeline(p, off, state, acc, fast, {}, {}, {}, arch.channels, isa);
  } catch (const std::out_of_range& e) {
    fast_error = e.what();
  }
  ASSERT_NE(traced, data) << "the run wrote nothing";
  EXPECT_EQ(traced_error.empty(), shape.missing == 0) << traced_error;
  EXPECT_EQ(fast_error, traced_error);
  ExpectTheTracedBytes(traced, fast, depth);
}

// name, selector, function, height, width, output shift, second output, signed, data and
// output row gaps, whole table ranges, missing bytes, accumulator bits.
const PipelineShape kPipelineShapes[] = {
    {"RequantisedAccumulator", 3, 0, 20, 20, 500, 0, false},
    {"AddedDataClippedSigned", 7, 3, 17, 23, 600, 0, true},
    {"MultipliedByData", 11, 5, 9, 9, 300, 0, false},
    {"ScaledByTheSign", 15, 12, 5, 1030, 6000, 0, true},
    {"DataOnlyWithoutRequantisation", 12, 0, 7, 7, 300, 0, false},
    {"InPlaceOverTheNextInput", 7, 1, 6, 30, 1, 0, false},
    {"TwoOutputs", 3, 2, 4, 33, 400, 900, true},
    {"InPlaceRowsFollowingEachOther", 7, 2, 7, 7, 0, 0, true, 0, 0},
    {"OutputOneBlockAheadRowsFollowing", 7, 3, 9, 13, 8, 0, false, 0, 0},
    {"OutputSevenAheadRowsFollowing", 15, 1, 5, 12, 7, 0, true, 0, 0},
    {"OutputThreeAheadOfItsInput", 7, 1, 6, 30, 3, 0, false},
    {"OutputBehindItsInput", 11, 4, 14, 14, -5, 0, true, 3, 1},
    {"TwoOutputsFiveApart", 3, 2, 4, 33, 500, 545, false},
    {"TwoOutputsInPlaceAndAhead", 7, 1, 20, 20, 0, 44, true},
    {"WrappingProductsAndLongShifts", 15, 15, 9, 40, 700, 0, true, 2, 2, true},
    {"WrappingDataProducts", 11, 5, 3, 130, 900, 0, false, 0, 0, true},
    {"WrappingAccumulatorProducts", 3, 4, 17, 17, 500, 0, true, 1, 0, true},
    {"LastOutputPastTheMemory", 3, 2, 5, 21, 300, 0, false, 2, 2, false, 3},
    {"LastInputPastTheMemory", 12, 1, 6, 19, -30, 0, true, 4, 0, false, 2},
    // Accumulators of the sizes convolutions leave, where every requantisation runs inside its
    // range: rows shorter than, as long as and longer than a block of eight.
    {"SmallAccumulatorsRowsOfSeven", 3, 0, 6, 7, 500, 0, false, 2, 2, false, 0, 12},
    {"SmallAccumulatorsRowsOfEight", 3, 2, 5, 8, 500, 0, true, 2, 2, false, 0, 14},
    {"SmallAccumulatorsOneColumn", 3, 8, 9, 1, 500, 0, false, 2, 2, false, 0, 12},
    // Rows whose last block is two and six positions: read and written in 4-, 2- and 1-byte
    // steps, the data bytes too.
    {"SmallAccumulatorsAddedDataRowsOfTen", 7, 2, 4, 10, 600, 0, false, 2, 2, false, 0, 12},
    {"SmallAccumulatorsRowsOfFourteenTwoOutputs", 3, 0, 3, 14, 300, 800, true, 2, 2, false, 0, 12},
    {"SmallAccumulatorsAddedDataClipped", 7, 2, 4, 28, 600, 0, false, 0, 0, false, 0, 12},
    {"SmallAccumulatorsAddedDataSigned", 7, 3, 7, 17, 300, 500, true, 1, 3, false, 0, 16},
    {"SmallAccumulatorsMultipliedByData", 11, 5, 6, 15, 300, 0, false, 2, 2, false, 0, 8},
    {"SmallAccumulatorsDataOnlyProduct", 11, 4, 6, 9, 300, 0, true, 2, 2, false, 0, 8},
    {"SmallAccumulatorsScaledByTheSign", 15, 13, 5, 33, 700, 0, true, 2, 2, false, 0, 10},
    {"SmallAccumulatorsOffsetScaledByTheSign", 7, 9, 5, 21, 700, 0, false, 2, 2, false, 0, 8},
    {"SmallAccumulatorsDataAfter", 13, 6, 3, 16, 400, 0, false, 2, 2, false, 0, 12},
    {"SmallAccumulatorsOneBlockAhead", 7, 1, 5, 12, 8, 0, true, 0, 0, false, 0, 12},
    {"SmallAccumulatorsWholeTables", 15, 15, 4, 23, 700, 0, true, 2, 2, true, 0, 12},
    // Rows apart in every operand, as a tile's rows lie in a wider map: each row's last block
    // short, two outputs, and each row's output over the next row's data input.
    {"SmallAccumulatorsRowsApartInAWiderMap", 3, 0, 16, 32, 500, 0, false, 24, 24, false, 0, 14},
    {"SmallAccumulatorsTwoOutputsRowsWithTails", 7, 2, 6, 29, 300, 900, false, 3, 5, false, 0, 12},
    {"SmallAccumulatorsOutputOverTheNextRowsInput", 7, 1, 6, 20, 22, 0, false, 2, 2, false, 0, 12},
    // The plain and residual layers' patterns, signed, in place and on whole words.
    {"SmallAccumulatorsRequantisedSignedTwoOutputs", 3, 0, 5, 27, 300, 700, true, 2, 2, false, 0,
     16},
    {"SmallAccumulatorsAddedDataClippedSignedInPlace", 7, 2, 6, 21, 0, 0, true, 2, 2, false, 0, 12},
    {"AddedDataClippedOverWholeWords", 7, 2, 4, 30, 500, 0, false, 2, 2, false, 0, 0},
    // Stages about the bounds of their 32-bit products (kBoundStages), in every slot.
    {"BoundStagesRequantised", 3, 0, 6, 21, 500, 0, false, 2, 2, false, 0, 15, true},
    {"BoundStagesAddedDataClippedSigned", 7, 2, 5, 19, 600, 0, true, 2, 2, false, 0, 15, true},
    {"BoundStagesScaledByTheSign", 15, 13, 5, 33, 700, 0, true, 2, 2, false, 0, 15, true},
    {"BoundStagesDataAfter", 13, 6, 3, 16, 400, 0, false, 2, 2, false, 0, 15, true},
    {"BoundStagesOverWholeWords", 7, 3, 4, 30, 500, 0, false, 2, 2, false, 0, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, I8PipelineFastFormTest,
                         ::testing::Combine(::testing::ValuesIn(kPipelineShapes),
                                            nyra::testing::EveryKernelIsa()),
                         nyra::testing::CaseAndIsaName());

// A run after another over the same lanes, whose tables differ from the first run's in one
// entry of one lane (or in a zero point, which every lane reads): the lanes' 32-bit forms kept
// from the first run must not serve the second.
struct TableChange {
  const char* name;
  void (*apply)(ActState&);
};

const TableChange kTableChanges[] = {
    {"SlotOneShiftOfOneLane", [](ActState& s) { ++s.requant_shift[1][5]; }},
    {"SlotZeroMultiplierOfOneLane", [](ActState& s) { s.requant_multiplier[0][9] ^= 0x200000; }},
    // The data's stage of the last lane from saturating to small values.
    {"SlotThreeOfTheLastLane",
     [](ActState& s) {
       s.requant_multiplier[3][63] = 1 << 19;
       s.requant_shift[3][63] = 0;
     }},
    {"BiasOfTheFirstLane", [](ActState& s) { s.bias[0] += 1 << 20; }},
    {"ClipBoundOfOneLane", [](ActState& s) { s.activation_clip_max[17] = 3; }},
    {"OutputZeroPoint", [](ActState& s) { ++s.requant_zero_point[0].second; }},
    {"DataZeroPoint", [](ActState& s) { --s.requant_zero_point[3].first; }},
    // Products of the lane past 32 bits: the lane leaves the 32-bit form.
    {"LaneOutOfTheNarrowForm",
     [](ActState& s) {
       s.requant_multiplier[1][30] = INT32_MAX;
       s.requant_shift[1][30] = 30;
     }},
};

class I8PipelineTableChangeTest : public ::testing::TestWithParam<std::tuple<TableChange, Isa>> {};

TEST_P(I8PipelineTableChangeTest, SecondRunLeavesTheBytesOfTheTracedForm) {
  const auto& [change, isa] = GetParam();
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  const axo::Arch arch = testing::MainPreset();
  std::mt19937 rng(13);
  // The residual layers' pattern: requantised accumulators, the data added, clipped at 0.
  ActState state(arch);
  state.bias_enable = true;
  state.activation_type = 2;
  const auto fill = [&](auto& table, int64_t lo, int64_t hi) { FillTable(table, rng, lo, hi); };
  fill(state.bias, -5000, 5000);
  fill(state.activation_offset, -40, 40);
  fill(state.activation_clip_max, 0, 300);
  // Stages that saturate little: the first ones scale down, the last one keeps the scale.
  for (size_t slot = 0; slot < 4; ++slot) {
    const bool last = slot == 0 || slot == 2;
    fill(state.requant_multiplier[slot], last ? 1 << 24 : 1 << 19, last ? 1 << 26 : 1 << 21);
    fill(state.requant_shift[slot], -1, 1);
    state.requant_zero_point[slot] = {static_cast<int8_t>(slot * 3 - 4),
                                      static_cast<int8_t>(5 - slot * 2)};
  }
  axo::RunPipeline p;
  p.pattern_selector = 7;
  p.input0_addr = 3;
  p.input0_height = 6;
  p.input0_width = 21;
  p.input1_addr = 10;
  p.input1_width = 23;
  p.output_stride = 23;
  p.output_addr = {400};
  AccMemory acc = RandomLanes<int32_t>(rng, 3 + 6 * 21);
  for (auto& lane : acc) {
    for (int32_t& v : lane) v = static_cast<int32_t>(rng() % 8192) - 4096;
  }
  const size_t depth = 400 + 6 * 23;
  const DataMemory data = RandomLanes<uint8_t>(rng, depth);
  DumpTransaction off = Untraced();
  DataMemory first = data;
  ExecuteI8RunPipeline(p, off, state, acc, first, {}, {}, {}, arch.channels, isa);
  change.apply(state);
  DataMemory traced = data, fast = data;
  const test::TempDir dir;
  std::filesystem::create_directories(
      DumpTransaction::Directory(dir.path(), "act", 0, DumpTransaction::MemTarget::Data));
  DumpTransaction log(true, dir.path(), "act", 0, static_cast<int>(kFastFormLanes),
                      {DumpTransaction::MemTarget::Data});
  ExecuteI8RunPipeline(p, log, state, acc, traced, {}, {}, {}, arch.channels, isa);
  ExecuteI8RunPipeline(p, off, state, acc, fast, {}, {}, {}, arch.channels, isa);
  ASSERT_TRUE(traced != first) << "the change left every byte as it was";
  ExpectTheTracedBytes(traced, fast, depth);
}

INSTANTIATE_TEST_SUITE_P(Changes, I8PipelineTableChangeTest,
                         ::testing::Combine(::testing::ValuesIn(kTableChanges),
                                            nyra::testing::EveryKernelIsa()),
                         nyra::testing::CaseAndIsaName());

// One max-pool run: the window, the tile, and where the outputs lie against the input.
struct MaxPoolShape {
  const char* name;
  uint32_t ih, iw, pool, stride, pad;
  bool is_signed;
  uint32_t pad_value;
  // The first output address past the input's, and a second output (0: none).
  int32_t output_shift;
  uint32_t second_output;
  // Bytes the data memory lacks for the last position (both forms must refuse alike).
  uint32_t missing = 0;
};

class I8MaxPoolFastFormTest : public ::testing::TestWithParam<MaxPoolShape> {};

TEST_P(I8MaxPoolFastFormTest, LeavesTheBytesAndErrorOfTheTracedForm) {
  const MaxPoolShape& shape = GetParam();
  axo::RunMaxPool m;
  m.input_addr = 30;
  m.input_height = shape.ih;
  m.input_width = shape.iw;
  m.input_stride = shape.iw + 2;
  m.pool_height = m.pool_width = shape.pool;
  m.x_stride = m.y_stride = shape.stride;
  m.top_pad = m.left_pad = shape.pad;
  m.pad_value = shape.pad_value;
  m.signed_input = shape.is_signed;
  m.output_height = (shape.ih + 2 * shape.pad - shape.pool) / shape.stride + 1;
  m.output_width = (shape.iw + 2 * shape.pad - shape.pool) / shape.stride + 1;
  m.output_addr = {static_cast<uint32_t>(int64_t{m.input_addr} + shape.output_shift)};
  if (shape.second_output != 0) m.output_addr.push_back(shape.second_output);
  size_t depth = m.input_addr + size_t{shape.ih} * m.input_stride;
  for (const uint32_t a : m.output_addr) {
    depth = std::max(depth, a + size_t{m.output_height} * m.output_width);
  }
  depth -= shape.missing;
  std::mt19937 rng(9);
  const DataMemory data = RandomLanes<uint8_t>(rng, depth);
  DataMemory traced = data, fast = data;
  const test::TempDir dir;
  std::filesystem::create_directories(
      DumpTransaction::Directory(dir.path(), "act", 0, DumpTransaction::MemTarget::Data));
  std::string traced_error, fast_error;
  try {
    DumpTransaction log(true, dir.path(), "act", 0, static_cast<int>(kFastFormLanes),
                        {DumpTransaction::MemTarget::Data});
    ExecuteI8RunMaxPool(m, log, traced, static_cast<int>(kFastFormLanes));
  } catch (const std::out_of_range& e) {
    traced_error = e.what();
  }
  try {
    DumpTransaction off = Untraced();
    ExecuteI8RunMaxPool(m, off, fast, static_cast<int>(kFastFormLanes));
  } catch (const std::out_of_range& e) {
    fast_error = e.what();
  }
  ASSERT_NE(traced, data) << "the run wrote nothing";
  EXPECT_EQ(traced_error.empty(), shape.missing == 0) << traced_error;
  EXPECT_EQ(fast_error, traced_error);
  ExpectTheTracedBytes(traced, fast, depth);
}

// name, input height and width, pool, stride, pad, signed, pad value, output shift, second
// output, missing bytes.
const MaxPoolShape kMaxPoolShapes[] = {
    {"Stem3x3Stride2Padded", 28, 28, 3, 2, 1, false, 0, 900, 0},
    {"SignedWithAPadAboveEveryInput", 9, 11, 3, 2, 1, true, 0x7f, 200, 0},
    {"SignedPadBelowEveryInput", 9, 11, 2, 1, 1, true, 0x80, 200, 0},
    // Outputs over the input the later positions still read: the lane order must keep them.
    {"InPlaceOverTheInput", 12, 12, 3, 1, 1, false, 0, 0, 0},
    {"OutputsAheadOfTheInput", 12, 12, 2, 1, 0, true, 0, 5, 0},
    {"TwoOutputsOneOverTheInput", 10, 13, 3, 2, 1, false, 0x33, 3, 700},
    {"WindowWiderThanTheTile", 2, 3, 5, 1, 2, false, 0x11, 100, 0},
    {"LastOutputPastTheMemory", 8, 8, 3, 1, 1, false, 0, 300, 0, 2},
    // The first output on the last byte the last position reads (input bytes 30 .. 107), just
    // past it, and ending just below the first byte read.
    {"FirstOutputOnTheLastByteRead", 8, 8, 2, 2, 0, false, 0, 77, 0},
    {"FirstOutputPastTheLastByteRead", 8, 8, 2, 2, 0, true, 0, 78, 0},
    {"LastOutputBelowTheFirstByteRead", 8, 8, 2, 2, 0, false, 0, -16, 0},
    // Two outputs apart from the input, the second over the first's later positions.
    {"TwoOverlappingOutputsApartFromTheInput", 10, 13, 3, 2, 1, true, 0x90, 400, 435},
    {"StrideWiderThanThePool", 11, 11, 2, 3, 1, false, 0x05, 300, 0},
    // Rows of more outputs than a block of sixteen, with a short last block: at a stride of 2
    // (37 and 33 outputs, signed with the pad above every input) and of 1 (39 outputs).
    {"Stride2OverThirtySevenOutputs", 6, 74, 3, 2, 1, false, 0, 900, 0},
    {"SignedStride2OverThirtyThreeOutputs", 7, 65, 3, 2, 1, true, 0x7f, 700, 0},
    {"Stride1Pool2OverThirtyNineOutputs", 5, 40, 2, 1, 0, true, 0x80, 400, 0},
};

INSTANTIATE_TEST_SUITE_P(Shapes, I8MaxPoolFastFormTest, ::testing::ValuesIn(kMaxPoolShapes),
                         [](const auto& info) { return std::string(info.param.name); });

struct MatrixLoadShape {
  const char* name;
  uint32_t width, height, input_stride, output_stride, y_offset;
  bool to_weights;
  // External bytes, a fraction of what the load reads when below 1.
  double ext_share;
  // The second local address past the first (0: 40 output strides; -1: none).
  int32_t second_local = 0;
  uint32_t lanes = kFastFormLanes;
};

class I8MatrixLoadFastFormTest : public ::testing::TestWithParam<std::tuple<MatrixLoadShape, Isa>> {
};

// The fast form of the isa against the traced form.
TEST_P(I8MatrixLoadFastFormTest, LeavesTheMemoryAndErrorOfTheTracedForm) {
  const auto& [shape, isa] = GetParam();
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  const uint32_t lanes = shape.lanes;
  std::mt19937 rng(5);
  axo::MatMulLoadTile load;
  load.local_addr = {3};
  if (shape.second_local >= 0) {
    load.local_addr.push_back(shape.second_local == 0
                                  ? 3 + 40 * shape.output_stride
                                  : 3 + static_cast<uint32_t>(shape.second_local));
  }
  load.ddr_offset = 17;
  load.input_height = shape.height;
  load.input_width = shape.width;
  load.input_stride = shape.input_stride;
  load.output_stride = shape.output_stride;
  load.matmul_y_offset = shape.y_offset;
  load.dest_mem_type = shape.to_weights ? axo::MemType::WeightMem : axo::MemType::DataMem;
  const size_t blocks = (shape.width + lanes - 1) / lanes;
  const size_t reach = 17 + blocks * lanes * (shape.input_stride + shape.height);
  std::vector<uint8_t> ext(static_cast<size_t>(static_cast<double>(reach) * shape.ext_share));
  for (uint8_t& b : ext) b = static_cast<uint8_t>(rng());
  const size_t depth = 3 + 80 * size_t{shape.output_stride};
  const DataMemory data = RandomLanes<uint8_t>(rng, depth, lanes);
  const WeightMemory weights = RandomLanes<int8_t>(rng, depth, lanes);
  DataMemory traced_data = data, fast_data = data;
  WeightMemory traced_weights = weights, fast_weights = weights;
  const test::TempDir dir;
  std::string traced_error = "none", fast_error = "none";
  {
    const DumpTransaction::MemTarget target =
        shape.to_weights ? DumpTransaction::MemTarget::Weight : DumpTransaction::MemTarget::Data;
    std::filesystem::create_directories(DumpTransaction::Directory(dir.path(), "ld", 0, target));
    DumpTransaction log(true, dir.path(), "ld", 0, static_cast<int>(lanes), {target});
    try {
      ExecuteMatMulLoadTile(load, log, ext, traced_data, traced_weights, {}, {}, {},
                            static_cast<int>(lanes), isa);
    } catch (const std::exception& e) {
      traced_error = e.what();
    }
  }
  DumpTransaction off = Untraced();
  try {
    ExecuteMatMulLoadTile(load, off, ext, fast_data, fast_weights, {}, {}, {},
                          static_cast<int>(lanes), isa);
  } catch (const std::exception& e) {
    fast_error = e.what();
  }
  EXPECT_EQ(fast_error, traced_error);
  ASSERT_TRUE(traced_data != data || traced_weights != weights) << "the load wrote nothing";
  EXPECT_TRUE(fast_data == traced_data);
  EXPECT_TRUE(fast_weights == traced_weights);
}

// name, width, height, input stride, output stride, y offset, to weights, external share,
// second local address, lanes.
const MatrixLoadShape kMatrixLoadShapes[] = {
    {"ThreeBlocksAndATailIntoData", 197, 7, 7, 9, 0, false, 1.0},
    {"OneBlockWithAnOffsetIntoWeights", 50, 5, 5, 6, 2, true, 1.0},
    {"Over1030Columns", 1030, 3, 3, 4, 1, false, 1.0},
    {"ExternalBytesEndingInsideTheLoad", 197, 7, 7, 9, 0, true, 0.5},
    {"OneDestinationSixteenRows", 256, 16, 16, 16, 0, true, 1.0, -1},
    {"DestinationsMeetingInsideABlock", 197, 7, 7, 9, 0, false, 1.0, 3},
    {"BlocksOverlappingEachOther", 300, 9, 9, 4, 0, true, 1.0, -1},
    {"ExternalBytesEndingInsideTheSecondBlock", 300, 9, 9, 9, 0, false, 0.4, -1},
    // Squares of 16 rows and 16 columns with rows and columns left over, to two destinations.
    {"SquaresAndTailsToTwoDestinations", 100, 35, 35, 40, 0, false, 1.0},
    {"SquaresIntoWeightsWithAnOffset", 164, 33, 34, 36, 3, true, 1.0, -1},
    // Blocks of 112 and 80 columns: squares of 64 columns beside squares of 16 and a tail.
    {"WideAndNarrowSquaresIn112Lanes", 300, 48, 50, 52, 5, true, 1.0, 0, 112},
    {"WideSquaresEndingInsideTheExternalBytes", 400, 37, 40, 40, 0, false, 0.6, -1, 80},
};

INSTANTIATE_TEST_SUITE_P(Shapes, I8MatrixLoadFastFormTest,
                         ::testing::Combine(::testing::ValuesIn(kMatrixLoadShapes),
                                            nyra::testing::EveryKernelIsa()),
                         nyra::testing::CaseAndIsaName());

// A tile load of `height` x `width` pixels of `depth` bytes into the data memory.
struct TileLoadShape {
  const char* name;
  uint32_t height, width, depth, stride, local_stride;
  uint32_t duplicate;
  int merge;
  // A second destination this far past the first (0: none).
  uint32_t second_destination;
  double ext_share;
  // Bytes the lanes lack for the tile's last row.
  uint32_t lanes_short = 0;
};

class I8TileLoadFastFormTest : public ::testing::TestWithParam<std::tuple<TileLoadShape, Isa>> {};

// The fast form of the isa against the traced form.
TEST_P(I8TileLoadFastFormTest, LeavesTheMemoryAndErrorOfTheTracedForm) {
  const auto& [shape, isa] = GetParam();
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  std::mt19937 rng(9);
  axo::LoadTile load;
  load.local_addr = {6};
  if (shape.second_destination != 0) load.local_addr.push_back(6 + shape.second_destination);
  load.ddr_offset = 13;
  load.tile_height = shape.height;
  load.tile_width = shape.width;
  load.tile_depth = shape.depth;
  load.stride = shape.stride;
  load.local_stride = shape.local_stride;
  load.duplicate = shape.duplicate;
  const size_t reach = 13 + size_t{shape.height} * shape.stride * shape.depth + shape.depth;
  std::vector<uint8_t> ext(static_cast<size_t>(static_cast<double>(reach) * shape.ext_share));
  for (uint8_t& b : ext) b = static_cast<uint8_t>(rng());
  const uint32_t step = shape.local_stride != 0 ? shape.local_stride : shape.width;
  const DataMemory data = RandomLanes<uint8_t>(
      rng, 8 + shape.second_destination + size_t{shape.height} * step - shape.lanes_short);
  DataMemory traced = data, fast = data;
  const test::TempDir dir;
  std::string traced_error = "none", fast_error = "none";
  {
    std::filesystem::create_directories(
        DumpTransaction::Directory(dir.path(), "ld", 0, DumpTransaction::MemTarget::Data));
    DumpTransaction log(true, dir.path(), "ld", 0, static_cast<int>(kFastFormLanes),
                        {DumpTransaction::MemTarget::Data});
    try {
      ExecuteLoadTile(load, log, ext, traced, {}, {}, {}, static_cast<int>(kFastFormLanes),
                      shape.merge);
    } catch (const std::exception& e) {
      traced_error = e.what();
    }
  }
  DumpTransaction off = Untraced();
  try {
    ExecuteLoadTile(load, off, ext, fast, {}, {}, {}, static_cast<int>(kFastFormLanes), shape.merge,
                    isa);
  } catch (const std::exception& e) {
    fast_error = e.what();
  }
  EXPECT_EQ(fast_error, traced_error);
  ASSERT_NE(traced, data) << "the load wrote nothing";
  EXPECT_TRUE(fast == traced);
}

// name, height, width, depth, stride, local stride, duplicate, merge, second destination,
// external share, bytes the lanes lack.
const TileLoadShape kTileLoadShapes[] = {
    {"FullDepthPixels", 7, 9, 64, 9, 0, 0, 8, 0, 1.0},
    {"ShallowPixelsZeroTheUpperLanes", 5, 11, 3, 12, 14, 0, 8, 0, 1.0},
    {"DuplicatedLaneGroups", 6, 10, 3, 10, 0, 1, 4, 0, 1.0},
    {"Over1030Columns", 2, 1030, 16, 1030, 0, 0, 8, 0, 1.0},
    {"DestinationsOverlappingAcrossPixels", 4, 20, 32, 20, 0, 0, 8, 5, 1.0},
    {"ExternalBytesEndingInsideTheTile", 6, 9, 64, 9, 0, 0, 8, 0, 0.6},
    {"ShallowPixelsTwoDestinations", 5, 11, 3, 12, 14, 0, 8, 200, 1.0},
    {"DuplicatedGroupsDestinationsMeeting", 6, 10, 3, 10, 0, 1, 4, 3, 1.0},
    // Rows of whole squares of 16 pixels and a rest, all lanes or 20 of them (a square and 4
    // lanes byte by byte), and a row whose external bytes end inside it.
    {"RowsOfSquaresFullDepth", 3, 37, 64, 40, 0, 0, 8, 0, 1.0},
    {"RowsOfSquaresTwentyLanes", 4, 35, 20, 35, 38, 0, 8, 0, 1.0},
    {"RowsOfSquaresExternalBytesEndingInside", 5, 33, 64, 33, 0, 0, 8, 0, 0.7},
    // Duplicating loads of one destination: three bytes into groups of eight lanes over rows of
    // squares, pixels deeper than a group (lanes read bytes 0-7 only), groups that do not divide
    // the lanes, a group wider than the lanes, and external bytes ending inside the tile.
    {"DuplicatedRowsOfSquaresThreeBytesMerge8", 4, 37, 3, 40, 0, 1, 8, 0, 1.0},
    {"DuplicatedPixelsDeeperThanAGroup", 3, 21, 12, 21, 0, 1, 8, 0, 1.0},
    {"DuplicatedGroupsOfSixLanes", 3, 18, 5, 18, 20, 1, 6, 0, 1.0},
    {"DuplicatedGroupWiderThanTheLanes", 2, 17, 70, 17, 0, 1, 100, 0, 1.0},
    {"DuplicatedExternalBytesEndingInside", 5, 33, 3, 33, 0, 1, 8, 0, 0.7},
    // The lanes past a duplicating load's sources take the whole tile at once where its rows lie
    // apart: rows following each other, narrower than a square, overlapping (row by row), and a
    // last row past the end of the lanes.
    {"DuplicatedNarrowRowsFollowing", 5, 9, 3, 9, 0, 1, 8, 0, 1.0},
    {"DuplicatedRowsOverlapping", 4, 20, 3, 20, 13, 1, 8, 0, 1.0},
    {"DuplicatedLastRowPastTheLanes", 4, 37, 3, 40, 0, 1, 8, 0, 1.0, 11},
    {"ShallowLastRowPastTheLanes", 3, 21, 5, 21, 24, 0, 8, 0, 1.0, 16},
};

INSTANTIATE_TEST_SUITE_P(Shapes, I8TileLoadFastFormTest,
                         ::testing::Combine(::testing::ValuesIn(kTileLoadShapes),
                                            nyra::testing::EveryKernelIsa()),
                         nyra::testing::CaseAndIsaName());

}  // namespace
}  // namespace nyra::sim
