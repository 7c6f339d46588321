// The int8 activation runs: the pipeline's stages and requantisation, bilinear scaling, max
// pooling, the output check and its report, and their dispatch by the simulator.
#include "ip_translate/orvik2c/act_run_execute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu_isa.h"
#include "sim_test_util.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

namespace fs = std::filesystem;
using T = DumpTransaction::MemTarget;

constexpr int kC = 64;             // channels of the preset
constexpr int32_t kOne = 1 << 26;  // a requantisation multiplier of 1.0

DumpTransaction Off() { return DumpTransaction(false, {}, "act", 0, 0, {}); }

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Memories, one activation state and a run of one position.
class ActRunTest : public ::testing::Test {
 protected:
  ActRunTest() : arch_(testing::MainPreset()), state_(arch_) {}

  // Every lane of slot's table gets the same multiplier and shift.
  void Requant(int slot, int32_t m, int8_t s, int8_t zin = 0, int8_t zout = 0) {
    state_.requant_multiplier[slot].assign(kC, m);
    state_.requant_shift[slot].assign(kC, s);
    state_.requant_zero_point[slot] = {zin, zout};
  }

  // A 1 x 1 RunPipeline from accumulator 0 and data 0 into data address 100.
  static axo::RunPipeline Pipe(uint32_t sel, bool is_signed = false) {
    axo::RunPipeline p;
    p.pattern_selector = sel;
    p.output_addr = {100};
    p.input0_height = 1;
    p.input0_width = 1;
    p.input1_width = 1;
    p.signed_output = is_signed;
    return p;
  }

  uint8_t RunOne(const axo::RunPipeline& p, int lane = 0) {
    DumpTransaction off = Off();
    ExecuteI8RunPipeline(p, off, state_, acc_, data_, {}, location_, {}, kC);
    return data_[lane][100];
  }

  axo::Arch arch_;
  ActState state_;
  AccMemory acc_ = AccMemory(kC, std::vector<int32_t>(64, 0));
  DataMemory data_ = DataMemory(kC, std::vector<uint8_t>(256, 0));
  debug::Location location_;
};

TEST(Requantization, RoundsAndShiftsAsTheIpDoes) {
  // Shift 0: (x * m + 2^25) >> 26.
  EXPECT_EQ(Rq(3, 1 << 25, 0), 2);
  EXPECT_EQ(Rq(1, 1 << 25, 0), 1);
  EXPECT_EQ(Rq(-1, 1 << 25, 0), 0);
  EXPECT_EQ(Rq(-3, 1 << 25, 0), -1);
  // A positive shift scales the product first; a negative one adds to the right shift.
  EXPECT_EQ(Rq(1, 1 << 25, 1), 1);
  EXPECT_EQ(Rq(5, kOne, -1), 3);
  // Shift -40 gives r = 66, limited to 63: the rounding term is 2^62.
  const int64_t below = -(int64_t{1} << 32) - 1;
  EXPECT_EQ(Rq(below, 1 << 30, -40), -1);
  EXPECT_EQ(Rq(below + 2, 1 << 30, -40), 0);
  EXPECT_EQ(Clamp9(300), 255);
  EXPECT_EQ(Clamp9(-300), -256);
  EXPECT_EQ(Clamp9(-7), -7);
}

TEST_F(ActRunTest, PipelineSelector3RequantisesTheAccumulatorTwice) {
  // o = clamp9(Rq(100 + 20, 0.5)) = 60; result = clamp9(Rq(60, 1.5)) - 5 = 85.
  acc_[0][0] = 100;
  state_.bias_enable = true;
  state_.bias.assign(kC, 20);
  Requant(1, 1 << 25, 0);
  Requant(0, 3 << 25, 0, 0, -5);
  EXPECT_EQ(RunOne(Pipe(3)), 85);
  // Without the bias: Rq(100, 0.5) = 50, Rq(50, 1.5) = 75, 70.
  state_.bias_enable = false;
  EXPECT_EQ(RunOne(Pipe(3)), 70);
  // Bit 1 clear and mode 0: nothing reaches the output stage.
  EXPECT_EQ(RunOne(Pipe(1)), 0);
  // The first operand saturates at 255 in nine bits, the output at 127 when signed.
  acc_[0][0] = 1000;
  Requant(0, kOne, 0);
  EXPECT_EQ(RunOne(Pipe(3)), 255);
  EXPECT_EQ(RunOne(Pipe(3, true)), 127);
}

TEST_F(ActRunTest, PipelineMode3WithoutBit1GivesTheSecondOperandAlone) {
  // q = clamp9(Rq(b - 10, 0.5)) + 3; the byte 200 is -56 when the output is signed.
  data_[0][0] = 200;
  Requant(3, 1 << 25, 0, 10, 3);
  acc_[0][0] = 77;  // ignored without bit 0
  EXPECT_EQ(RunOne(Pipe(12)), 98);
  EXPECT_EQ(RunOne(Pipe(12, true)), static_cast<uint8_t>(-30));
  // Mode 1 adds q to the first operand before the output stage.
  Requant(1, kOne, 0);
  Requant(0, kOne, 0);
  EXPECT_EQ(RunOne(Pipe(4 | 3)), 77 + 98);
}

TEST_F(ActRunTest, PipelineActivationStages) {
  acc_[0][0] = 40;
  acc_[1][0] = -40;
  Requant(1, kOne, 0);
  Requant(0, kOne, 0);
  state_.activation_offset.assign(kC, 5);
  state_.activation_clip_max.assign(kC, 30);
  state_.activation_type = 1;  // offset: 45
  EXPECT_EQ(RunOne(Pipe(3)), 45);
  state_.activation_type = 3;  // offset, then the clip: 30 and 0
  EXPECT_EQ(RunOne(Pipe(3)), 30);
  EXPECT_EQ(RunOne(Pipe(3, true), 1), 0);
  // Bit 2 multiplies by the first operand outside mode 2.
  state_.activation_type = 4;
  acc_[0][0] = 9;
  EXPECT_EQ(RunOne(Pipe(3)), 81);
  // Mode 2 multiplies by the second operand with bit 1, and gives 0 without it.
  data_[0][0] = 7;
  Requant(3, kOne, 0);
  EXPECT_EQ(RunOne(Pipe(8 | 3)), 63);
  EXPECT_EQ(RunOne(Pipe(8 | 1)), 0);
}

TEST_F(ActRunTest, PipelineBit3PicksSlot2ForNonPositiveFirstOperands) {
  acc_[0][0] = 40;
  acc_[1][0] = -40;
  acc_[2][0] = 0;
  Requant(1, kOne, 0);
  Requant(0, kOne, 0, 0, 2);
  Requant(2, 1 << 24, 0, 0, 9);  // slot 2's output zero point is not used
  state_.activation_type = 8;
  const axo::RunPipeline p = Pipe(3, true);
  EXPECT_EQ(RunOne(p, 0), 42);                        // slot 0: 40 + 2
  EXPECT_EQ(RunOne(p, 1), static_cast<uint8_t>(-8));  // slot 2: Rq(-40, 0.25) = -10, + 2
  EXPECT_EQ(RunOne(p, 2), 2);                         // 0 also takes slot 2
  state_.activation_type = 0;
  EXPECT_EQ(RunOne(p, 1), static_cast<uint8_t>(-38));
}

TEST_F(ActRunTest, TwoOutputAddressesGetOneByteAndOneTraceLine) {
  const test::TempDir dir;
  fs::create_directories(dir.path() / "actData0");
  acc_[3][6] = 12;  // position (1, 1) of a 2 x 4 accumulator tile at 1
  Requant(1, kOne, 0);
  Requant(0, kOne, 0);
  axo::RunPipeline p = Pipe(3);
  p.input0_addr = 1;
  p.input0_height = 2;
  p.input0_width = 4;
  p.output_addr = {100, 200};
  p.output_stride = 10;
  {
    DumpTransaction log(true, dir.path(), "act", 0, kC, {T::Data});
    ExecuteI8RunPipeline(p, log, state_, acc_, data_, {}, location_, {}, kC);
  }
  EXPECT_EQ(data_[3][111], 12);
  EXPECT_EQ(data_[3][211], 12);
  // One line per element, at the address relative to the output address.
  EXPECT_EQ(Read(dir.path() / "actData0" / "ch3.hex"),
            "00000000 00\n00000001 00\n00000002 00\n00000003 00\n"
            "0000000A 00\n0000000B 0C\n0000000C 00\n0000000D 00\n");
}

TEST_F(ActRunTest, PipelineAccessesOutsideTheMemoriesThrow) {
  Requant(1, kOne, 0);
  Requant(0, kOne, 0);
  for (int i = 0; i < kC; ++i) acc_[i][63] = 5;
  axo::RunPipeline p = Pipe(3);
  p.input0_addr = 63;
  p.input0_width = 2;  // the second position reads accumulator address 64
  DumpTransaction off = Off();
  EXPECT_THROW(ExecuteI8RunPipeline(p, off, state_, acc_, data_, {}, location_, {}, kC),
               std::out_of_range);
  // The first position was written in every lane.
  for (int i : {0, 63}) EXPECT_EQ(data_[i][100], 5) << i;
  data_[5][100] = 9;
  p = Pipe(12);
  p.output_addr = {255, 100};
  p.output_stride = 0;
  p.input0_width = 2;  // the second position writes address 256
  EXPECT_THROW(ExecuteI8RunPipeline(p, off, state_, acc_, data_, {}, location_, {}, kC),
               std::out_of_range);
  EXPECT_EQ(data_[5][100], 0) << "the first position's second address is written";
}

TEST_F(ActRunTest, ScaleWithEqualSourcesAndWeight0CopiesThePixel) {
  for (int d = 0; d < 2; ++d) {
    for (int16_t k = 0; k < 3; ++k) {
      state_.scale_source[d][k] = {k, k};
      state_.scale_weight[d][k] = 0;
      state_.scale_bits[d][k] = static_cast<uint8_t>(k * 7);
    }
  }
  axo::RunScale s;
  s.output_addr = {50, 150};
  s.output_height = 2;
  s.output_width = 3;
  s.input_stride = 4;
  for (int i = 0; i < kC; ++i) {
    for (uint32_t a = 0; a < 8; ++a) data_[i][a] = static_cast<uint8_t>(i + 10 * a);
  }
  DumpTransaction off = Off();
  ExecuteI8RunScale(s, off, state_, data_, {}, location_, {}, kC);
  for (int i : {0, 17, 63}) {
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 3; ++x) {
        EXPECT_EQ(data_[i][50 + 3 * y + x], data_[i][4 * y + x]) << i << " " << y << " " << x;
        EXPECT_EQ(data_[i][150 + 3 * y + x], data_[i][4 * y + x]);
      }
    }
  }
}

TEST_F(ActRunTest, ScaleInterpolatesWithRoundedFixedPointWeights) {
  // Half-way between 10 and 20 along x (weight 0.5 at precision 0): 10 + (163840 + 16384) >> 15.
  state_.scale_source[0][0] = {0, 1};
  state_.scale_weight[0][0] = 16384;
  state_.scale_source[1][0] = {0, 1};
  state_.scale_weight[1][0] = 8192;  // a quarter at precision 1: shift 14, rounding 2^13
  state_.scale_bits[1][0] = 1;
  data_[0][0] = 10;
  data_[0][1] = 20;
  data_[0][8] = 200;
  data_[0][9] = 100;
  axo::RunScale s;
  s.output_addr = {40};
  s.output_height = 1;
  s.output_width = 1;
  s.input_stride = 8;
  DumpTransaction off = Off();
  ExecuteI8RunScale(s, off, state_, data_, {}, location_, {}, kC);
  // top 15, bottom 200 + ((-100 x 16384 + 16384) >> 15) = 150, 15 + ((135 x 8192 + 8192) >> 14).
  EXPECT_EQ(data_[0][40], 15 + (136 * 8192 >> 14));
  // A source row outside the memory throws.
  state_.scale_source[1][0] = {0, 40};
  EXPECT_THROW(ExecuteI8RunScale(s, off, state_, data_, {}, location_, {}, kC), std::out_of_range);
  state_.scale_bits[1][0] = 15;
  EXPECT_THROW(ExecuteI8RunScale(s, off, state_, data_, {}, location_, {}, kC),
               std::invalid_argument);
}

TEST_F(ActRunTest, MaxPoolPaddingAndEmptyWindows) {
  for (int i = 0; i < kC; ++i) {
    data_[i][0] = 0x7F;
    data_[i][1] = 0x80;
  }
  axo::RunMaxPool m;
  m.output_addr = {30, 60};
  m.output_height = 1;
  m.output_width = 1;
  m.input_height = 1;
  m.input_width = 2;
  m.input_stride = 2;
  m.pool_height = 1;
  m.pool_width = 2;
  m.pad_value = 0x1F7;  // the low byte: 0xF7, -9 signed
  const auto run = [&](bool is_signed) {
    m.signed_input = is_signed;
    DumpTransaction off = Off();
    ExecuteI8RunMaxPool(m, off, data_, kC);
    EXPECT_EQ(data_[9][30], data_[9][60]);
    return data_[9][30];
  };
  EXPECT_EQ(run(true), 0x7F);
  EXPECT_EQ(run(false), 0x80);
  m.top_pad = 5;  // the window lies wholly in the padding
  EXPECT_EQ(run(true), 0xF7);
  EXPECT_EQ(run(false), 0xF7);
  m.pad_value = 0x85;  // -123 signed: above the start value -128
  EXPECT_EQ(run(true), 0x85);
  m.pool_height = 0;
  EXPECT_EQ(run(true), 0x80);
  EXPECT_EQ(run(false), 0x00);
  // An input position outside the lanes throws.
  m.pool_height = 1;
  m.top_pad = 0;
  m.input_addr = 255;
  EXPECT_THROW(run(true), std::out_of_range);
}

// The reference check on a 3 x 6 pipeline tile that copies its data bytes.
class OutputCheckTest : public ActRunTest {
 protected:
  OutputCheckTest() {
    location_.tensor.id = "t";
    location_.tensor.shape = ir::Shape({1, kC, 4, 8}, ir::Layout{'N', 'C', 'H', 'W'});
    location_.deps.otile = compile::Tile(0, 0, 5, 2);
    shapes_["t"] = location_.tensor.shape;
    Requant(3, kOne, 0);
    pipe_ = Pipe(12);
    pipe_.input0_height = 3;
    pipe_.input0_width = 6;
    pipe_.input1_width = 6;
    pipe_.output_stride = 6;
    reference_.assign(kC * 4 * 8, 0);
    for (uint32_t h = 0; h < 3; ++h) {
      for (uint32_t w = 0; w < 6; ++w) {
        for (int i = 0; i < kC; ++i) {
          const auto v = static_cast<uint8_t>(3 * h + 5 * w + i);
          data_[i][6 * h + w] = v;
          reference_[kC * (8 * h + w) + i] = v;
        }
      }
    }
    buffers_["t"] = reference_.data();
  }

  void Run() {
    DumpTransaction off = Off();
    ExecuteI8RunPipeline(pipe_, off, state_, acc_, data_, buffers_, location_, shapes_, kC);
  }

  axo::RunPipeline pipe_;
  std::vector<uint8_t> reference_;
  ReferenceBuffers buffers_;
  ReferenceShapes shapes_;
};

TEST_F(OutputCheckTest, EqualResultsPass) {
  EXPECT_NO_THROW(Run());
  EXPECT_EQ(data_[7][100 + 6 * 2 + 5], 3 * 2 + 5 * 5 + 7);
}

TEST_F(OutputCheckTest, AMismatchIsReportedAndStopsTheRun) {
  reference_[kC * (8 * 2 + 5) + 7] = 1;
  // A narrowed instruction set is announced once, on stderr, when it is first read: read it
  // before the capture, so that only the run's report is compared.
  (void)cpu::KernelIsa();
  ::testing::internal::CaptureStderr();
  try {
    Run();
    ADD_FAILURE() << "no mismatch";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Output mismatch found during execution");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Output mismatch at 1095, reference: 1, got: 38\n"
            "Node: t, tile: Tile[(0,0), (5,2)]: (h=2, w= 5, c=7)\n"
            "Node: offset: 0, ref_idx: 1351\n");
  // The elements before the failing one are written, the failing one is not.
  EXPECT_EQ(data_[6][100 + 17], 3 * 2 + 5 * 5 + 6);
  EXPECT_EQ(data_[7][100 + 17], 0);
}

TEST_F(OutputCheckTest, ChannelsBeyondTheTensorAreNotCompared) {
  // 40 real channels: the rest of the pane's lanes are padding. Two batch elements make the
  // named shape cover the padded lanes of the first.
  shapes_["t"] = ir::Shape({2, 40, 4, 8}, ir::Layout{'N', 'C', 'H', 'W'});
  for (uint32_t h = 0; h < 3; ++h) {
    for (uint32_t w = 0; w < 6; ++w) reference_[kC * (8 * h + w) + 50] = 0xEE;
  }
  EXPECT_NO_THROW(Run());
  // The counter still counts the padding lanes.
  reference_[kC * (8 * 0 + 1) + 3] = 0xEE;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(Run(), std::runtime_error);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.substr(0, report.find('\n')), "Output mismatch at 67, reference: 238, got: 8");
}

TEST_F(OutputCheckTest, ReferenceLookupsAreChecked) {
  buffers_.clear();
  EXPECT_NO_THROW(Run()) << "no reference buffers: nothing is compared";
  buffers_["other"] = reference_.data();
  EXPECT_THROW(Run(), std::out_of_range);
  buffers_["t"] = reference_.data();
  location_.tensor.shape = ir::Shape({1, kC}, ir::Layout{'N', 'C'});
  EXPECT_THROW(Run(), std::out_of_range) << "extent 3 of the location's tensor";
}

TEST_F(OutputCheckTest, ScaleReportsWithoutTheOffsetLine) {
  for (int d = 0; d < 2; ++d) {
    for (int16_t k = 0; k < 6; ++k) state_.scale_source[d][k] = {k, k};
  }
  axo::RunScale s;
  s.output_addr = {100};
  s.output_height = 3;
  s.output_width = 6;
  s.input_stride = 6;
  s.signed_input = true;
  reference_[kC * (8 * 1 + 2) + 4] = 0xFF;
  ::testing::internal::CaptureStderr();
  DumpTransaction off = Off();
  EXPECT_THROW(ExecuteI8RunScale(s, off, state_, data_, buffers_, location_, shapes_, kC),
               std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Output mismatch at 516, reference: -1, got: 17\n"
            "Node: t, tile: Tile[(0,0), (5,2)]: (h=1, w= 2, c=4)\n");
}

// The dispatch through a simulator's completion events.
TEST(ActRunDispatch, SetupsAndRunsActOnTheirUnitsState) {
  testing::SimProgram<> program;
  axo::RequantizeSetup rq;
  rq.slot_selector = 3;
  rq.input_zero_point = 5;
  rq.output_zero_point = -3;
  program.Add(testing::Ip(axo::Mod::Act, 1), rq);
  AxoSimulator sim(testing::MainPreset(), {}, {});
  program.GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(0));
  EXPECT_EQ(sim.act_states()[1].requant_zero_point[3], std::make_pair(int8_t{5}, int8_t{-3}));
  EXPECT_EQ(sim.act_states()[0].requant_zero_point[3], std::make_pair(int8_t{0}, int8_t{0}));
  // A unit beyond the activation units has no state: an error of the run naming the
  // instruction.
  testing::SimProgram<> beyond;
  beyond.Add(testing::Ip(axo::Mod::Act, 3), axo::ActivationSetup{});  // the preset has 3
  AxoSimulator other(testing::MainPreset(), {}, {});
  beyond.GiveTo(other);
  EXPECT_THAT(
      [&] { other.DoIt(0); },
      ::testing::ThrowsMessage<std::runtime_error>(::testing::StartsWith(
          "The simulation of sub-function 0 failed at instruction 4294967297 of Act<3>: ")));
}

TEST(ActRunDispatch, UnmodelledKindsThrowAtTheirCompletion) {
  for (const bool to_weight : {false, true}) {
    testing::SimProgram<> program;
    if (to_weight) {
      program.Add(testing::Ip(axo::Mod::LoadTile, 0), axo::DataMemToWeightMem{});
    } else {
      program.Add(testing::Ip(axo::Mod::Convolution, 0), axo::DataMemToAccMem{});
    }
    AxoSimulator sim(testing::MainPreset(), {}, {});
    program.GiveTo(sim);
    try {
      sim.DoIt(0);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), to_weight ? "Not implemented yet: DataMemToWeightMem"
                                                 : "Not implemented yet: DataMemToAccMem");
    }
  }
}

}  // namespace
}  // namespace nyra::sim
