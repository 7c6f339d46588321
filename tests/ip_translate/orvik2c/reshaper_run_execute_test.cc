// The reshaper IP's permutator run: code words from the weight lanes, elements over data-lane
// pairs, against the permutator model on the same code.
#include "ip_translate/orvik2c/reshaper_run_execute.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "ip_translate/orvik2c/reshaper_simulator.h"
#include "reshaper/permutator.h"
#include "sim_test_util.h"

namespace nyra::sim {
namespace {

using reshaper::PermutatorInstruction;

constexpr uint32_t kData = 32;  // data lanes of the reshaper configuration
constexpr uint32_t kRows = 64;  // rows of each lane
constexpr uint32_t kIn = 16;    // input rows start at 16 x 16 = input_addr 256
constexpr uint32_t kOut = 40;   // output rows start at output_addr 640
constexpr uint32_t kCode = 3;   // code rows

// A program of two steps gathering from rows 0..3 and writing rows 0..2, with swaps and
// zeroed bytes.
std::vector<PermutatorInstruction> Program() {
  std::vector<PermutatorInstruction> code(2);
  for (uint32_t i = 0; i < 2; ++i) {
    for (uint32_t l = 0; l < 16; ++l) {
      PermutatorInstruction& p = code[i];
      p.in_idx[l] = static_cast<uint16_t>((l + 3 * i) % 4);
      p.in_sel[l] = static_cast<uint8_t>((5 * l + i) % 16);
      p.byte_swap[l] = (l + i) % 3 == 0;
      p.zero_out0[l] = l == 7;
      p.zero_out1[l] = l == 11 && i == 1;
      p.out_idx[l] = static_cast<uint16_t>((l / 8 + i) % 3);
      p.out_en0[l] = l != 4 || i == 0;
      p.out_en1[l] = true;
    }
  }
  return code;
}

class ReshaperRunTest : public ::testing::Test {
 protected:
  // The data memory with words w(p) = 0x1000 + 7p at element p of the input rows.
  ReshaperRunTest() {
    for (uint32_t p = 0; p < 16 * 8; ++p) {
      const auto w = static_cast<uint16_t>(0x1000 + 7 * p);
      in_.push_back(w);
      data_[2 * (p % 16)][kIn + p / 16] = static_cast<uint8_t>(w & 0xFF);
      data_[2 * (p % 16) + 1][kIn + p / 16] = static_cast<uint8_t>(w >> 8);
    }
  }

  static axo::RunReshaper Run() {
    axo::RunReshaper r;
    r.input_addr = kIn << 4;
    r.output_addr = kOut << 4;
    r.code_addr = kCode;
    r.iter_length = 1;  // two instructions
    r.iter_count = 1;   // two iterations
    r.i_step = 16;
    r.o_step = 32;
    return r;
  }

  // Stores the code words into the weight lanes, the packed byte n in lane n.
  void StoreCode(const std::vector<PermutatorInstruction>& code) {
    for (size_t i = 0; i < code.size(); ++i) {
      const std::vector<int8_t> bytes = code[i].Pack();
      for (size_t n = 0; n < weight_.size(); ++n) weight_[n][kCode + i] = bytes[n];
    }
  }

  // The permutator model's output bytes for `code`, laid out as the data memory's rows.
  std::vector<uint8_t> Expected(const std::vector<PermutatorInstruction>& code) const {
    std::vector<uint8_t> out(kData * 8, 0);
    const axo::RunReshaper r = Run();
    reshaper::PermutatorRunImpl(code, out, in_, r.iter_length, r.iter_count, r.i_step, r.o_step);
    return out;
  }

  std::vector<uint8_t> Output() const {
    std::vector<uint8_t> out;
    for (uint32_t p = 0; p < kData * 8; ++p) out.push_back(data_[p % kData][kOut + p / kData]);
    return out;
  }

  DataMemory data_ = DataMemory(kData, std::vector<uint8_t>(kRows, 0));
  WeightMemory weight_ = WeightMemory(2 * kData, std::vector<int8_t>(kRows, 0));
  std::vector<uint16_t> in_;
};

TEST_F(ReshaperRunTest, MovesATileAsThePermutatorModelDoes) {
  StoreCode(Program());
  DumpTransaction off(false, {}, "permutator", 0, 0, {});
  ExecuteRunReshaper(Run(), off, data_, weight_, {}, {});
  const std::vector<uint8_t> want = Expected(Program());
  EXPECT_EQ(Output(), want);
  EXPECT_NE(want, std::vector<uint8_t>(want.size(), 0));
}

TEST_F(ReshaperRunTest, CodeBytesPastTheWeightLanesAreZero) {
  weight_.resize(32);  // bytes 0..31: lanes 0..7 of each step
  StoreCode(Program());
  DumpTransaction off(false, {}, "permutator", 0, 0, {});
  ExecuteRunReshaper(Run(), off, data_, weight_, {}, {});
  std::vector<PermutatorInstruction> truncated;
  for (const PermutatorInstruction& p : Program()) {
    std::vector<int8_t> bytes = p.Pack();
    std::fill(bytes.begin() + 32, bytes.end(), 0);
    truncated.push_back(reshaper::Unpack(bytes));
  }
  EXPECT_EQ(Output(), Expected(truncated));
  EXPECT_NE(Expected(truncated), Expected(Program()));
}

TEST_F(ReshaperRunTest, LaneCountsOutsideTheCodeWordAndElementsThrow) {
  DumpTransaction off(false, {}, "permutator", 0, 0, {});
  WeightMemory wide(65, std::vector<int8_t>(kRows, 0));
  EXPECT_THROW(ExecuteRunReshaper(Run(), off, data_, wide, {}, {}), std::invalid_argument);
  DataMemory narrow(1, std::vector<uint8_t>(kRows, 0));
  EXPECT_THROW(ExecuteRunReshaper(Run(), off, narrow, weight_, {}, {}), std::invalid_argument);
}

TEST(ReshaperSimulator, RejectsChannelCountsThePermutatorCannotServe) {
  for (const int32_t channels : {1, 33}) {
    axo::Arch arch = testing::ReshaperPreset();
    arch.channels = channels;
    EXPECT_THROW(ReshaperSimulator(arch, {}, {}), std::invalid_argument) << channels;
  }
  EXPECT_NO_THROW(ReshaperSimulator(testing::ReshaperPreset(), {}, {}));
}

}  // namespace
}  // namespace nyra::sim
