// bf16 max pooling, the channel maximum and the int8/bf16 conversions: their values, memory
// selectors, trace lines and output checks.
#include "ip_translate/orvik2c/bf16_pool_conversion_execute.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brain_float/brain_float16_math.h"
#include "sim_test_util.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

namespace fs = std::filesystem;
using T = DumpTransaction::MemTarget;
using brain_float::bf16;

constexpr int kL = 64;  // lanes of the preset

DumpTransaction Off() { return DumpTransaction(false, {}, "act", 0, 0, {}); }

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename M>
void Put(M& mem, uint32_t l, uint32_t addr, uint16_t v) {
  mem[2 * l][addr] = static_cast<typename M::value_type::value_type>(v & 0xFF);
  mem[2 * l + 1][addr] = static_cast<typename M::value_type::value_type>(v >> 8);
}
template <typename M>
uint16_t Get(const M& mem, uint32_t l, uint32_t addr) {
  return static_cast<uint16_t>(static_cast<uint8_t>(mem[2 * l + 1][addr]) << 8 |
                               static_cast<uint8_t>(mem[2 * l][addr]));
}

class PoolTest : public ::testing::Test {
 protected:
  // A 1 x 1 output from a 2 x 2 input at 0 with a 2 x 2 window, into data address 100.
  static axo::RunMaxPoolBf16 Pool() {
    axo::RunMaxPoolBf16 p;
    p.output_addr = {100};
    p.output_height = 1;
    p.output_width = 1;
    p.input_height = 2;
    p.input_width = 2;
    p.input_stride = 2;
    p.pool_height = 2;
    p.pool_width = 2;
    p.x_stride = 1;
    p.y_stride = 1;
    return p;
  }
  uint16_t RunPool(const axo::RunMaxPoolBf16& p, uint32_t lane = 0) {
    DumpTransaction off = Off();
    ExecuteBf16MaxPool(p, off, data_, {}, location_, {}, kL);
    return Get(data_, lane, 100);
  }

  DataMemory data_ = DataMemory(kL, std::vector<uint8_t>(256, 0));
  WeightMemory weight_ = WeightMemory(kL, std::vector<int8_t>(256, 0));
  debug::Location location_;
};

TEST_F(PoolTest, WindowValues) {
  struct Case {
    std::vector<uint16_t> window;  // the four inputs of lane 0
    uint16_t want;
  };
  const std::vector<Case> cases = {
      {{0x0000, 0x8000, 0x8000, 0x8000}, 0x0000},  // +0 above -0
      {{0x8000, 0x8000, 0x8000, 0x0000}, 0x0000}, {{0xBF80, 0x3F80, 0x4000, 0xC000}, 0x4000},
      {{0x7FC1, 0x7F80, 0x3F80, 0x0000}, 0x7FC1},  // a positive not-a-number beats +inf
      {{0xFF80, 0xFF80, 0xFF80, 0xFF80}, 0xFF7F},  // never -infinity
  };
  for (const Case& c : cases) {
    for (uint32_t i = 0; i < 4; ++i) Put(data_, 0, i, c.window[i]);
    EXPECT_EQ(RunPool(Pool()), c.want) << std::hex << c.window[0];
  }
}

TEST_F(PoolTest, PaddingAndEmptyWindows) {
  axo::RunMaxPoolBf16 p = Pool();
  p.top_pad = 5;  // the window lies wholly in the padding
  p.pad_value_bf16 = 0xABCD3F80;
  EXPECT_EQ(RunPool(p, 31), 0x3F80);
  p.pad_value_bf16 = 0xFF80;  // below 0xFF7F in the order
  EXPECT_EQ(RunPool(p), 0xFF7F);
  p = Pool();
  Put(data_, 0, 0, 0x4000);
  p.pool_width = 0;
  EXPECT_EQ(RunPool(p), 0xFF7F);
  p = Pool();
  p.pool_height = 0;
  EXPECT_EQ(RunPool(p, 17), 0xFF7F);
}

TEST_F(PoolTest, StridesAndOutputsWithOneLogLinePerResult) {
  const test::TempDir dir;
  fs::create_directories(dir.path() / "actData0");
  // A 3 x 4 input with values 16 y + x in lane 1, pooled 2 x 2 with stride 2 and left pad 1.
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 4; ++x)
      Put(data_, 1, 10 + 4 * y + x, static_cast<uint16_t>(16 * y + x));
  }
  axo::RunMaxPoolBf16 p = Pool();
  p.input_addr = 10;
  p.input_height = 3;
  p.input_width = 4;
  p.input_stride = 4;
  p.output_height = 2;
  p.output_width = 3;
  p.x_stride = 2;
  p.y_stride = 2;
  p.left_pad = 1;
  p.output_addr = {100, 200};
  {
    DumpTransaction log(true, dir.path(), "act", 0, kL, {T::Data});
    ExecuteBf16MaxPool(p, log, data_, {}, location_, {}, kL);
  }
  const std::vector<uint16_t> want = {0x10, 0x12, 0x13, 0x20, 0x22, 0x23};
  for (uint32_t o = 0; o < 6; ++o) {
    EXPECT_EQ(Get(data_, 1, 100 + o), want[o]);
    EXPECT_EQ(Get(data_, 1, 200 + o), want[o]);
  }
  EXPECT_EQ(Read(dir.path() / "actData0" / "ch2.hex"),
            "00000000 00000010\n00000001 00000012\n00000002 00000013\n"
            "00000003 00000020\n00000004 00000022\n00000005 00000023\n");
}

// An untraced pool, lane pair by lane pair, against the traced one (position by position across
// the pairs), over every data word: windows, strides, padding, and outputs over the input.
struct PoolCase {
  const char* name;
  uint32_t input, in_h, in_w, stride, out_h, out_w, pool_h, pool_w, y_stride, x_stride, top, left;
  std::vector<uint32_t> outputs;
};

class PoolFormsTest : public PoolTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(PoolFormsTest, LeaveWhatTheTracedPoolLeaves) {
  const PoolCase& c = GetParam();
  std::mt19937 rng(5);
  constexpr uint16_t kSpecials[] = {0x7FC0, 0xFFC1, 0x7F80, 0xFF80, 0x0000,
                                    0x8000, 0x0001, 0xFF7F, 0x7F7F};
  for (uint32_t l = 0; l < kL / 2; ++l) {
    for (uint32_t a = 0; a < 256; ++a) {
      const uint16_t v =
          rng() % 4 == 0 ? kSpecials[rng() % std::size(kSpecials)] : static_cast<uint16_t>(rng());
      Put(data_, l, a, v);
    }
  }
  axo::RunMaxPoolBf16 p;
  p.input_addr = c.input;
  p.input_height = c.in_h;
  p.input_width = c.in_w;
  p.input_stride = c.stride;
  p.output_height = c.out_h;
  p.output_width = c.out_w;
  p.pool_height = c.pool_h;
  p.pool_width = c.pool_w;
  p.y_stride = c.y_stride;
  p.x_stride = c.x_stride;
  p.top_pad = c.top;
  p.left_pad = c.left;
  p.pad_value_bf16 = 0xC000;
  p.output_addr = c.outputs;
  DataMemory traced = data_;
  {
    // Enabled with no targets: the traced form, writing no files.
    DumpTransaction log(true, {}, "act", 0, kL, {});
    ExecuteBf16MaxPool(p, log, traced, {}, location_, {}, kL);
  }
  DumpTransaction off = Off();
  ExecuteBf16MaxPool(p, off, data_, {}, location_, {}, kL);
  EXPECT_TRUE(data_ == traced);
}

const PoolCase kPoolCases[] = {
    {"TwoByTwoStrideTwo", 0, 8, 8, 8, 4, 4, 2, 2, 2, 2, 0, 0, {100}},
    {"ThreeByThreePadded", 3, 5, 6, 7, 5, 6, 3, 3, 1, 1, 1, 1, {120}},
    {"TwoOutputs", 0, 6, 6, 6, 3, 3, 2, 2, 2, 2, 0, 0, {100, 200}},
    // Outputs over the input: later windows read what earlier positions wrote.
    {"OutputOverTheInput", 10, 6, 6, 6, 5, 5, 2, 2, 1, 1, 0, 0, {11}},
    {"OneOutputOverTheInput", 10, 4, 4, 4, 2, 2, 2, 2, 2, 2, 0, 0, {150, 14}},
    {"WindowsInThePadding", 0, 3, 3, 3, 4, 4, 2, 2, 2, 2, 2, 2, {60}},
    {"EmptyWindows", 0, 3, 3, 3, 2, 2, 0, 2, 1, 1, 0, 0, {60}},
};

INSTANTIATE_TEST_SUITE_P(Windows, PoolFormsTest, ::testing::ValuesIn(kPoolCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pool whose accesses leave the memory throws std::out_of_range at the first one, the
// channels before it written; a block that reaches past the memory in rows no window reads
// runs whole. The input lies at 100 .. 103, the first output at 0.
TEST_F(PoolTest, APoolPastTheMemoryStopsAtTheFirstAccessOutside) {
  // Value 0x3F80 + 4 c + i at input i of channel c: each window's maximum is its last input.
  const auto value = [](uint32_t c, uint32_t i) {
    return static_cast<uint16_t>(0x3F80 + 4 * c + i);
  };
  struct Case {
    const char* name;
    uint32_t cut_lane;  // this lane holds only cut_bytes bytes
    size_t cut_bytes;
    uint32_t input_height, input_stride, pool_height;
    std::vector<uint32_t> outputs;
    uint32_t written;  // channels written at address 0 before the throw (32: no throw)
    uint32_t max_input;
  };
  const Case cases[] = {
      {"an input lane cut short", 40, 103, 2, 2, 2, {0}, 20, 3},
      {"the second output past every lane", 0, 256, 2, 2, 2, {0, 300}, 1, 3},
      {"a block past the memory in rows no window reads", 63, 256, 2, 1000, 1, {0}, 32, 1},
  };
  for (const Case& c : cases) {
    DataMemory mem(kL, std::vector<uint8_t>(256, 0));
    for (uint32_t ch = 0; ch < kL / 2; ++ch) {
      for (uint32_t i = 0; i < 4; ++i) Put(mem, ch, 100 + i, value(ch, i));
    }
    mem[c.cut_lane].resize(c.cut_bytes);
    axo::RunMaxPoolBf16 p = Pool();
    p.input_addr = 100;
    p.input_height = c.input_height;
    p.input_stride = c.input_stride;
    p.pool_height = c.pool_height;
    p.output_addr = c.outputs;
    DumpTransaction off = Off();
    if (c.written < kL / 2) {
      EXPECT_THROW(ExecuteBf16MaxPool(p, off, mem, {}, location_, {}, kL), std::out_of_range)
          << c.name;
    } else {
      EXPECT_NO_THROW(ExecuteBf16MaxPool(p, off, mem, {}, location_, {}, kL)) << c.name;
    }
    for (uint32_t ch = 0; ch < kL / 2; ++ch) {
      EXPECT_EQ(Get(mem, ch, 0), ch < c.written ? value(ch, c.max_input) : 0)
          << c.name << " channel " << ch;
    }
  }
}

TEST_F(PoolTest, OutputCheckPassesAndReportsAMismatch) {
  location_.tensor.id = "t";
  location_.tensor.shape = ir::Shape({1, 2, 1, 1}, ir::Layout{'N', 'C', 'H', 'W'});
  const ReferenceShapes shapes = {{"t", location_.tensor.shape}};
  std::vector<uint8_t> reference(kL, 0);
  const ReferenceBuffers buffers = {{"t", reference.data()}};
  Put(data_, 0, 0, 0x3F80);
  Put(data_, 1, 0, 0x4000);
  reference[0] = 0x80;  // lane 0: 1.0
  reference[1] = 0x3F;
  reference[2] = 0x00;  // lane 1: 2.0
  reference[3] = 0x40;  // lanes 2 on lie beyond the tensor's 2 channels
  DumpTransaction off = Off();
  EXPECT_NO_THROW(ExecuteBf16MaxPool(Pool(), off, data_, buffers, location_, shapes, kL));
  reference[3] = 0x41;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ExecuteBf16MaxPool(Pool(), off, data_, buffers, location_, shapes, kL),
               std::runtime_error);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("Output mismatch at 1, reference: 8, got: 2\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find(", pane: 0: (h=0, w= 0, c=1)\nNode: offset: 0, ref_idx: 2\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(Get(data_, 0, 100), 0x3F80);  // written before the mismatch
}

TEST_F(PoolTest, RunMaxTreatsLanesPastTheWidthAsMinusInfinity) {
  axo::RunMaxBf16 m;
  m.output_addr = {100};
  m.input_height = 1;
  m.input_stride = 1;
  m.batch = 1;
  m.input_width = 3;                                           // bf16 lanes 0 and 1
  for (uint32_t l = 0; l < 32; ++l) Put(data_, l, 0, 0x4100);  // beyond the width: not read
  Put(data_, 0, 0, 0xC000);
  Put(data_, 1, 0, 0xBF80);
  DumpTransaction off = Off();
  ExecuteBf16RunMax(m, off, data_, weight_, {}, location_, kL);
  for (uint32_t l = 0; l < 32; ++l) EXPECT_EQ(Get(data_, l, 100), 0xBF80) << l;

  m.input_width = 0;  // no group: +0 everywhere
  Put(data_, 5, 100, 0x1234);
  ExecuteBf16RunMax(m, off, data_, weight_, {}, location_, kL);
  for (uint32_t l = 0; l < 32; ++l) EXPECT_EQ(Get(data_, l, 100), 0x0000) << l;
}

TEST_F(PoolTest, RunMaxGroupsBatchesAndMemorySelectors) {
  // Two batch elements of two groups (input_width 128) at stride 2: group k of element i at
  // 2 x 2 x i + j + 2 k.
  axo::RunMaxBf16 m;
  m.output_addr = {50};
  m.input_height = 2;
  m.input_stride = 2;
  m.batch = 2;
  m.input_width = 128;
  m.src_mem_type = static_cast<axo::MemType>(2);   // any value but 0 reads the weight memory
  m.dest_mem_type = static_cast<axo::MemType>(2);  // any value but 1 writes the data memory
  for (uint32_t a = 0; a < 8; ++a) {
    for (uint32_t l = 0; l < 32; ++l) Put(weight_, l, a, 0x3F80);
  }
  Put(weight_, 7, 0 + 2, 0x4000);  // i 0, j 0, group 1
  Put(weight_, 3, 4 + 1, 0x4040);  // i 1, j 1, group 0
  DumpTransaction off = Off();
  ExecuteBf16RunMax(m, off, data_, weight_, {}, location_, kL);
  EXPECT_EQ(Get(data_, 9, 50), 0x4000);
  EXPECT_EQ(Get(data_, 9, 51), 0x3F80);
  EXPECT_EQ(Get(data_, 9, 52), 0x3F80);
  EXPECT_EQ(Get(data_, 30, 53), 0x4040);

  m.src_mem_type = axo::MemType::DataMem;
  m.dest_mem_type = static_cast<axo::MemType>(1);
  m.batch = 1;
  m.input_height = 1;
  Put(data_, 0, 0, 0x4080);
  ExecuteBf16RunMax(m, off, data_, weight_, {}, location_, kL);
  EXPECT_EQ(Get(weight_, 31, 50), 0x4080);
}

class ConversionTest : public PoolTest {
 protected:
  ConversionTest() : arch_(axo::Arch::FromString("arch: AXOM180R0003").value()), state_(arch_) {
    state_.conversion_scale.assign(kL, bf16::FromRaw(0x3F80));       // 1
    state_.conversion_zero_point.assign(kL, bf16::FromRaw(0x0000));  // 0
    location_.tensor.shape = ir::Shape({1, kL, 1, 1}, ir::Layout{'N', 'C', 'H', 'W'});
  }
  static axo::RunConversion Conv() {
    axo::RunConversion c;
    c.output_addr = {100};
    c.output_stride = 1;
    c.input_height = 1;
    c.input_width = 1;
    c.input_stride = 1;
    c.signed_ = true;
    return c;
  }
  void Run(const axo::RunConversion& c, DumpTransaction& log, const ReferenceBuffers& b = {},
           const ReferenceShapes& s = {}) {
    ExecuteRunConversion(c, log, state_, data_, weight_, kL, location_, b, s);
  }

  axo::Arch arch_;
  ActState state_;
};

TEST_F(ConversionTest, Int8ToBf16FromTheUpperHalf) {
  for (uint32_t n = 0; n < 64; ++n) data_[n][0] = static_cast<uint8_t>(n < 32 ? 1 : n - 64);
  state_.conversion_scale[40] = bf16::FromRaw(0x4000);       // 2
  state_.conversion_zero_point[40] = bf16::FromRaw(0x3F80);  // + 1
  axo::RunConversion c = Conv();
  c.ch_half = true;
  DumpTransaction off = Off();
  Run(c, off);
  EXPECT_EQ(Get(data_, 0, 100), bf16(-32.0F, true).Raw());
  EXPECT_EQ(Get(data_, 8, 100), bf16(-46.0F, true).Raw());  // (-24 + 1) x 2
  EXPECT_EQ(Get(data_, 31, 100), bf16(-1.0F, true).Raw());
  c.signed_ = false;  // zero-extended
  Run(c, off);
  EXPECT_EQ(Get(data_, 31, 100), bf16(255.0F, true).Raw());
}

TEST_F(ConversionTest, Bf16ToInt8WritesTheSelectedHalfAndLogsSigned) {
  const test::TempDir dir;
  fs::create_directories(dir.path() / "actWeight0");
  fs::create_directories(dir.path() / "actData0");
  for (uint32_t l = 0; l < 32; ++l) Put(data_, l, 7, 0xBF80);  // -1
  Put(data_, 2, 7, 0x42F6);                                    // 123
  axo::RunConversion c = Conv();
  c.bf16_to_i8 = true;
  c.ch_half = true;
  c.bcast_dmem = true;  // every (y, x) reads address 7
  c.input_addr = 7;
  c.input_width = 2;
  c.output_addr = {};  // nothing written, every line still logged
  c.dest_mem_type = static_cast<axo::MemType>(1);
  {
    DumpTransaction log(true, dir.path(), "act", 0, kL, {T::Data, T::Weight});
    Run(c, log);
  }
  EXPECT_EQ(Read(dir.path() / "actWeight0" / "ch32.hex"), "00000000 FFFFFFFF\n00000001 FFFFFFFF\n");
  EXPECT_EQ(Read(dir.path() / "actWeight0" / "ch34.hex"), "00000000 0000007B\n00000001 0000007B\n");
  c.output_addr = {20};
  DumpTransaction off = Off();
  Run(c, off);
  EXPECT_EQ(weight_[34][21], 123);
  EXPECT_EQ(weight_[33][20], -1);
  EXPECT_EQ(weight_[2][20], 0);
}

TEST_F(ConversionTest, Int8ToBf16LogsTwoBytesPerLane) {
  const test::TempDir dir;
  fs::create_directories(dir.path() / "actData0");
  fs::create_directories(dir.path() / "actWeight0");
  data_[0][0] = 3;
  {
    DumpTransaction log(true, dir.path(), "act", 0, kL, {T::Data, T::Weight});
    Run(Conv(), log);
  }
  EXPECT_EQ(Get(data_, 0, 100), 0x4040);
  EXPECT_EQ(Read(dir.path() / "actData0" / "ch0.hex"), "00000000 40\n");
  EXPECT_EQ(Read(dir.path() / "actData0" / "ch1.hex"), "00000000 40\n");
}

TEST_F(ConversionTest, ALayoutBeyondNchwFailsBeforeAnyAccess) {
  location_.tensor.shape = ir::Shape({4}, ir::Layout{'x'});
  DumpTransaction off = Off();
  EXPECT_THROW(Run(Conv(), off), std::runtime_error);
  EXPECT_EQ(Get(data_, 0, 100), 0);
}

TEST_F(ConversionTest, OutputCheckOfARankThreeTensor) {
  location_.tensor.id = "t";
  location_.tensor.shape = ir::Shape({1, 2, 4}, ir::Layout{'C', 'H', 'W'});
  location_.width = 2;  // two elements: lanes 0 and 1 compared
  std::vector<uint8_t> reference(256, 0);
  const ReferenceBuffers buffers = {{"t", reference.data()}};
  data_[0][0] = 1;
  data_[1][0] = 2;
  reference[0] = 0x80, reference[1] = 0x3F;  // 1.0 at (0, 0, lane 0), row width min(4, 64)
  reference[2] = 0x00, reference[3] = 0x40;  // 2.0
  DumpTransaction off = Off();
  EXPECT_NO_THROW(Run(Conv(), off, buffers));
  reference[2] = 0x80;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(Run(Conv(), off, buffers), std::runtime_error);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("Output mismatch at 1, reference: 4 (16512), got: 2 (16384)\n"),
            std::string::npos)
      << report;
  // bf16 to int8 against a rank-4 tensor: "ref_idx=" form.
  location_.tensor.shape = ir::Shape({1, 64, 1, 1}, ir::Layout{'N', 'C', 'H', 'W'});
  const ReferenceShapes shapes = {{"t", location_.tensor.shape}};
  axo::RunConversion c = Conv();
  c.bf16_to_i8 = true;
  Put(data_, 1, 0, 0x4040);  // 3
  reference.assign(256, 0);
  reference[1] = 4;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(Run(c, off, buffers, shapes), std::runtime_error);
  const std::string i8 = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(i8.find("Output mismatch at 1, reference: 4, got: 3\n"), std::string::npos) << i8;
  EXPECT_NE(i8.find(": (h=0, w= 0, c=1) pane: 0, ref_idx=1\n"), std::string::npos) << i8;
  // A rank-2 tensor has no row width for bf16 to int8: the extent lookup is out of range.
  location_.tensor.shape = ir::Shape({1, 64}, ir::Layout{'N', 'C'});
  EXPECT_THROW(Run(c, off, buffers, shapes), std::out_of_range);
}

// The three kinds run at their completion on the activation unit.
TEST(PoolDispatch, RunsOnTheActivationUnit) {
  testing::SimProgram<> program;
  axo::RunMaxPoolBf16 pool;
  pool.output_addr = {9};
  pool.output_height = 1;
  pool.output_width = 1;  // an empty window
  // Input and output in different banks: each bank has one port.
  pool.input_addr = static_cast<uint32_t>(testing::MainPreset().data_mem_bank_size);
  program.Add(testing::Ip(axo::Mod::Act, 2), pool);
  AxoSimulator sim(testing::MainPreset(), {}, {});
  program.GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(0));
  for (uint32_t l = 0; l < 32; ++l) EXPECT_EQ(Get(sim.data_mem(), l, 9), 0xFF7F) << l;

  axo::RunMaxBf16 max;
  max.output_addr = {9};
  max.input_height = 1;
  max.batch = 1;
  max.input_addr = pool.input_addr;
  testing::SimProgram<> second;
  second.Add(testing::Ip(axo::Mod::Act, 0), max);  // no channel: +0
  second.GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(0));
  EXPECT_EQ(Get(sim.data_mem(), 31, 9), 0x0000);

  // The conversion unpacks its location's tensor first: the default one has layout "x".
  axo::RunConversion conversion;
  conversion.input_height = 1;
  conversion.input_width = 1;
  conversion.input_addr = pool.input_addr;
  testing::SimProgram<> third;
  third.Add(testing::Ip(axo::Mod::Act, 1), conversion);
  third.GiveTo(sim);
  EXPECT_THROW(sim.DoIt(0), std::runtime_error);
}

}  // namespace
}  // namespace nyra::sim
