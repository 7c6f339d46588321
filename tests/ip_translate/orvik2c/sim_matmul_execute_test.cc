// The matrix multiply model against matrix products computed here on logical matrices, in
// int8 and in bf16 (golden MAC groups, one fp32 addition per input column group).
#include "ip_translate/orvik2c/sim_matmul_execute.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_math.h"
#include "sim_test_util.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

namespace fs = std::filesystem;
using T = DumpTransaction::MemTarget;

constexpr int kC = 64;
constexpr int32_t kOld = 0x3F800000;

DumpTransaction Off() { return DumpTransaction(false, {}, "conv", 0, 0, {}); }

// Two batches of a 3 x 128 input (two input groups) times 128 x 65 weights (two output groups,
// the second with one real column).
axo::MatMul Product(bool bf16) {
  axo::MatMul m;
  m.bfloat = bf16;
  m.input_addr = 2;
  m.input_height = 3;
  m.input_width = 128;
  m.input_stride = 4;
  m.weight_addr = 10;
  m.weight_stride = 130;
  m.out_width = kC + 1;
  m.output_addr = 5;
  m.batch = 2;
  return m;
}

class MatMulTest : public ::testing::Test {
 protected:
  MatMulTest() : arch_(testing::MainPreset()) {
    for (auto& lane : data_) {
      for (auto& v : lane) v = static_cast<uint8_t>(rng_());
    }
    for (auto& lane : weight_) {
      for (auto& v : lane) v = static_cast<int8_t>(rng_());
    }
  }
  // Moderate bf16 values in every pair of lanes of both memories.
  void Bf16Contents() {
    for (int v = 0; v < kC / 2; ++v) {
      for (size_t a = 0; a < 1024; ++a) {
        const auto put = [&](auto& mem, uint16_t bits) {
          mem[2 * v][a] = static_cast<std::remove_reference_t<decltype(mem[0][0])>>(bits & 0xFF);
          mem[2 * v + 1][a] = static_cast<std::remove_reference_t<decltype(mem[0][0])>>(bits >> 8);
        };
        put(data_, Random());
        put(weight_, Random());
      }
    }
  }
  uint16_t Random() {
    return static_cast<uint16_t>((rng_() & 1) << 15 | (120 + rng_() % 14) << 7 | (rng_() & 0x7F));
  }

  uint32_t InOff(const axo::MatMul& m, uint32_t b) const {
    return m.batch_broadcast_input ? 0 : b * 2 * m.input_stride;
  }
  uint32_t WOff(const axo::MatMul& m, uint32_t b) const {
    return m.batch_broadcast_weight ? 0 : b * 2 * m.weight_stride;
  }
  // Word `addr` of memory `mem`, lane by lane.
  template <typename Memory>
  static std::vector<uint8_t> Word(const Memory& mem, uint32_t addr) {
    std::vector<uint8_t> w(kC);
    for (int l = 0; l < kC; ++l) w[l] = static_cast<uint8_t>(mem[l][addr]);
    return w;
  }
  // The bf16 product's total of input group `ig` for output lane `j` of batch `b`, output group
  // `og` and row `r`: golden MAC groups of four pairs, accumulated and normalised as the IP does
  // (only the first lane of the second output group has weights).
  uint32_t GoldenTotal(const axo::MatMul& m, uint32_t b, uint32_t og, uint32_t r, uint32_t ig,
                       uint32_t j) const {
    const std::vector<uint8_t> d = Word(data_, m.input_addr + InOff(m, b) + ig * 4 + r);
    std::vector<uint8_t> w(kC, 0);
    if (og == 0 || j == 0) w = Word(weight_, m.weight_addr + WOff(m, b) + ig * 130 + og * kC + j);
    brain_float::fp32Mac mac;
    for (int q = 0; q < kC / 8; ++q) {
      uint16_t dv[4], wv[4];
      for (int k = 0; k < 4; ++k) {
        dv[k] = static_cast<uint16_t>(d[8 * q + 2 * k + 1] << 8 | d[8 * q + 2 * k]);
        wv[k] = static_cast<uint16_t>(w[8 * q + 2 * k + 1] << 8 | w[8 * q + 2 * k]);
      }
      const brain_float::fp32Mac g = brain_float::MacGroupDot<4, true>(dv, wv);
      if (q == 0) {
        mac = g;
      } else {
        mac.Accumulate(g);
      }
    }
    return ToBinary(mac.Normalize(5, 3));
  }
  uint32_t Out(const axo::MatMul& m, uint32_t b, uint32_t og, uint32_t r) const {
    return m.output_addr + b * 2 * m.input_height + og * m.input_height + r;
  }

  axo::Arch arch_;
  std::mt19937 rng_{9};
  WeightMemory weight_ = WeightMemory(kC, std::vector<int8_t>(1024));
  DataMemory data_ = DataMemory(kC, std::vector<uint8_t>(1024));
  AccMemory acc_ = AccMemory(kC, std::vector<int32_t>(64, kOld));
};

TEST_F(MatMulTest, Int8EqualsTheMatrixProduct) {
  for (const int broadcast : {0, 1, 2}) {
    SCOPED_TRACE(broadcast);
    axo::MatMul m = Product(false);
    m.batch_broadcast_input = broadcast == 1;
    m.batch_broadcast_weight = broadcast == 2;
    m.signed_input = true;  // read as unsigned all the same
    acc_.assign(kC, std::vector<int32_t>(64, kOld));
    DumpTransaction off = Off();
    ExecuteMatMul(m, off, weight_, data_, acc_, arch_);
    int wrong = 0;
    for (uint32_t b = 0; b < 2; ++b) {
      for (uint32_t r = 0; r < 3; ++r) {
        for (uint32_t col = 0; col < 2 * kC; ++col) {
          uint32_t sum = 0;
          if (col <= kC) {
            for (uint32_t k = 0; k < 128; ++k) {
              const uint8_t x = data_[k % kC][m.input_addr + InOff(m, b) + (k / kC) * 4 + r];
              const int8_t w = weight_[k % kC][m.weight_addr + WOff(m, b) + (k / kC) * 130 + col];
              sum += static_cast<uint32_t>(w * int32_t{x});
            }
          }
          wrong += acc_[col % kC][Out(m, b, col / kC, r)] != static_cast<int32_t>(sum);
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(MatMulTest, Int8InputBytesAreUnsignedAndBatch0WritesNothing) {
  axo::MatMul m = Product(false);
  m.batch = 0;
  DumpTransaction off = Off();
  ExecuteMatMul(m, off, weight_, data_, acc_, arch_);
  for (const auto& lane : acc_) {
    for (const int32_t w : lane) ASSERT_EQ(w, kOld);
  }
  m = Product(false);
  m.batch = 1;
  m.input_height = 1;
  m.input_width = kC;
  m.out_width = 1;
  for (auto& lane : data_) lane[2] = 0;
  for (auto& lane : weight_) lane[10] = 0;
  data_[0][2] = 0x80;
  weight_[0][10] = 1;
  m.signed_input = true;
  ExecuteMatMul(m, off, weight_, data_, acc_, arch_);
  EXPECT_EQ(acc_[0][5], 128);
  EXPECT_EQ(acc_[1][5], 0);  // a column beyond out_width: zero weights
}

TEST_F(MatMulTest, Bf16EqualsGoldenGroupsWithOneAdditionPerInputGroup) {
  Bf16Contents();
  const test::TempDir dir;
  fs::create_directories(dir.path() / "conv1");
  axo::MatMul m = Product(true);
  m.accumulate = false;
  {
    DumpTransaction log(true, dir.path(), "conv", 1, kC, {T::Acc});
    ExecuteMatMul(m, log, weight_, data_, acc_, arch_);
  }
  int wrong = 0;
  std::vector<uint32_t> traced_first;  // lane 0 of batch 0, group 0, row 0: the two lines
  for (uint32_t b = 0; b < 2; ++b) {
    for (uint32_t og = 0; og < 2; ++og) {
      for (uint32_t r = 0; r < 3; ++r) {
        for (uint32_t j = 0; j < kC; ++j) {
          uint32_t acc = 0;
          for (uint32_t ig = 0; ig < 2; ++ig) {
            const uint32_t t = GoldenTotal(m, b, og, r, ig, j);
            acc = ig == 0 ? t : Fp32Add(acc, t, true);
            if (b == 0 && og == 0 && r == 0 && j == 0) traced_first.push_back(acc);
          }
          wrong += static_cast<uint32_t>(acc_[j][Out(m, b, og, r)]) != acc;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  std::ifstream file(dir.path() / "conv1" / "ch0.hex");
  // Rows 0 to 2 of the first input group come before the second group's row 0.
  std::string first, second;
  std::getline(file, first);
  for (int i = 0; i < 3; ++i) std::getline(file, second);
  std::ostringstream want1, want2;
  want1 << "00000005 " << std::hex << std::uppercase << std::setw(8) << std::setfill('0')
        << traced_first[0];
  want2 << "00000005 " << std::hex << std::uppercase << std::setw(8) << std::setfill('0')
        << traced_first[1];
  EXPECT_EQ(first, want1.str());
  EXPECT_EQ(second, want2.str()) << "the second line holds the sum";
}

// A bf16 product added to accumulators that already hold `old` (or setting them), against
// golden MAC groups whose totals go through the IP's fp32 adder one word at a time: the words
// the product adds to include NaN, the infinities, both zeros, the largest and the smallest
// normal magnitudes and a pattern with a zero exponent.
struct Bf16AddCase {
  const char* name;
  uint32_t old;
  bool accumulate;
};

const Bf16AddCase kBf16AddCases[] = {
    {"Set", 0x3F800000u, false},          {"OntoOne", 0x3F800000u, true},
    {"OntoNan", 0x7FC00001u, true},       {"OntoPlusInf", 0x7F800000u, true},
    {"OntoMinusInf", 0xFF800000u, true},  {"OntoPlusZero", 0x00000000u, true},
    {"OntoMinusZero", 0x80000000u, true}, {"OntoLargest", 0xFF7FFFFFu, true},
    {"OntoSmallest", 0x00800000u, true},  {"OntoZeroExponent", 0x00000001u, true},
};

class MatMulAddTest : public MatMulTest, public ::testing::WithParamInterface<Bf16AddCase> {};

TEST_P(MatMulAddTest, Bf16AddsEachTotalThroughTheFp32Adder) {
  const Bf16AddCase& t = GetParam();
  Bf16Contents();
  for (auto& lane : acc_) lane.assign(lane.size(), static_cast<int32_t>(t.old));
  axo::MatMul m = Product(true);
  m.accumulate = t.accumulate;
  DumpTransaction off = Off();
  ExecuteMatMul(m, off, weight_, data_, acc_, arch_);
  int wrong = 0;
  for (uint32_t b = 0; b < 2; ++b) {
    for (uint32_t og = 0; og < 2; ++og) {
      for (uint32_t r = 0; r < 3; ++r) {
        for (uint32_t j = 0; j < kC; ++j) {
          uint32_t acc = t.old;
          for (uint32_t ig = 0; ig < 2; ++ig) {
            const uint32_t total = GoldenTotal(m, b, og, r, ig, j);
            acc = ig == 0 && !t.accumulate ? total : Fp32Add(acc, total, true);
          }
          const auto got = static_cast<uint32_t>(acc_[j][Out(m, b, og, r)]);
          if (got != acc && ++wrong <= 5) {
            ADD_FAILURE() << "batch " << b << " group " << og << " row " << r << " lane " << j
                          << ": " << std::hex << got << " != " << acc;
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(OldWords, MatMulAddTest, ::testing::ValuesIn(kBf16AddCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MatMulTest, AccessesOutsideTheMemoriesThrow) {
  axo::MatMul m = Product(false);
  m.output_addr = 60;  // batch 1 runs past the accumulator's 64 words
  DumpTransaction off = Off();
  EXPECT_THROW(ExecuteMatMul(m, off, weight_, data_, acc_, arch_), std::out_of_range);
  EXPECT_NE(acc_[3][60], kOld) << "the first batch's words stay written";
}

TEST_F(MatMulTest, AnInt8ReductionRunSumsItsMembersInputs) {
  axo::MatMul m = Product(false);
  DumpTransaction off = Off();
  ExecuteMatMul(m, off, weight_, data_, acc_, arch_);
  const AccMemory single = acc_;
  acc_.assign(kC, std::vector<int32_t>(64, kOld));
  ExecuteMatMulReductionInterconnect({m}, weight_, data_, acc_, arch_);
  EXPECT_EQ(acc_, single);
  // A second member over other inputs and weights adds its own products.
  axo::MatMul other = m;
  other.input_addr = 40;
  other.weight_addr = 500;
  other.output_addr = 0;  // only the last member's geometry counts
  AccMemory second(kC, std::vector<int32_t>(64, 0));
  axo::MatMul alone = m;
  alone.input_addr = 40;
  alone.weight_addr = 500;
  ExecuteMatMul(alone, off, weight_, data_, second, arch_);
  acc_.assign(kC, std::vector<int32_t>(64, kOld));
  ExecuteMatMulReductionInterconnect({other, m}, weight_, data_, acc_, arch_);
  int wrong = 0;
  for (int j = 0; j < kC; ++j) {
    for (uint32_t a = 5; a < 5 + 12; ++a) {
      wrong += acc_[j][a] != static_cast<int32_t>(static_cast<uint32_t>(single[j][a]) +
                                                  static_cast<uint32_t>(second[j][a]));
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_THROW(ExecuteMatMulReductionInterconnect({}, weight_, data_, acc_, arch_),
               std::invalid_argument);
}

TEST_F(MatMulTest, AReductionRunsCheckedFormGivesTheSameWords) {
  // The last output group has one real column, so the run reads no weight beyond it: weight
  // lanes that end right after it send the run through its checked form, which must not differ.
  for (const bool bf16 : {false, true}) {
    SCOPED_TRACE(bf16);
    if (bf16) Bf16Contents();
    axo::MatMul m = Product(bf16);
    axo::MatMul other = m;
    other.input_addr = 40;
    other.weight_addr = 0;  // reads below the later member's last word
    acc_.assign(kC, std::vector<int32_t>(64, kOld));
    ExecuteMatMulReductionInterconnect({other, m}, weight_, data_, acc_, arch_);
    const AccMemory fast = acc_;
    // Batch 1, input group 1, output group 1, column 0 of the later member.
    WeightMemory trimmed = weight_;
    for (auto& lane : trimmed) lane.resize(m.weight_addr + 2 * 2 * 130 - 130 + kC + 1);
    acc_.assign(kC, std::vector<int32_t>(64, kOld));
    ExecuteMatMulReductionInterconnect({other, m}, trimmed, data_, acc_, arch_);
    EXPECT_EQ(acc_, fast);
    // One word fewer and the last read is outside: the earlier words stay written.
    for (auto& lane : trimmed) lane.pop_back();
    acc_.assign(kC, std::vector<int32_t>(64, kOld));
    EXPECT_THROW(ExecuteMatMulReductionInterconnect({other, m}, trimmed, data_, acc_, arch_),
                 std::out_of_range);
    EXPECT_EQ(acc_[0][5], fast[0][5]);
  }
}

TEST_F(MatMulTest, ABf16ReductionRunJoinsMemberTotalsBeforeNormalising) {
  Bf16Contents();
  axo::MatMul m = Product(true);
  m.batch = 1;
  m.input_width = kC;  // one input group
  m.out_width = 1;
  axo::MatMul first = m;
  first.input_addr = 30;
  ExecuteMatMulReductionInterconnect({first, m}, weight_, data_, acc_, arch_);
  const auto total = [&](uint32_t in, uint32_t w_addr) {
    brain_float::fp32Mac mac;
    for (int g = 0; g < kC / 8; ++g) {
      uint16_t dv[4], wv[4];
      for (int k = 0; k < 4; ++k) {
        const int l = 8 * g + 2 * k;
        dv[k] = static_cast<uint16_t>(data_[l + 1][in] << 8 | data_[l][in]);
        wv[k] = static_cast<uint16_t>(static_cast<uint8_t>(weight_[l + 1][w_addr]) << 8 |
                                      static_cast<uint8_t>(weight_[l][w_addr]));
      }
      const brain_float::fp32Mac p = brain_float::MacGroupDot<4, true>(dv, wv);
      if (g == 0) {
        mac = p;
      } else {
        mac.Accumulate(p);
      }
    }
    return mac;
  };
  for (uint32_t r = 0; r < 3; ++r) {
    brain_float::fp32Mac run;
    run.ReductAdd(total(30 + r, m.weight_addr));
    run.ReductAdd(total(m.input_addr + r, m.weight_addr));
    EXPECT_EQ(static_cast<uint32_t>(acc_[0][5 + r]), ToBinary(run.Normalize(5, 3))) << r;
    EXPECT_EQ(acc_[1][5 + r], 0) << "a column without weights normalises to +0";
  }
}

TEST(MatMulDispatch, ACompletedMatMulWritesItsAccumulators) {
  AxoSimulator sim(testing::MainPreset(), {}, {});
  axo::MatMul m = Product(false);
  m.batch = 1;
  testing::SimProgram<> program;
  program.Add(testing::Ip(axo::Mod::Convolution, 0), m);
  program.GiveTo(sim);
  ASSERT_TRUE(sim.DoIt(0));
  EXPECT_EQ(sim.acc_mem()[7][5], 0);  // zero memories give zero sums
}

}  // namespace
}  // namespace nyra::sim
