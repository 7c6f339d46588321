// The whole-instruction vector forms of the bf16 models against their step forms (which run for
// traced instructions), word for word over the whole accumulator memory, on every instruction
// set the processor runs: shapes past 16 x 16, odd sizes, strides, windows past every edge,
// accumulating writes, and infinities, NaNs, sub-normals and signed zeros on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "brain_float/brain_float16.h"
#include "cpu_isa.h"
#include "ip_translate/orvik_2c/bf16_mac_block.h"
#include "ip_translate/orvik_2c/sim_bf16_act_execute.h"
#include "ip_translate/orvik_2c/sim_bf16_conv_execute.h"
#include "sim_test_util.h"

namespace nyra::sim {
namespace {

// Enabled with no files: the models take their traced (step) forms and nothing is written.
DumpTransaction StepLog() { return DumpTransaction(true, {}, "vector_forms", 0, 64, {}); }
DumpTransaction NoLog() { return DumpTransaction(false, {}, "vector_forms", 0, 0, {}); }

std::vector<cpu::Isa> RunnableIsas() {
  std::vector<cpu::Isa> isas;
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa <= cpu::ProcessorIsa()) isas.push_back(isa);
  }
  return isas;
}

// A bf16 pattern: mostly normal values whose products cancel and overflow the groups' shifts,
// with `special` (1 in n) +-inf, NaN, sub-normals and signed zeros.
uint16_t Pattern(std::mt19937& rng, int special) {
  if (special > 0 && rng() % special == 0) {
    static constexpr uint16_t kSpecial[] = {0x7F80, 0xFF80, 0x7FC1, 0xFF81, 0x0001,
                                            0x807F, 0x8000, 0x0000, 0x7F7F};
    return kSpecial[rng() % (sizeof(kSpecial) / sizeof(kSpecial[0]))];
  }
  return static_cast<uint16_t>((rng() & 1) << 15 | (112 + rng() % 30) << 7 | (rng() & 0x7F));
}

struct ConvCase {
  const char* name;
  uint32_t in_h, in_w, kernel, stride, pad;
  bool accumulate;
  int special;            // 1 in `special` operands is special (0: none)
  int channels = 64;      // arch.channels
  bool declined = false;  // the vector form must refuse it and write nothing
  // Output channels from this one on have all-zero weights, and channel 1 those of channel 0
  // (the layout of a layer narrower than the lanes); 0: every channel its own weights.
  uint32_t zero_from = 0;
};

uint32_t OutExtent(uint32_t in, uint32_t k, uint32_t s, uint32_t pad) {
  return s == 0 ? 3 : (in + 2 * pad - k) / s + 1;
}

class Bf16ConvPwVectorTest : public ::testing::TestWithParam<ConvCase> {
 protected:
  void SetUp() override {
    const ConvCase& p = GetParam();
    arch_.channels = p.channels;
    std::mt19937 rng(11);
    const auto lanes = static_cast<size_t>(p.channels);
    const size_t memory_lanes = std::max<size_t>(lanes, 64);
    weight_.assign(memory_lanes, std::vector<int8_t>(4096));
    data_.assign(memory_lanes, std::vector<uint8_t>(512));
    acc_.assign(memory_lanes, std::vector<int32_t>(480));
    for (size_t l = 0; l + 1 < lanes; l += 2) {
      for (size_t a = 0; a < data_[l].size(); ++a) {
        const uint16_t d = Pattern(rng, p.special);
        data_[l][a] = static_cast<uint8_t>(d);
        data_[l + 1][a] = static_cast<uint8_t>(d >> 8);
      }
      for (size_t a = 0; a < weight_[l].size(); ++a) {
        const uint16_t w = Pattern(rng, p.special);
        weight_[l][a] = static_cast<int8_t>(w & 0xFF);
        weight_[l + 1][a] = static_cast<int8_t>(w >> 8);
      }
    }
    if (p.zero_from > 0) {
      for (uint32_t tap = 0; tap < p.kernel * p.kernel; ++tap) {
        const size_t word = 17 + tap * lanes;
        for (size_t l = 0; l < lanes; ++l) {
          weight_[l][word + 1] = weight_[l][word];
          for (size_t oc = p.zero_from; oc < lanes; ++oc) weight_[l][word + oc] = 0;
        }
      }
    }
    // What accumulating writes add to: any pattern, NaNs and infinities included.
    for (auto& lane : acc_) {
      for (int32_t& word : lane) word = static_cast<int32_t>(rng());
    }
    for (auto& lane : acc_) lane[7] = 0x7F800000;
    c_.bfloat = true;
    c_.input_addr = 3;
    c_.input_height = p.in_h;
    c_.input_width = p.in_w;
    c_.input_stride = p.in_w + 1;
    c_.kernel_height = c_.kernel_width = p.kernel;
    c_.y_stride = c_.x_stride = p.stride;
    c_.top_pad = c_.left_pad = p.pad;
    c_.output_height = OutExtent(p.in_h, p.kernel, p.stride, p.pad);
    c_.output_width = OutExtent(p.in_w, p.kernel, p.stride, p.pad);
    c_.output_addr = 5;
    c_.weight_addr = 17;
    c_.accumulate = p.accumulate;
  }

  axo::Arch arch_ = testing::MainPreset();
  axo::Convolution c_;
  WeightMemory weight_;
  DataMemory data_;
  AccMemory acc_;
};

TEST_P(Bf16ConvPwVectorTest, EqualsTheStepForm) {
  const ConvCase& p = GetParam();
  ASSERT_LE(int64_t{c_.output_height} * c_.output_width + c_.output_addr, 480);
  AccMemory step = acc_;
  DumpTransaction log = StepLog();
  ExecuteBf16ConvPw(c_, log, weight_, data_, step, arch_);
  for (const cpu::Isa isa : RunnableIsas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    AccMemory vector = acc_;
    EXPECT_EQ(Bf16ConvPwVector(isa, c_, weight_, data_, vector, arch_, nullptr), !p.declined);
    if (p.declined) {
      EXPECT_EQ(vector, acc_);
    } else {
      EXPECT_EQ(vector, step);
    }
  }
  // The untraced instruction, whichever form it takes.
  AccMemory untraced = acc_;
  DumpTransaction off = NoLog();
  ExecuteBf16ConvPw(c_, off, weight_, data_, untraced, arch_);
  EXPECT_EQ(untraced, step);
  if (!p.declined) {
    EXPECT_NE(step, acc_);
  }
}

const ConvCase kConvCases[] = {
    {"Pad1Over20x20", 20, 20, 3, 1, 1, false, 0},
    {"Stride2Odd17x19", 17, 19, 3, 2, 1, false, 0},
    {"OneByOneStride2", 13, 13, 1, 2, 0, false, 0},
    {"SevenBySevenStride2Pad3", 19, 18, 7, 2, 3, false, 0},
    {"Accumulating5x4", 5, 4, 3, 1, 1, true, 0},
    {"WindowsPastEveryEdge", 4, 5, 3, 1, 2, false, 0},
    {"SpecialsAccumulating", 18, 21, 3, 1, 1, true, 6},
    {"SpecialsDense", 9, 9, 3, 1, 0, false, 2},
    {"FortyLanes", 20, 17, 3, 1, 1, true, 9, 40},
    {"NarrowLayer", 19, 23, 3, 1, 1, false, 5, 64, false, 32},
    {"NarrowLayerAccumulating", 11, 9, 3, 1, 1, true, 5, 64, false, 32},
    {"FewDistinctLanes", 8, 9, 3, 2, 1, false, 7, 64, false, 3},
    {"OneDistinctLaneBeyondHalf", 9, 8, 1, 1, 0, false, 0, 64, false, 49},
    {"ZeroStride", 6, 6, 3, 0, 1, false, 0, 64, true},
    {"LanesNotWholeGroups", 6, 6, 3, 1, 1, false, 0, 60, true},
    {"WiderThanOneBlock", 6, 6, 1, 1, 0, false, 0, 128, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, Bf16ConvPwVectorTest, ::testing::ValuesIn(kConvCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The activation's table approximation is remembered per input pattern for as long as the
// unit holds the same table: a new table, even one differing in one bit of one segment, gives
// its own values from its first run on.
TEST(Bf16PipelineApproximation, FollowsEveryTableTheUnitLoads) {
  using brain_float::bf16;
  const axo::Arch arch = testing::MainPreset();
  ActState state(arch);
  constexpr uint32_t kPositions = 40;
  AccMemory acc(64, std::vector<int32_t>(kPositions));
  std::mt19937 rng(5);
  for (auto& lane : acc) {
    // Repeated values, so that later elements find earlier ones' results.
    for (int32_t& word : lane) word = static_cast<int32_t>(ToBinary(0.25f * (rng() % 33) - 4.0f));
  }
  axo::RunPipelineBf16 p;
  p.pattern_selector = 1 | 2;  // input 0 from the accumulator through the approximation
  p.output_addr = {0};
  p.input0_height = 1;
  p.input0_width = kPositions;
  p.input1_width = kPositions;
  p.output_stride = kPositions;
  const auto table = [&](uint16_t intercept3) {
    state.lut_scale = bf16::FromRaw(0x3F80);       // 1
    state.lut_zero_point = bf16::FromRaw(0x4080);  // 4
    state.lut_slope.clear();
    state.lut_intercept.clear();
    for (int i = 0; i < 8; ++i) {
      state.lut_slope.push_back(bf16::FromRaw(static_cast<uint16_t>(0x3E00 + 0x40 * i)));
      state.lut_intercept.push_back(bf16::FromRaw(i == 3 ? intercept3 : 0x3F00));
    }
  };
  for (const uint16_t intercept3 : {uint16_t{0x3F00}, uint16_t{0x3F01}, uint16_t{0x3F00}}) {
    SCOPED_TRACE(intercept3);
    table(intercept3);
    DataMemory data(64, std::vector<uint8_t>(kPositions, 0xAB));
    DumpTransaction off = NoLog();
    ExecuteBf16RunPipeline(p, off, state, acc, data, {}, debug::Location{}, {}, 64);
    int wrong = 0;
    for (uint32_t c = 0; c < 32; ++c) {
      for (uint32_t w = 0; w < kPositions; ++w) {
        const bf16 x(ToFloat(static_cast<uint32_t>(acc[c][w])), true);
        const uint16_t want = LutApprox(x, state).Raw();
        const auto got = static_cast<uint16_t>(data[2 * c + 1][w] << 8 | data[2 * c][w]);
        if (got != want && ++wrong < 4) ADD_FAILURE() << c << ", " << w << ": " << got;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace nyra::sim
