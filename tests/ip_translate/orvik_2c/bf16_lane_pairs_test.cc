// The byte-lane moves of bf16 values against a move done one value at a time here, on every
// instruction set the processor runs: lengths around each form's step (16 and 32 values), past
// 1024, at odd addresses, with every special pattern, and nothing written past either end.
#include "ip_translate/orvik_2c/bf16_lane_pairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cpu_isa.h"

namespace nyra::sim {
namespace {

struct LanePairCase {
  const char* name;
  size_t count;
  size_t offset;  // of every range from its buffer's start, in elements
};

class Bf16LanePairsTest : public ::testing::TestWithParam<LanePairCase> {
 protected:
  static constexpr size_t kGuard = 40;  // elements on either side of each range
  static constexpr uint8_t kGuardByte = 0xA5;
  static constexpr uint16_t kGuardWord = 0x5AA5;

  static std::vector<cpu::Isa> Isas() {
    std::vector<cpu::Isa> isas;
    for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
      if (isa <= cpu::ProcessorIsa()) isas.push_back(isa);
    }
    return isas;
  }

  // Patterns of every kind: NaNs of both signs and payloads, infinities, sub-normals, signed
  // zeros, the largest normals, and random words.
  static std::vector<uint16_t> Words(size_t n) {
    static constexpr uint16_t kSpecial[] = {0x7FC0, 0xFFC1, 0x7F81, 0x7F80, 0xFF80, 0x0001,
                                            0x807F, 0x8000, 0x0000, 0x7F7F, 0xFF7F, 0x00FF};
    std::mt19937 rng(static_cast<unsigned>(n) * 7 + 3);
    std::vector<uint16_t> words(n);
    for (size_t i = 0; i < n; ++i) {
      words[i] =
          i < sizeof(kSpecial) / sizeof(kSpecial[0]) ? kSpecial[i] : static_cast<uint16_t>(rng());
    }
    std::shuffle(words.begin(), words.end(), rng);
    return words;
  }
};

TEST_P(Bf16LanePairsTest, JoinAndSplitMoveEveryByteAndNoOther) {
  const LanePairCase& p = GetParam();
  const size_t size = p.offset + p.count + 2 * kGuard;
  const std::vector<uint16_t> words = Words(p.count);
  std::vector<uint8_t> lo(size, kGuardByte), hi(size, kGuardByte);
  for (size_t i = 0; i < p.count; ++i) {
    lo[kGuard + p.offset + i] = static_cast<uint8_t>(words[i] & 0xFF);
    hi[kGuard + p.offset + i] = static_cast<uint8_t>(words[i] >> 8);
  }
  for (const cpu::Isa isa : Isas()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    std::vector<uint16_t> joined(size, kGuardWord);
    JoinLanePair(isa, lo.data() + kGuard + p.offset, hi.data() + kGuard + p.offset,
                 joined.data() + kGuard + p.offset, p.count);
    int wrong = 0;
    for (size_t i = 0; i < size; ++i) {
      const bool inside = i >= kGuard + p.offset && i < kGuard + p.offset + p.count;
      const uint16_t want = inside ? words[i - kGuard - p.offset] : kGuardWord;
      if (joined[i] != want && ++wrong < 4) ADD_FAILURE() << "joined " << i << ": " << joined[i];
    }
    std::vector<uint8_t> split_lo(size, kGuardByte), split_hi(size, kGuardByte);
    SplitLanePair(isa, joined.data() + kGuard + p.offset, split_lo.data() + kGuard + p.offset,
                  split_hi.data() + kGuard + p.offset, p.count);
    EXPECT_EQ(split_lo, lo);
    EXPECT_EQ(split_hi, hi);
    EXPECT_EQ(wrong, 0);
  }
}

const LanePairCase kLanePairCases[] = {
    {"Empty", 0, 0},
    {"One", 1, 0},
    {"BelowTheAvx2Step", 15, 1},
    {"Avx2Step", 16, 0},
    {"PastTheAvx2Step", 17, 3},
    {"BelowTheAvx512Step", 31, 0},
    {"Avx512Step", 32, 1},
    {"PastTheAvx512Step", 33, 0},
    {"TwoSteps", 64, 5},
    {"TwoStepsAndOne", 65, 7},
    {"Columns1030", 1030, 0},
    {"Columns1031Odd", 1031, 1},
    {"ATile3136", 3136, 2},
};

INSTANTIATE_TEST_SUITE_P(Lengths, Bf16LanePairsTest, ::testing::ValuesIn(kLanePairCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
