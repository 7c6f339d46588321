// The bf16 activation runs: the pipeline's stages and the bilinear scale against values
// computed here with the bf16 kernels, and their reference check.
#include "ip_translate/orvik2c/sim_bf16_act_execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu_isa.h"
#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_math.h"
#include "sim_test_util.h"

namespace nyra::sim {
namespace {

using brain_float::bf16;

constexpr int kC = 64;
constexpr uint32_t kH = kC / 2;

DumpTransaction Off() { return DumpTransaction(false, {}, "act", 0, 0, {}); }

class Bf16ActTest : public ::testing::Test {
 protected:
  Bf16ActTest() : arch_(testing::MainPreset()), state_(arch_) {}

  void Put(uint32_t c, uint32_t addr, bf16 v) {
    data_[2 * c][addr] = static_cast<uint8_t>(v.Raw() & 0xFF);
    data_[2 * c + 1][addr] = static_cast<uint8_t>(v.Raw() >> 8);
  }
  bf16 Get(uint32_t c, uint32_t addr) const {
    return bf16::FromRaw(static_cast<uint16_t>(data_[2 * c + 1][addr] << 8 | data_[2 * c][addr]));
  }
  bf16 Random() {
    return bf16::FromRaw(
        static_cast<uint16_t>((rng_() & 1) << 15 | (122 + rng_() % 10) << 7 | (rng_() & 0x7F)));
  }
  // A 1 x 1 pipeline from accumulator address 0 and data address 0 into data address 50.
  static axo::RunPipelineBf16 Pipe(uint32_t sel) {
    axo::RunPipelineBf16 p;
    p.pattern_selector = sel;
    p.output_addr = {50};
    p.input0_height = 1;
    p.input0_width = 1;
    p.input1_width = 1;
    return p;
  }
  bf16 RunOne(const axo::RunPipelineBf16& p, uint32_t c = 0) {
    DumpTransaction off = Off();
    ExecuteBf16RunPipeline(p, off, state_, acc_, data_, {}, location_, {}, kC);
    return Get(c, 50);
  }

  axo::Arch arch_;
  ActState state_;
  std::mt19937 rng_{21};
  AccMemory acc_ = AccMemory(kC, std::vector<int32_t>(64, 0));
  DataMemory data_ = DataMemory(kC, std::vector<uint8_t>(128, 0xAB));
  debug::Location location_;
};

TEST_F(Bf16ActTest, PipelineWithoutInputsWritesSignedZero) {
  EXPECT_EQ(RunOne(Pipe(0)).Raw(), 0x0000);
  axo::RunPipelineBf16 p = Pipe(0);
  p.flip0_sign = true;
  EXPECT_EQ(RunOne(p).Raw(), 0x8000);
  // exp without the approximation bit gives +0 whatever the input.
  acc_[0][0] = static_cast<int32_t>(ToBinary(3.0f));
  p = Pipe(1);
  p.exp_en = true;
  EXPECT_EQ(RunOne(p).Raw(), 0x0000);
  // Fewer than two channels: nothing is written.
  DumpTransaction off = Off();
  data_[0][50] = 0x77;
  ExecuteBf16RunPipeline(Pipe(1), off, state_, acc_, data_, {}, location_, {}, 1);
  EXPECT_EQ(data_[0][50], 0x77);
}

TEST_F(Bf16ActTest, PipelineStagesEqualTheBf16Kernels) {
  // Random accumulator words as integers through the fp40 scale, plus the bias; a second
  // operand from the data memory; each stage checked against the kernels directly.
  state_.bf16_scale_enable = true;
  state_.bf16_bias_enable = true;
  for (uint32_t c = 0; c < kH; ++c) {
    acc_[c][3] = static_cast<int32_t>(rng_() % 20001) - 10000;
    state_.bf16_scale[c] = ToBinary(0.001f * static_cast<float>(1 + c));
    state_.bf16_bias[c] = ToBinary(0.5f);
    Put(c, 7, Random());
  }
  axo::RunPipelineBf16 p = Pipe(1 | 3 << 2);  // input 0 and the residual mode
  p.input0_addr = 3;
  p.input1_addr = 7;
  p.mul_used = true;
  p.flip1_sign = true;
  DumpTransaction off = Off();
  ExecuteBf16RunPipeline(p, off, state_, acc_, data_, {}, location_, {}, kC);
  for (uint32_t c = 0; c < kH; ++c) {
    const float scaled = brain_float::fp40(acc_[c][3]) * ToFloat(state_.bf16_scale[c]);
    const bf16 x(ToFloat(Fp32Add(ToBinary(scaled), ToBinary(0.5f), true)), true);
    const bf16 y = -Get(c, 7);
    EXPECT_EQ(Get(c, 50), x * y + y) << c;  // mode 3 with the multiplier: X * Y + Y
  }
  // Mode 1 with input 0 and the offset adds the offset, and the multiplier still takes Y.
  p.pattern_selector = 1 | 1 << 2;
  p.offset_en = true;
  p.offset = bf16(2.0f, true).Raw();
  ExecuteBf16RunPipeline(p, off, state_, acc_, data_, {}, location_, {}, kC);
  for (uint32_t c = 0; c < kH; c += 5) {
    const float scaled = brain_float::fp40(acc_[c][3]) * ToFloat(state_.bf16_scale[c]);
    const bf16 x(ToFloat(Fp32Add(ToBinary(scaled), ToBinary(0.5f), true)), true);
    EXPECT_EQ(Get(c, 50), (x + bf16(2.0f, true)) * -Get(c, 7)) << c;
  }
}

TEST_F(Bf16ActTest, ThePipelinesCheckedFormGivesTheSameWords) {
  // Interleaved channels read the even accumulator lanes only: an empty odd lane sends the run
  // through its checked form, which must not differ.
  for (uint32_t k = 0; k < static_cast<uint32_t>(kC); ++k) {
    for (uint32_t a = 0; a < 16; ++a)
      acc_[k][a] = static_cast<int32_t>(ToBinary(0.01f * (rng_() % 400)));
  }
  for (uint32_t c = 0; c < kH; ++c) {
    for (uint32_t a = 20; a < 30; ++a) Put(c, a, Random());
  }
  axo::RunPipelineBf16 p = Pipe(1 | 3 << 2);
  p.ch_sel_dconv = true;
  p.mul_used = true;
  p.input0_addr = 4;
  p.input0_height = 2;
  p.input0_width = 3;
  p.input1_addr = 20;
  p.input1_width = 3;
  p.output_stride = 4;
  p.output_addr = {50, 70};
  DumpTransaction off = Off();
  DataMemory fast = data_;
  ExecuteBf16RunPipeline(p, off, state_, acc_, fast, {}, location_, {}, kC);
  ASSERT_NE(fast, data_);
  acc_[1].clear();
  DataMemory checked = data_;
  ExecuteBf16RunPipeline(p, off, state_, acc_, checked, {}, location_, {}, kC);
  EXPECT_EQ(checked, fast);
  // The last position's accumulator word (9) outside: it writes nothing, the earlier ones all.
  for (auto& lane : acc_) lane.resize(9);
  EXPECT_THROW(ExecuteBf16RunPipeline(p, off, state_, acc_, data_, {}, location_, {}, kC),
               std::out_of_range);
  int wrong = 0;
  for (size_t lane = 0; lane < static_cast<size_t>(kC); ++lane) {
    for (size_t a = 0; a < data_[lane].size(); ++a) {
      const bool unwritten = a == 50 + 4 + 2 || a == 70 + 4 + 2;
      wrong += data_[lane][a] != (unwritten ? 0xAB : fast[lane][a]);
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(Bf16ActTest, ScaleEqualsBf16Interpolation) {
  for (int16_t k = 0; k < 3; ++k) {
    state_.scale_source[0][k] = {k, static_cast<int16_t>(k + 1)};
    state_.scale_source[1][k] = {k, static_cast<int16_t>(k + 1)};
    state_.scale_weight[0][k] = static_cast<int16_t>(bf16(0.25f * k, true).Raw());
    state_.scale_weight[1][k] = static_cast<int16_t>(bf16(0.5f, true).Raw());
  }
  for (uint32_t c = 0; c < kH; ++c) {
    for (uint32_t a = 0; a < 20; ++a) Put(c, a, Random());
  }
  axo::RunScale s;
  s.bf16_enable = true;
  s.output_addr = {60, 90};
  s.output_height = 2;
  s.output_width = 3;
  s.input_stride = 5;
  DumpTransaction off = Off();
  const DataMemory before = data_;
  ExecuteRunScaleBf16(state_, s, off, data_, {}, kC, location_, {});
  for (uint32_t c = 0; c < kH; c += 3) {
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 3; ++x) {
        const auto at = [&](uint32_t r, uint32_t col) {
          return bf16::FromRaw(static_cast<uint16_t>(before[2 * c + 1][r * 5 + col] << 8 |
                                                     before[2 * c][r * 5 + col]));
        };
        const bf16 tx(0.25f * x, true);
        const bf16 ty(0.5f, true);
        const bf16 r0 = at(y, x) + (at(y, x + 1) - at(y, x)) * tx;
        const bf16 r1 = at(y + 1, x) + (at(y + 1, x + 1) - at(y + 1, x)) * tx;
        const bf16 g = r0 + (r1 - r0) * ty;
        EXPECT_EQ(Get(c, 60 + 3 * y + x), g) << c << " " << y << " " << x;
        EXPECT_EQ(Get(c, 90 + 3 * y + x), g);
      }
    }
  }
  // One channel: nothing is written.
  data_[0][60] = 0x12;
  ExecuteRunScaleBf16(state_, s, off, data_, {}, 1, location_, {});
  EXPECT_EQ(data_[0][60], 0x12);
}

// A bilinear scale of an input of in_h x in_w words (stride `stride` from `input`), each output
// position's sources given along x and y, into `outputs`.
struct ScaleCase {
  const char* name;
  uint32_t input, stride, out_h, out_w;
  std::vector<std::vector<int16_t>> x, y;  // the two sources of each output column and row
  std::vector<uint32_t> outputs;
  // One source word in three a special pattern: NaN, infinities, zeros, sub-normals, the
  // extremes of the normal range.
  bool special = false;
  // Every weight +0 (a nearest-neighbour scale), and words put at source offsets from `input`
  // in every channel.
  bool nearest = false;
  std::vector<std::pair<uint32_t, uint16_t>> planted = {};
};

class Bf16ScaleTest : public Bf16ActTest, public ::testing::WithParamInterface<ScaleCase> {};

// Every data word equals what the position-by-position interpolation leaves, reading the words
// as they are when the position is written: outputs that overwrite sources read the new words;
// on every instruction set the processor runs.
TEST_P(Bf16ScaleTest, EqualsThePositionByPositionInterpolation) {
  const ScaleCase& p = GetParam();
  const bf16 weights[] = {bf16(0.25f, true), bf16(0.75f, true), bf16(0.0f, true), bf16(1.0f, true),
                          bf16(0.375f, true)};
  for (int d = 0; d < 2; ++d) {
    const auto& sources = d == 0 ? p.x : p.y;
    for (size_t k = 0; k < sources.size(); ++k) {
      state_.scale_source[d][k] = sources[k];
      state_.scale_weight[d][k] =
          p.nearest ? int16_t{0} : static_cast<int16_t>(weights[(k + d) % 5].Raw());
    }
  }
  constexpr uint16_t kSpecials[] = {0x7FC0, 0xFFC1, 0x7F80, 0xFF80, 0x0000, 0x8000, 0x0001,
                                    0x807F, 0x0080, 0x7F7F, 0xFF7F, 0x3F80, 0x0180};
  for (uint32_t c = 0; c < kH; ++c) {
    for (uint32_t a = 0; a < 128; ++a) {
      const bool special = p.special && rng_() % 3 == 0;
      Put(c, a, special ? bf16::FromRaw(kSpecials[rng_() % std::size(kSpecials)]) : Random());
    }
    for (const auto& [offset, word] : p.planted) Put(c, p.input + offset, bf16::FromRaw(word));
  }
  axo::RunScale s;
  s.bf16_enable = true;
  s.input_addr = p.input;
  s.input_stride = p.stride;
  s.output_height = p.out_h;
  s.output_width = p.out_w;
  s.output_addr = p.outputs;
  DataMemory want = data_;
  const auto get = [&](uint32_t c, uint32_t a) {
    return bf16::FromRaw(static_cast<uint16_t>(want[2 * c + 1][a] << 8 | want[2 * c][a]));
  };
  for (uint32_t oy = 0; oy < p.out_h; ++oy) {
    for (uint32_t ox = 0; ox < p.out_w; ++ox) {
      const bf16 tx = bf16::FromRaw(static_cast<uint16_t>(state_.scale_weight[0][ox]));
      const bf16 ty = bf16::FromRaw(static_cast<uint16_t>(state_.scale_weight[1][oy]));
      const auto at = [&](int16_t y, int16_t x) { return p.input + y * p.stride + x; };
      for (uint32_t c = 0; c < kH; ++c) {
        const bf16 p00 = get(c, at(p.y[oy][0], p.x[ox][0]));
        const bf16 p01 = get(c, at(p.y[oy][0], p.x[ox][1]));
        const bf16 p10 = get(c, at(p.y[oy][1], p.x[ox][0]));
        const bf16 p11 = get(c, at(p.y[oy][1], p.x[ox][1]));
        const bf16 r0 = p00 + (p01 - p00) * tx;
        const bf16 r1 = p10 + (p11 - p10) * tx;
        const bf16 g = r0 + (r1 - r0) * ty;
        for (const uint32_t o : p.outputs) {
          want[2 * c][o + oy * p.out_w + ox] = static_cast<uint8_t>(g.Raw() & 0xFF);
          want[2 * c + 1][o + oy * p.out_w + ox] = static_cast<uint8_t>(g.Raw() >> 8);
        }
      }
    }
  }
  const DataMemory start = data_;
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa > cpu::ProcessorIsa()) continue;
    for (const bool traced : {false, true}) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + (traced ? " traced" : ""));
      data_ = start;
      // Traced with no targets: the writes through the trace, no files.
      DumpTransaction log = traced ? DumpTransaction(true, {}, "act", 0, kC, {}) : Off();
      ExecuteRunScaleBf16(state_, s, log, data_, {}, kC, location_, {}, isa);
      EXPECT_EQ(data_, want);
    }
  }
}

// Sources of a doubling along one axis of `n` words: column k reads k / 2 and the one after
// (the last one twice).
std::vector<std::vector<int16_t>> Doubling(int16_t n) {
  std::vector<std::vector<int16_t>> sources;
  for (int16_t k = 0; k < 2 * n; ++k) {
    sources.push_back(
        {static_cast<int16_t>(k / 2), static_cast<int16_t>(std::min(k / 2 + 1, n - 1))});
  }
  return sources;
}

// A nearest-neighbour doubling of 4 x 4 words at 0 into 60, with `planted` words.
ScaleCase NearestDoubling(const char* name, std::vector<std::pair<uint32_t, uint16_t>> planted) {
  return {name, 0, 4, 8, 8, Doubling(4), Doubling(4), {60}, false, true, std::move(planted)};
}

// A nearest-neighbour scale into 2 x 2 positions, each of which reads the first word and the one
// after it along each axis, with `planted` words.
ScaleCase NearestSquare(const char* name, std::vector<std::pair<uint32_t, uint16_t>> planted) {
  const std::vector<std::vector<int16_t>> square = {{0, 1}, {0, 1}};
  return {name, 0, 4, 2, 2, square, square, {60}, false, true, std::move(planted)};
}

const ScaleCase kScaleCases[] = {
    {"DoublingFourByFour", 0, 4, 8, 8, Doubling(4), Doubling(4), {60}},
    {"DoublingIntoTwoOutputs", 3, 5, 6, 4, Doubling(2), Doubling(3), {40, 90}},
    // The source rows out of order and read by rows far apart.
    {"RowsOutOfOrder",
     0,
     6,
     4,
     3,
     {{0, 1}, {2, 3}, {5, 4}},
     {{3, 0}, {1, 1}, {0, 3}, {2, 1}},
     {70}},
    // The outputs overwrite source words that later positions read.
    {"OutputOverTheInput", 0, 4, 4, 4, Doubling(2), Doubling(2), {5}},
    {"OneOutputOverTheInput", 10, 4, 4, 4, Doubling(2), Doubling(2), {80, 12}},
    {"SpecialValues", 0, 6, 8, 8, Doubling(4), Doubling(4), {40}, true},
    {"SpecialValuesIntoTwoOutputs", 3, 5, 6, 4, Doubling(2), Doubling(3), {40, 90}, true},
    // Rows of twenty into one output, past a vector of positions.
    {"RowsOfTwentyIntoOneOutput", 0, 10, 4, 20, Doubling(10), Doubling(2), {40}, true},
    // Nearest-neighbour scales, whose positions take their first source's word where every
    // interpolation gives it back, and the words where one does not: -0 and a sub-normal first
    // source (the adder gives +0), the largest exponent field that takes the copy, and
    // differences that overflow to a NaN product.
    {"NearestDoubling", 0, 4, 8, 8, Doubling(4), Doubling(4), {60}, false, true},
    {"NearestIntoTwoOutputs", 3, 5, 6, 4, Doubling(2), Doubling(3), {40, 90}, false, true},
    {"NearestIntoOverlappingOutputs", 0, 4, 8, 8, Doubling(4), Doubling(4), {60, 61}, false, true},
    {"NearestRowsOfTwenty", 0, 10, 4, 20, Doubling(10), Doubling(2), {40}, false, true},
    {"NearestSpecialValues", 0, 6, 8, 8, Doubling(4), Doubling(4), {40}, true, true},
    NearestDoubling("NearestMinusZeroFirst", {{0, 0x8000}}),
    NearestDoubling("NearestSubnormalFirst", {{0, 0x0001}}),
    NearestDoubling("NearestLargestCopiedFields",
                    {{0, 0x7E7F}, {1, 0xFE7F}, {4, 0xFE00}, {5, 0x7E01}}),
    NearestDoubling("NearestDifferenceOverflows", {{0, 0xFF7F}, {1, 0x7F7F}}),
    NearestDoubling("NearestInfinitySecond", {{1, 0x7F80}}),
    // Words that are only second sources (the input's second column and row): zeros and a
    // sub-normal, which leave the copy; +infinity after the first source, a NaN below it,
    // +infinity across from it, and a difference below that overflows to +infinity.
    NearestSquare("NearestZerosOnlyAfterAndBelow", {{1, 0x8000}, {4, 0x807F}, {5, 0x0001}}),
    NearestSquare("NearestInfinityOnlyAfter", {{1, 0x7F80}}),
    NearestSquare("NearestNanOnlyBelow", {{4, 0x7FC0}}),
    NearestSquare("NearestInfinityOnlyAcross", {{5, 0x7F80}}),
    NearestSquare("NearestOverflowOnlyBelow", {{4, 0xFF7F}, {5, 0x7F7F}}),
};

INSTANTIATE_TEST_SUITE_P(Sources, Bf16ScaleTest, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bf16ActTest, AScalePastTheMemoryStopsWhereACheckedAccessWould) {
  for (int16_t k = 0; k < 3; ++k) {
    state_.scale_source[0][k] = {k, static_cast<int16_t>(k + 1)};
    state_.scale_source[1][k] = {k, static_cast<int16_t>(k + 1)};
    state_.scale_weight[0][k] = static_cast<int16_t>(bf16(0.25f * k, true).Raw());
    state_.scale_weight[1][k] = static_cast<int16_t>(bf16(0.75f, true).Raw());
  }
  for (uint32_t c = 0; c < kH; ++c) {
    for (uint32_t a = 0; a < 20; ++a) Put(c, a, Random());
  }
  axo::RunScale s;
  s.bf16_enable = true;
  s.output_addr = {60, 90};
  s.output_height = 2;
  s.output_width = 3;
  s.input_stride = 5;
  DumpTransaction off = Off();
  DataMemory full = data_;
  ExecuteRunScaleBf16(state_, s, off, full, {}, kC, location_, {});
  // The last position's second output word (95) is outside: channel 0 writes its first output
  // word and stops, every earlier position is written in full.
  for (auto& lane : data_) lane.resize(95);
  EXPECT_THROW(ExecuteRunScaleBf16(state_, s, off, data_, {}, kC, location_, {}),
               std::out_of_range);
  int wrong = 0;
  for (size_t lane = 0; lane < static_cast<size_t>(kC); ++lane) {
    for (size_t a = 0; a < 95; ++a) {
      const bool unwritten = a == 65 && lane >= 2;
      wrong += data_[lane][a] != (unwritten ? 0xAB : full[lane][a]);
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(Bf16ActTest, MinusZeroAgainstPlusZeroIsAMismatchAndPaddingIsNotCompared) {
  location_.tensor.id = "t";
  location_.tensor.shape = ir::Shape({2, 20, 1, 1}, ir::Layout{'N', 'C', 'H', 'W'});
  location_.deps.otile = compile::Tile(0, 0, 0, 0);
  ReferenceShapes shapes{{"t", location_.tensor.shape}};
  std::vector<uint8_t> reference(80, 0);  // +0 everywhere
  ReferenceBuffers buffers{{"t", reference.data()}};
  axo::RunPipelineBf16 p = Pipe(0);
  DumpTransaction off = Off();
  EXPECT_NO_THROW(
      ExecuteBf16RunPipeline(p, off, state_, acc_, data_, buffers, location_, shapes, kC));
  p.flip0_sign = true;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ExecuteBf16RunPipeline(p, off, state_, acc_, data_, buffers, location_, shapes, kC),
               std::runtime_error);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("Output mismatch at 0, reference: 0 (0), got: -0 (32768)\n"
                        "Node: t, tile: Tile[(0,0), (0,0)], pane: 0: (h=0, w= 0, c=0)\n"
                        "Node: offset: 0, ref_idx: 0\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.rfind("On instruction RunPipelineBf16(", 0), 0u) << report;
  // 20 channels of 32 in the pane: channel 25 is written but not compared.
  reference[2 * 25 + 1] = 0x40;
  p.flip0_sign = false;
  data_[50][50] = 0x99;
  EXPECT_NO_THROW(
      ExecuteBf16RunPipeline(p, off, state_, acc_, data_, buffers, location_, shapes, kC));
  EXPECT_EQ(data_[50][50], 0);
}

// The matrix path's pipeline on 8 lanes: blocks of four bf16 values.
class MatMulPipeTest : public Bf16ActTest {
 protected:
  static constexpr int kL = 8;
  axo::MatMulRunPipeline Run(uint32_t sel, uint32_t width = 8) {
    axo::MatMulRunPipeline p;
    p.pattern_selector = sel;
    p.output_addr = {40};
    p.input0_height = 2;
    p.input0_width = width;
    p.i0_stride = 2;
    p.batch = 1;
    return p;
  }
  void Go(const axo::MatMulRunPipeline& p) {
    DumpTransaction off = Off();
    ExecuteMatMulRunPipeline(p, off, state_, acc_, data_, weight_, {}, location_, {}, kL);
  }
  WeightMemory weight_ = WeightMemory(kC, std::vector<int8_t>(128));
};

TEST_F(MatMulPipeTest, WithoutInputsEveryResultIsSignedZero) {
  axo::MatMulRunPipeline p = Run(0);
  p.offset_en = true;  // added only to a second input in mode 1
  p.offset = bf16(1.0f, true).Raw();
  Go(p);
  EXPECT_EQ(Get(1, 41).Raw(), 0x0000);
  p.flip0_s = true;
  Go(p);
  EXPECT_EQ(Get(1, 41).Raw(), 0x8000);
  // exp without bit 1: +0 whatever the accumulator holds.
  for (uint32_t w = 0; w < 4; ++w) acc_[w][0] = static_cast<int32_t>(ToBinary(2.0f));
  p = Run(1);
  p.exp_en = true;
  Go(p);
  EXPECT_EQ(Get(0, 40).Raw(), 0x0000);
}

TEST_F(MatMulPipeTest, ModeTwoWithoutInputZeroSquaresTheSecondInput) {
  for (uint32_t w = 0; w < 4; ++w) {
    for (uint32_t a = 0; a < 8; ++a) Put(w, 10 + a, Random());
  }
  axo::MatMulRunPipeline p = Run(2 << 2);
  p.input1_addr = 10;
  p.mul_enable = true;
  Go(p);
  // One block of 8 bytes; row h reads input 1 at 10 + h.
  for (uint32_t w = 0; w < 4; ++w) {
    EXPECT_EQ(Get(w, 40), Get(w, 10) * Get(w, 10)) << w;
    EXPECT_EQ(Get(w, 40 + 1), Get(w, 11) * Get(w, 11));
  }
}

TEST_F(MatMulPipeTest, TheCheckedFormGivesTheSameWords) {
  // One block reads accumulator lanes 0-3 only: an empty lane 7 sends the run through its
  // checked form, which must not differ.
  for (uint32_t k = 0; k < kL; ++k) {
    for (uint32_t a = 0; a < 4; ++a)
      acc_[k][a] = static_cast<int32_t>(ToBinary(0.5f * (rng_() % 9)));
  }
  for (uint32_t w = 0; w < 4; ++w) {
    for (uint32_t a = 0; a < 8; ++a) {
      Put(w, 20 + a, Random());
      const bf16 v = Random();
      weight_[2 * w][30 + a] = static_cast<int8_t>(v.Raw() & 0xFF);
      weight_[2 * w + 1][30 + a] = static_cast<int8_t>(v.Raw() >> 8);
    }
  }
  axo::MatMulRunPipeline p = Run(1 | 3 << 2);
  p.w_mem_en = true;
  p.weight_addr = 30;
  p.input1_addr = 20;
  p.mul_enable = true;
  p.output_stride = 3;
  const DataMemory before = data_;
  Go(p);
  const DataMemory fast = data_;
  ASSERT_NE(fast, before);
  data_ = before;
  acc_[7].clear();
  Go(p);
  EXPECT_EQ(data_, fast);
  // Row 1's output word (41) outside: row 0 stays written.
  data_ = before;
  for (auto& lane : data_) lane.resize(41);
  EXPECT_THROW(Go(p), std::out_of_range);
  int wrong = 0;
  for (size_t lane = 0; lane < static_cast<size_t>(kC); ++lane) {
    for (size_t a = 0; a < 41; ++a) wrong += data_[lane][a] != fast[lane][a];
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(MatMulPipeTest, AccumulatorBlocksPassScaleBiasAndTheResidualAdd) {
  // 12 bytes of width: block 0 reads lanes 0-3 of the accumulator rows, block 1 (4 bytes:
  // values 0 and 1 real) lanes 4-7 of the same rows.
  state_.bf16_scale_enable = true;
  state_.bf16_bias_enable = true;
  for (uint32_t k = 0; k < kL; ++k) {
    for (uint32_t a = 0; a < 4; ++a) acc_[k][a] = static_cast<int32_t>(rng_() % 2001) - 1000;
  }
  for (uint32_t w = 0; w < 4; ++w) {
    state_.bf16_scale[w] = ToBinary(0.01f * static_cast<float>(w + 1));
    state_.bf16_bias[w] = ToBinary(-0.25f);
    for (uint32_t a = 0; a < 8; ++a) Put(w, 20 + a, Random());
  }
  axo::MatMulRunPipeline p = Run(1 | 3 << 2, 12);
  p.input1_addr = 20;
  p.output_stride = 3;
  Go(p);
  for (uint32_t i = 0; i < 2; ++i) {
    for (uint32_t h = 0; h < 2; ++h) {
      for (uint32_t w = 0; w < 4; ++w) {
        const int32_t word = acc_[(i == 1 ? 4 : 0) + w][h];
        const float scaled = brain_float::fp40(word) * ToFloat(state_.bf16_scale[w]);
        const bf16 s(ToFloat(Fp32Add(ToBinary(scaled), ToBinary(-0.25f), true)), true);
        const bf16 t = Get(w, 20 + i * 2 + h);
        const bf16 want = i == 1 && 2 * w >= 4 ? brain_float::BF16_PLUS_ZERO : s + t;
        EXPECT_EQ(Get(w, 40 + 3 * i + h), want) << i << " " << h << " " << w;
      }
    }
  }
}

TEST_F(MatMulPipeTest, ModeOneAddsTheSecondInputBeforeTheFunctionUnit) {
  // A ReLU table: index floor(x + 1) clamped, slope 0 below zero and 1 from there.
  state_.lut_scale = bf16(1.0f, true);
  state_.lut_zero_point = bf16(1.0f, true);
  for (size_t k = 0; k < state_.lut_slope.size(); ++k) {
    state_.lut_slope[k] = bf16(k == 0 ? 0.0f : 1.0f, true);
    state_.lut_intercept[k] = brain_float::BF16_PLUS_ZERO;
  }
  const auto relu = [](bf16 v) { return static_cast<float>(v) < 0.0f ? bf16(0.0f, true) : v; };
  for (uint32_t w = 0; w < 4; ++w) {
    for (uint32_t h = 0; h < 2; ++h) {
      acc_[w][h] = static_cast<int32_t>(ToBinary(w % 2 == 0 ? 0.75f : -0.75f));
      Put(w, 20 + h, bf16(h == 0 ? -1.5f : 1.5f, true));
    }
  }
  const bf16 offset(0.25f, true);
  struct Case {
    uint32_t mode;
    bool offset_en;
  };
  for (const Case c : {Case{1, false}, Case{1, true}, Case{3, false}}) {
    axo::MatMulRunPipeline p = Run(1 | 2 | c.mode << 2);
    p.input1_addr = 20;
    p.offset_en = c.offset_en;
    p.offset = offset.Raw();
    Go(p);
    for (uint32_t w = 0; w < 4; ++w) {
      for (uint32_t h = 0; h < 2; ++h) {
        const bf16 s(ToFloat(static_cast<uint32_t>(acc_[w][h])), true);
        const bf16 t = Get(w, 20 + h);
        // Mode 1 adds t ahead of the table, unless the offset takes its place; mode 3 after.
        const bf16 want =
            c.mode == 1 ? (c.offset_en ? relu(s + offset) : relu(t + s)) : relu(s) + t;
        EXPECT_EQ(Get(w, 40 + h), want) << c.mode << " " << c.offset_en << " " << w << " " << h;
      }
    }
  }
}

TEST_F(MatMulPipeTest, ResultsAreComparedBlockByBlockWithTheReference) {
  // An N, H, W tensor of 2 rows and 8 values: two W blocks of four values, rows of 8 bytes.
  location_.tensor.id = "m";
  location_.tensor.shape = ir::Shape({1, 2, 8}, ir::Layout{'N', 'H', 'W'});
  ReferenceShapes shapes{{"m", location_.tensor.shape}};
  std::vector<uint8_t> reference(32, 0);
  ReferenceBuffers buffers{{"m", reference.data()}};
  axo::MatMulRunPipeline p = Run(0, 16);
  p.output_stride = 2;
  DumpTransaction off = Off();
  EXPECT_NO_THROW(ExecuteMatMulRunPipeline(p, off, state_, acc_, data_, weight_, buffers, location_,
                                           shapes, kL));
  p.flip0_s = true;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ExecuteMatMulRunPipeline(p, off, state_, acc_, data_, weight_, buffers, location_,
                                        shapes, kL),
               std::runtime_error);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.rfind("On instruction MatMulRunPipeline(", 0), 0u) << report;
  EXPECT_NE(report.find("Output mismatch at 0, reference: 0 (0), got: -0 (32768)\n"
                        "[MatMulRunPipeline] Node: m, b_st: 0, pos_x: 0, pos_y: 0: (b=0, col=0, "
                        "h= 0, w=0)\n"
                        "Node: batch_offset: 0, ref_idx: 0\n"),
            std::string::npos)
      << report;
  // From column 4 on, the second block lies beyond the tensor's width: counted, not compared.
  p.flip0_s = false;
  location_.pos_x = 4;
  reference[16] = 0x12;  // block 1, row 0, value 0: compared by block 0 of this run
  std::fill(reference.begin(), reference.begin() + 16, 0x77);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ExecuteMatMulRunPipeline(p, off, state_, acc_, data_, weight_, buffers, location_,
                                        shapes, kL),
               std::runtime_error);
  const std::string second = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(second.find("ref_idx: 16\n"), std::string::npos) << second;
  reference[16] = 0;
  EXPECT_NO_THROW(ExecuteMatMulRunPipeline(p, off, state_, acc_, data_, weight_, buffers, location_,
                                           shapes, kL));
}

// The function unit on both pipelines, step after step on one thread: the table
// approximation, exp, sqrt and inverse of the second input (mode 2), each result the kernel's
// value for its input under the table the unit holds. A step that reuses a table another
// function or another table came between must not see the other's results.
struct FunctionStep {
  const char* function;  // "table", "exp", "sqrt", "inv" or "exp+inv" (exp takes precedence)
  int table;             // 0 or 1
};

const FunctionStep kFunctionSteps[] = {{"exp", 0},     {"inv", 0},  {"table", 0}, {"sqrt", 0},
                                       {"exp", 1},     {"exp", 0},  {"inv", 1},   {"table", 1},
                                       {"exp+inv", 0}, {"sqrt", 1}, {"inv", 0},   {"table", 0}};

class Bf16FunctionUnitTest : public MatMulPipeTest {
 protected:
  // Table 1 differs from table 0 in one intercept and the zero point.
  void LoadTable(int table) {
    state_.lut_scale = bf16(4.0f, true);
    state_.lut_zero_point = bf16(table == 0 ? 8.0f : 9.0f, true);
    for (size_t k = 0; k < state_.lut_slope.size(); ++k) {
      state_.lut_slope[k] = bf16(0.125f * static_cast<float>(k % 7) - 0.25f, true);
      state_.lut_intercept[k] = bf16(0.5f + 0.0625f * static_cast<float>(k), true);
    }
    if (table == 1) state_.lut_intercept[9] = bf16(-3.0f, true);
  }
  bf16 Want(const std::string& function, bf16 x) {
    const auto& s = state_;
    if (function == "exp" || function == "exp+inv") {
      return brain_float::exp_(x, s.lut_scale, s.lut_zero_point, s.lut_slope, s.lut_intercept);
    }
    if (function == "sqrt") {
      return brain_float::sqrt_(x, s.lut_scale, s.lut_zero_point, s.lut_slope, s.lut_intercept);
    }
    if (function == "inv") {
      return brain_float::inv_(x, s.lut_scale, s.lut_zero_point, s.lut_slope, s.lut_intercept);
    }
    return LutApprox(x, state_);
  }
  // Inputs at data addresses 0 .. 31 of every channel: the special patterns, then random
  // ones, new on each call so that later steps meet both known and unknown patterns.
  void PutInputs(uint32_t channels) {
    const uint16_t special[] = {0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0xFFC1, 0x0001,
                                0x807F, 0x3F80, 0xBF80, 0x7F7F, 0xFF7F, 0x4000, 0x3F00};
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t a = 0; a < 32; ++a) {
        const size_t i = size_t{c} * 32 + a;
        Put(c, a,
            i < std::size(special) ? bf16::FromRaw(special[i])
                                   : bf16::FromRaw(static_cast<uint16_t>(rng_() >> 8)));
      }
    }
  }
  template <typename Pipe>
  static void SetFunction(Pipe& p, const std::string& function) {
    p.exp_en = function == "exp" || function == "exp+inv";
    p.sqrt_en = function == "sqrt";
    p.inverse_en = function == "inv" || function == "exp+inv";
  }
};

TEST_F(Bf16FunctionUnitTest, EachStepGivesItsFunctionOfItsTable) {
  for (const FunctionStep& step : kFunctionSteps) {
    const std::string trace = std::string(step.function) + " " + std::to_string(step.table);
    LoadTable(step.table);
    // The convolution pipeline: 32 channels of a 1 x 32 row into address 50.
    PutInputs(kH);
    axo::RunPipelineBf16 conv = Pipe(2 | 2 << 2);
    conv.input0_width = 32;
    conv.input1_width = 32;
    conv.output_stride = 32;
    SetFunction(conv, step.function);
    DumpTransaction off = Off();
    ExecuteBf16RunPipeline(conv, off, state_, acc_, data_, {}, location_, {}, kC);
    for (uint32_t c = 0; c < kH; ++c) {
      for (uint32_t a = 0; a < 32; ++a) {
        ASSERT_EQ(Get(c, 50 + a).Raw(), Want(step.function, Get(c, a)).Raw())
            << trace << " channel " << c << " position " << a;
      }
    }
    // The matrix pipeline: one block of four values, 32 rows, row h from address h into 40 + h.
    PutInputs(kL / 2);
    axo::MatMulRunPipeline matrix = Run(2 | 2 << 2);
    matrix.input0_height = 32;
    matrix.i0_stride = 32;
    SetFunction(matrix, step.function);
    Go(matrix);
    for (uint32_t w = 0; w < kL / 2; ++w) {
      for (uint32_t h = 0; h < 32; ++h) {
        ASSERT_EQ(Get(w, 40 + h).Raw(), Want(step.function, Get(w, h)).Raw())
            << trace << " value " << w << " row " << h;
      }
    }
  }
}

TEST(Bf16ActDispatch, APipelineRunsOnItsUnitsState) {
  AxoSimulator sim(testing::MainPreset(), {}, {});
  axo::RunPipelineBf16 p;
  p.output_addr = {8};
  p.input0_height = p.input0_width = 1;
  p.flip0_sign = true;
  testing::SimProgram<> program;
  program.Add(testing::Ip(axo::Mod::Act, 2), p);
  program.GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(0));
  EXPECT_EQ(sim.data_mem()[1][8], 0x80);  // -0 in every bf16 channel
  EXPECT_EQ(sim.data_mem()[0][8], 0x00);
}

}  // namespace
}  // namespace nyra::sim
