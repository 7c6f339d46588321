// The vector forms of the bf16 kernels against the scalar reference forms, bit for bit, in every
// instruction-set form this processor runs: the fp32 adder and the MAC normalisation lane by
// lane on random and edge patterns, and tables of convolutions and matrix products on operands
// near one, on operands spread over the whole range (infinities, NaN, sub-normals, products
// that overflow or vanish) and on operands whose exponents lie close enough for every alignment
// distance around the MAC's 16-place cut. The element-wise road of the activation unit (fp32 bias
// adder, rounding to bf16, bf16 residual adder, table), the bf16 adder and the rounding conversion
// on arrays against the scalar rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/thread_team.h"
#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_nn.h"

namespace nyra::brain_float {
namespace {

std::vector<cpu::Isa> Forms() {
  std::vector<cpu::Isa> forms{cpu::Isa::kGeneric};
  if (cpu::ProcessorIsa() >= cpu::Isa::kAvx2) forms.push_back(cpu::Isa::kAvx2);
  if (cpu::ProcessorIsa() >= cpu::Isa::kAvx512) forms.push_back(cpu::Isa::kAvx512);
  return forms;
}

std::vector<uint32_t> Bits(const std::vector<float>& values) {
  std::vector<uint32_t> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
  return bits;
}

// ---- Lanes ----

// fp32 patterns that exercise the adder: random fields, near cancellation, every exponent
// distance up to past the alignment cap, and the special values.
std::vector<uint32_t> AdderOperands(std::mt19937& rng, std::vector<uint32_t>& partners) {
  const uint32_t specials[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x7F800000u,
                               0xFF800000u, 0x7FC00000u, 0xFFC00001u, 0x7F7FFFFFu, 0xFF7FFFFFu,
                               0x00800000u, 0x80800000u, 0x3F800000u, 0xBF800000u, 0x33800000u};
  std::uniform_int_distribution<uint32_t> any;
  std::vector<uint32_t> a;
  for (uint32_t x : specials) {
    for (uint32_t y : specials) {
      a.push_back(x);
      partners.push_back(y);
    }
  }
  for (int i = 0; i < 60000; ++i) {
    const uint32_t x = any(rng);
    uint32_t y = any(rng);
    switch (i % 4) {
      case 0:
        break;
      case 1: {  // exponent distance 0..31, either sign
        const uint32_t distance = static_cast<uint32_t>(i / 4) % 32;
        const uint32_t ex = (x >> 23) & 0xFF;
        const uint32_t ey = ex >= distance ? ex - distance : 0;
        y = (y & 0x807FFFFFu) | (ey << 23);
        break;
      }
      case 2:  // near cancellation
        y = (x ^ 0x80000000u) + (any(rng) % 5) - 2;
        break;
      case 3:  // the same magnitude's neighbour with the sign of the stride
        y = x + 1 + (any(rng) % 3);
        break;
    }
    a.push_back(x);
    partners.push_back(y);
  }
  while (a.size() % 16 != 0) {
    a.push_back(0);
    partners.push_back(0);
  }
  return a;
}

// Compares a vector adder on 16 lanes at a time with Fp32Add in every form; `name_of` names the
// operands from index i (a multiple of 16) in the failures.
void ExpectAdderEqualsFp32Add(void (*adder)(cpu::Isa, const uint32_t*, const uint32_t*, uint32_t*),
                              const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                              const std::function<std::string(size_t)>& name_of) {
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    int mismatches = 0;
    for (size_t i = 0; i < a.size(); i += 16) {
      uint32_t out[16];
      adder(isa, &a[i], &b[i], out);
      for (int l = 0; l < 16; ++l) {
        const uint32_t want = Fp32Add(a[i + l], b[i + l], true);
        if (out[l] != want && ++mismatches <= 5) {
          ADD_FAILURE() << name_of(i) << std::hex << a[i + l] << " + " << b[i + l] << ": " << out[l]
                        << ", want " << want;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(Bf16VectorLanes, AdderEqualsFp32AddOnEveryLane) {
  std::mt19937 rng(95);
  std::vector<uint32_t> b;
  const std::vector<uint32_t> a = AdderOperands(rng, b);
  ExpectAdderEqualsFp32Add(fast::AddLanes, a, b, [](size_t) { return std::string(); });
}

// The convolutions' adder, which takes the float unit's sum only when every lane of a vector
// allows it: on the adder's operands, and with each row below in one lane of a vector whose other
// lanes all allow it, so that the row alone decides the vector's form. Rows: sums whose error
// lies at, just above and between a quarter and a half of the last place, odd and even, either
// sign, also at a binade's edges and with the smallest operand field; operand and sum
// exponent fields at and around the edges of the float unit's range, sums carried past them by
// cancellation or a carry, and the special values.
TEST(Bf16VectorLanes, ConvolutionAdderEqualsFp32AddOnEveryLane) {
  struct Row {
    const char* name;
    uint32_t a, b;
  };
  const auto f = [](float v) { return ToBinary(v); };
  const float u = 0x1p-23f;  // last place of [1, 2)
  const std::vector<Row> rows = {
      {"odd_quarter", f(1 + u), f(u / 4)},
      {"odd_next_above_quarter", f(1 + u), f(u / 4 * (1 + u))},
      {"odd_three_eighths", f(1 + u), f(3 * u / 8)},
      {"odd_below_half", f(1 + u), f(u / 2 - u / 1024)},
      {"odd_quarter_down", f(1 + 3 * u), f(-u / 4)},
      {"odd_next_above_quarter_down", f(1 + 3 * u), f(-u / 4 * (1 + u))},
      {"odd_three_eighths_down", f(1 + 3 * u), f(-3 * u / 8)},
      {"odd_negative_up", f(-1 - 3 * u), f(-3 * u / 8)},
      {"odd_negative_down", f(-1 - 3 * u), f(3 * u / 8)},
      {"odd_negative_quarter", f(-1 - 3 * u), f(-u / 4)},
      {"odd_negative_next_above_quarter", f(-1 - 3 * u), f(u / 4 * (1 + u))},
      {"even_three_eighths", f(1 + 2 * u), f(3 * u / 8)},
      {"odd_to_next_binade", f(2 - u), f(3 * u / 8)},
      {"odd_quarter_below_next_binade", f(2 - u), f(u / 4)},
      {"odd_lowest_of_binade_down", f(1 + u), f(-3 * u / 8)},
      {"odd_quarter_from_field_27", 0x1A000001u, 0x0D800000u},
      {"odd_next_above_quarter_from_field_27", 0x1A000001u, 0x0D800001u},
      {"operand_fields_24_and_25", 0x0C000001u, 0x0C900003u},
      {"operand_fields_25_and_26", 0x0C900001u, 0x0D400003u},
      {"operand_fields_26_and_27", 0x0D000001u, 0x0DC00005u},
      {"operand_fields_27_and_28", 0x0D800001u, 0x0E400005u},
      {"operand_field_27_sum_26", 0x0D800001u, 0x8D7FFFFFu},
      {"operand_fields_28_sum_far_below", 0x0E000003u, 0x8E000001u},
      {"operand_fields_200_sum_zero", 0x64123457u, 0xE4123457u},
      {"operand_field_253_sum_253", 0x7E800001u, 0x7C000001u},
      {"operand_fields_253_sum_254", 0x7EFFFFFFu, 0x7EFFFFFDu},
      {"operand_fields_253_and_252_sum_254", 0x7EFFFFFFu, 0x7E7FFFFFu},
      {"operand_field_254", 0x7F000001u, 0x3F800000u},
      {"operand_field_254_sum_255", 0x7F7FFFFFu, 0x7F7FFFFFu},
      {"operand_field_255", 0x7F800000u, 0x3F800000u},
      {"operand_field_0", 0x00000003u, 0x3F800001u},
      {"zero_operand", 0x80000000u, 0x3FC00000u},
      {"nan_operand", 0x7FC00000u, 0x3F800000u},
  };
  std::mt19937 rng(96);
  std::vector<uint32_t> b;
  const std::vector<uint32_t> random = AdderOperands(rng, b);
  std::vector<uint32_t> a = random;
  for (const Row& row : rows) {
    for (int l = 0; l < 16; ++l) {
      const bool lane = l == 5 || l == 12;  // one lane in each vector of eight
      a.push_back(lane ? row.a : ToBinary(1.5f + l));
      b.push_back(lane ? row.b : ToBinary(-0.375f * l));
    }
  }
  ExpectAdderEqualsFp32Add(fast::AddLanesFast, a, b, [&](size_t i) {
    return std::string(i >= random.size() ? rows[(i - random.size()) / 16].name : "random") + ": ";
  });
}

// The element road's adder from the float unit's sum: wherever it claims to be exact it gives
// Fp32Add's pattern, and it claims so for every pair of normal operands whose sum stays clear of
// the limits. Rows: sums whose error lies at and around a quarter and a half of the last place,
// odd and even, either sign; sums that cross a binade either way; exponent distances around the
// adder's 26-place cap; operand and sum exponents at the edges of the range; zeros, sub-normals,
// infinities and NaN against normal operands.
TEST(Bf16VectorLanes, AdderFromTheFloatUnitEqualsFp32AddWhereItClaims) {
  struct Row {
    const char* name;
    uint32_t a, b;
    bool exact;  // whether the lane must be claimed (the others are checked where they are)
  };
  const auto f = [](float v) { return ToBinary(v); };
  const float u = 0x1p-23f;  // last place of [1, 2)
  const std::vector<Row> rows = {
      {"odd_quarter", f(1 + u), f(u / 4), true},
      {"odd_above_quarter", f(1 + u), f(u / 4 + u / 1024), true},
      {"odd_three_eighths", f(1 + u), f(3 * u / 8), true},
      {"odd_below_half", f(1 + u), f(u / 2 - u / 1024), true},
      {"odd_half", f(1 + u), f(u / 2), true},
      {"odd_above_half", f(1 + u), f(u / 2 + u / 1024), true},
      {"odd_below_quarter_down", f(1 + 3 * u), f(-u / 4 + u / 1024), true},
      {"odd_three_eighths_down", f(1 + 3 * u), f(-3 * u / 8), true},
      {"odd_negative_up", f(-1 - 3 * u), f(-3 * u / 8), true},
      {"odd_negative_down", f(-1 - 3 * u), f(3 * u / 8), true},
      {"even_three_eighths", f(1 + 2 * u), f(3 * u / 8), true},
      {"even_half", f(1 + 2 * u), f(u / 2), true},
      {"odd_to_next_binade", f(2 - u), f(3 * u / 8), true},
      {"power_of_two_down", f(2), f(-3 * u / 8), true},
      {"power_of_two_down_eighth", f(2), f(-u / 8), true},
      {"power_of_two_down_sixteenth", f(2), f(-u / 16 - u / 4096), true},
      {"cancellation", f(1 + 5 * u), f(-1 - 2 * u), true},
      {"distance_25", f(1 + u), f(0x1p-25f * 1.5f), true},
      {"distance_26", f(1 + u), f(-0x1p-26f * 1.75f), true},
      {"distance_27", f(1 + u), f(0x1p-27f * 1.99f), true},
      {"distance_40_power_of_two", f(1), f(-0x1p-40f), true},
      {"operand_exponent_25", 0x0C900001u, 0x0D400003u, true},
      {"operand_exponent_24", 0x0C000001u, 0x0D400003u, false},
      {"sum_exponent_26", 0x0D000001u, 0x8CFFFFFFu, false},
      {"sum_exponent_253", 0x7E7FFFFFu, 0x7E000001u, true},
      {"sum_exponent_254", 0x7EFFFFFFu, 0x7E7FFFFFu, false},
      {"zero_plus_normal", 0x00000000u, f(-1.25f), true},
      {"minus_zero_plus_normal", 0x80000000u, f(3.5f), true},
      {"normal_plus_zero", f(-7.0f), 0x80000000u, true},
      {"sub_normal_plus_normal", 0x00000007u, f(1 + u), true},
      {"zeros", 0x80000000u, 0x80000000u, true},
      {"zero_plus_largest", 0x00000000u, 0xFF7FFFFFu, true},
      {"zero_plus_infinity", 0x00000000u, 0x7F800000u, false},
      {"infinity_plus_normal", 0xFF800000u, f(1.0f), false},
      {"nan_plus_zero", 0x7FC00000u, 0x00000000u, false},
      {"normal_plus_nan", f(1.0f), 0xFFC00001u, false},
  };
  std::vector<uint32_t> a, b;
  std::vector<bool> claimed;  // lanes that must be claimed
  std::vector<std::string> names;
  for (const Row& row : rows) {
    for (const bool swapped : {false, true}) {
      a.push_back(swapped ? row.b : row.a);
      b.push_back(swapped ? row.a : row.b);
      claimed.push_back(row.exact);
      names.push_back(row.name);
    }
  }
  // Normal operands of every exponent distance up to 31 and either sign, and near cancellation:
  // claimed wherever the sum stays inside 28 .. 252.
  std::mt19937 rng(97);
  std::uniform_int_distribution<uint32_t> any;
  for (int i = 0; i < 80000; ++i) {
    const uint32_t ex = 25 + any(rng) % 230;
    const uint32_t x = (any(rng) & 0x807FFFFFu) | (ex << 23);
    uint32_t y;
    if (i % 3 == 2) {
      y = (x ^ 0x80000000u) + any(rng) % 64 - 32;
    } else {
      const uint32_t ey = std::max(25u, ex - std::min(ex, static_cast<uint32_t>(i % 32)));
      y = (any(rng) & 0x807FFFFFu) | (ey << 23);
    }
    const uint32_t es = (Fp32Add(x, y, true) >> 23) & 0xFF;
    a.push_back(x);
    b.push_back(y);
    claimed.push_back(es >= 28 && es <= 252);
    names.push_back("random");
  }
  while (a.size() % 16 != 0) {
    a.push_back(0);
    b.push_back(0);
    claimed.push_back(true);
    names.push_back("zeros");
  }
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    int mismatches = 0;
    for (size_t i = 0; i < a.size(); i += 16) {
      uint32_t out[16];
      int32_t exact[16];
      fast::AddLanesFromFloat(isa, &a[i], &b[i], out, exact);
      for (size_t l = i; l < i + 16; ++l) {
        const uint32_t want = Fp32Add(a[l], b[l], true);
        if (exact[l - i] == 0 && claimed[l] && ++mismatches <= 8) {
          ADD_FAILURE() << names[l] << " " << std::hex << a[l] << " + " << b[l] << " not claimed";
        }
        if (exact[l - i] != 0 && out[l - i] != want && ++mismatches <= 8) {
          ADD_FAILURE() << names[l] << " " << std::hex << a[l] << " + " << b[l] << ": "
                        << out[l - i] << ", want " << want;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The bf16 adder from the float unit's sum: wherever it claims to be exact it gives BF16Add's
// pattern, and it claims so for every pair of normal operands whose sum stays clear of the limits.
// Every pattern meets partners at distances up to 21 either side (past the adder's 10-place
// alignment), of either sign (near cancellation among them), and zeros, sub-normals and the
// specials.
TEST(Bf16VectorLanes, Bf16AdderFromTheFloatUnitEqualsBf16AddWhereItClaims) {
  std::mt19937 rng(98);
  std::uniform_int_distribution<uint32_t> any;
  std::vector<uint16_t> a, b;
  std::vector<bool> claimed;
  const auto add = [&](uint32_t x, uint32_t y) {
    a.push_back(static_cast<uint16_t>(x));
    b.push_back(static_cast<uint16_t>(y));
    const int ex = (x >> 7) & 0xFF, ey = (y >> 7) & 0xFF;
    const int er = (BF16Add(static_cast<uint16_t>(x), static_cast<uint16_t>(y), true) >> 7) & 0xFF;
    const bool normal = ex >= 1 && ex <= 254 && ey >= 1 && ey <= 254;
    const bool zero = (ex == 0 && ey <= 254) || (ey == 0 && ex <= 254);
    claimed.push_back(zero || (normal && er >= 3 && er <= 253));
  };
  const uint32_t specials[] = {0x0000, 0x8000, 0x0001, 0x807F, 0x7F80, 0xFF80, 0x7FC0, 0xFFC1,
                               0x7F7F, 0xFF7F, 0x0080, 0x0100, 0x8180, 0x3F80, 0xBF81};
  for (const uint32_t x : specials) {
    for (const uint32_t y : specials) add(x, y);
  }
  for (uint32_t x = 0; x <= 0xFFFF; ++x) {
    const int ex = (x >> 7) & 0xFF;
    for (int distance = -20; distance <= 20; distance += 3) {
      const int ey = std::clamp(ex + distance + static_cast<int>(any(rng) % 3) - 1, 0, 255);
      add(x, (any(rng) & 0x807Fu) | (static_cast<uint32_t>(ey) << 7));
    }
    add(x, (x ^ 0x8000u) + any(rng) % 7 - 3);
  }
  while (a.size() % 16 != 0) add(0, 0);
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    int mismatches = 0;
    for (size_t i = 0; i < a.size(); i += 16) {
      uint16_t out[16];
      int32_t exact[16];
      fast::AddBf16LanesFromFloat(isa, &a[i], &b[i], out, exact);
      for (size_t l = i; l < i + 16; ++l) {
        const uint16_t want = BF16Add(a[l], b[l], true);
        if (exact[l - i] == 0 && claimed[l] && ++mismatches <= 8) {
          ADD_FAILURE() << std::hex << a[l] << " + " << b[l] << " not claimed";
        }
        if (exact[l - i] != 0 && out[l - i] != want && ++mismatches <= 8) {
          ADD_FAILURE() << std::hex << a[l] << " + " << b[l] << ": " << out[l - i] << ", want "
                        << want;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// ---- Element-wise ----

// bf16 pairs for the adder: every pattern against a random partner, every special against every
// special, every exponent distance up to past the alignment cap, and near cancellation. The
// count is not a multiple of the lanes, so the last values take the partial vector.
void Bf16AdderOperands(std::vector<uint16_t>& a, std::vector<uint16_t>& b) {
  std::mt19937 rng(16);
  std::uniform_int_distribution<uint32_t> any(0, 0xFFFF);
  const uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x807F, 0x7F80, 0xFF80, 0x7FC0, 0xFFC1,
                               0x7F7F, 0xFF7F, 0x0080, 0x8080, 0x3F80, 0xBF80, 0x3F81, 0xBFFF};
  for (uint16_t x : specials) {
    for (uint16_t y : specials) {
      a.push_back(x);
      b.push_back(y);
    }
  }
  for (uint32_t x = 0; x <= 0xFFFF; ++x) {
    const uint16_t y = static_cast<uint16_t>(any(rng));
    a.push_back(static_cast<uint16_t>(x));
    switch (x % 3) {
      case 0:
        b.push_back(y);
        break;
      case 1: {  // exponent distance 0..15
        const uint32_t ex = (x >> 7) & 0xFF;
        const uint32_t distance = (x / 3) % 16;
        const uint32_t ey = ex >= distance ? ex - distance : 0;
        b.push_back(static_cast<uint16_t>((y & 0x807F) | (ey << 7)));
        break;
      }
      default:  // near cancellation
        b.push_back(static_cast<uint16_t>((x ^ 0x8000) + any(rng) % 3 - 1));
        break;
    }
  }
  a.push_back(0x4000);
  b.push_back(0xC000);
}

TEST(Bf16VectorElements, AdderEqualsBF16AddOnEveryPair) {
  std::vector<uint16_t> a, b;
  Bf16AdderOperands(a, b);
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    std::vector<bf16> out(a.size());
    fast::AddBf16(isa, out.data(), reinterpret_cast<const bf16*>(a.data()),
                  reinterpret_cast<const bf16*>(b.data()), static_cast<long>(a.size()));
    int mismatches = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const uint16_t want = BF16Add(a[i], b[i], true);
      if (out[i].Raw() != want && ++mismatches <= 5) {
        ADD_FAILURE() << std::hex << a[i] << " + " << b[i] << ": " << out[i].Raw() << ", want "
                      << want;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The rounding conversion on random fp32 patterns (every field, so sub-normals, infinities and
// NaNs among them), the patterns around each rounding boundary and the specials.
TEST(Bf16VectorElements, ConversionEqualsFp32ToBf16) {
  std::mt19937 rng(19);
  std::uniform_int_distribution<uint32_t> any;
  std::vector<uint32_t> bits{0x00000000u, 0x80000000u, 0x00000001u, 0x007F8000u, 0x007FFFFFu,
                             0x807F8000u, 0x7F7F8000u, 0x7F7FFFFFu, 0xFF7F8001u, 0x7F800000u,
                             0xFF800000u, 0x7F800001u, 0x7FC00000u, 0xFFFFFFFFu};
  for (int i = 0; i < 50000; ++i) {
    const uint32_t x = any(rng);
    // Every fourth one at a boundary: the guard bit set and the rest below it 0, 1 or all ones.
    const uint32_t below[] = {0x0000u, 0x0001u, 0x7FFFu};
    bits.push_back(i % 4 != 0 ? x : (x & 0xFFFF0000u) | 0x8000u | below[i % 3]);
  }
  bits.push_back(0x3F808000u);  // not a multiple of the lanes
  std::vector<float> in(bits.size());
  std::memcpy(in.data(), bits.data(), bits.size() * sizeof(float));
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    std::vector<bf16> out(in.size());
    fast::ToBf16(isa, out.data(), in.data(), static_cast<long>(in.size()));
    int mismatches = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const uint16_t want = Fp32ToBf16(in[i], true);
      if (out[i].Raw() != want && ++mismatches <= 5) {
        ADD_FAILURE() << std::hex << bits[i] << ": " << out[i].Raw() << ", want " << want;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The road against the scalar rules: fp32 inputs with random fields (so every rounding case of
// the conversion), the specials, several biases, without and with a residual before or after a
// table, which is random so that a wrong index shows.
TEST(Bf16VectorElements, BiasActivateEqualsTheScalarRoad) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<uint32_t> any;
  std::vector<uint32_t> inputs{0x00000000u, 0x80000000u, 0x00000001u, 0x7F800000u, 0xFF800000u,
                               0x7FC00000u, 0x7F7FFFFFu, 0x7F7F8000u, 0x3F808000u, 0x3F818000u,
                               0x3F807FFFu, 0x007F8000u, 0x00FF8000u, 0xBF7FFFFFu};
  for (int i = 0; i < 20000; ++i) {
    const uint32_t x = any(rng);
    // Half of them near one, where a bias of one keeps most of the bits.
    inputs.push_back(i % 2 == 0 ? x : (x & 0x807FFFFFu) | ((126u + x % 4) << 23));
  }
  inputs.push_back(0x3F800001u);  // not a multiple of the lanes
  std::vector<uint16_t> residual(inputs.size());
  for (auto& r : residual) r = static_cast<uint16_t>(any(rng));
  std::vector<uint16_t> table(1 << 16);
  for (auto& t : table) t = static_cast<uint16_t>(any(rng));
  const float biases[] = {
      0.0f, 1.0f, -1.5f, 3.0e-39f, -0x1p100f, ToFloat(0x7F800000u), ToFloat(0x7FC00000u)};
  const struct {
    const char* name;
    bool residual, residual_first, table;
  } roads[] = {{"bias", false, false, false},
               {"bias_table", false, false, true},
               {"residual_then_table", true, true, true},
               {"table_then_residual", true, false, true},
               {"residual_only", true, false, false}};
  std::vector<float> in(inputs.size());
  std::memcpy(in.data(), inputs.data(), inputs.size() * sizeof(float));
  for (const auto& road : roads) {
    for (const float bias : biases) {
      std::vector<uint16_t> want(inputs.size());
      for (size_t i = 0; i < inputs.size(); ++i) {
        uint16_t v = Fp32ToBf16(ToFloat(Fp32Add(inputs[i], ToBinary(bias), true)), true);
        if (road.residual && road.residual_first) v = BF16Add(v, residual[i], true);
        if (road.table) v = table[v];
        if (road.residual && !road.residual_first) v = BF16Add(v, residual[i], true);
        want[i] = v;
      }
      for (const cpu::Isa isa : Forms()) {
        SCOPED_TRACE(std::string(road.name) + " bias " + std::to_string(bias) + " " +
                     cpu::IsaName(isa));
        std::vector<bf16> out(inputs.size());
        fast::BiasActivate(isa, out.data(), in.data(), bias,
                           road.residual ? reinterpret_cast<const bf16*>(residual.data()) : nullptr,
                           road.residual_first,
                           road.table ? reinterpret_cast<const bf16*>(table.data()) : nullptr,
                           static_cast<long>(in.size()));
        int mismatches = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
          if (out[i].Raw() != want[i] && ++mismatches <= 5) {
            ADD_FAILURE() << std::hex << inputs[i] << ": " << out[i].Raw() << ", want " << want[i];
          }
        }
        EXPECT_EQ(mismatches, 0);
      }
    }
  }
}

TEST(Bf16VectorLanes, NormalisationEqualsNormalizeToFp32OnEveryLane) {
  std::mt19937 rng(18);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> exponent(-400, 520);
  std::vector<int32_t> m{0,       1,          -1,      INT32_MIN,     INT32_MAX, kMacNanMarker,
                         1 << 23, -(1 << 23), 1 << 24, (1 << 24) + 1, 0xFFFFFF,  -0xFFFFFF};
  std::vector<int32_t> e{0, 200, -3, 141, 246, 380, -200, 5, 117, 118, 380, 382};
  for (int i = 0; i < 40000; ++i) {
    const int shift = i % 32;
    m.push_back(any(rng) >> shift);
    e.push_back(exponent(rng));
  }
  while (m.size() % 16 != 0) {
    m.push_back(0);
    e.push_back(0);
  }
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    int mismatches = 0;
    for (size_t i = 0; i < m.size(); i += 16) {
      uint32_t out[16];
      fast::NormalizeLanes(isa, &m[i], &e[i], out);
      for (int l = 0; l < 16; ++l) {
        const uint32_t want = ToBinary(NormalizeToFp32(m[i + l], e[i + l], 5, 3));
        if (out[l] != want && ++mismatches <= 5) {
          ADD_FAILURE() << m[i + l] << " * 2^" << e[i + l] << ": " << std::hex << out[l]
                        << ", want " << want;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// ---- Operands ----

enum class Spread {
  kNearOne,  // values in [-2, 2]
  kWhole,    // any pattern: every exponent, infinities, NaN, sub-normals, zeros
  // Either sign, any mantissa, exponent fields 127 +- 9: within a group and between a chain's
  // groups the exponent sums lie 0 to 36 apart, so alignments by 15, 16 and 17 places, of
  // negative values too, come in every block.
  kCloseExponents,
  // The whole range with every NaN replaced by an infinity: the forms' road for operands without
  // NaNs meets every exponent, with sums that overflow and underflow the fp32 adder.
  kWholeWithoutNan,
  // Either sign, any mantissa, exponent fields 52 to 70: products from 2^-150 to 2^-112, whose
  // chains' floats lie on both sides of the smallest normal one.
  kSmallExponents,
};

const char* SpreadName(Spread spread) {
  switch (spread) {
    case Spread::kNearOne:
      return " near one";
    case Spread::kWhole:
      return " whole range";
    case Spread::kCloseExponents:
      return " close exponents";
    case Spread::kWholeWithoutNan:
      return " whole range without NaN";
    case Spread::kSmallExponents:
      return " small exponents";
  }
  return "";
}

constexpr Spread kSpreads[] = {Spread::kNearOne, Spread::kWhole, Spread::kCloseExponents,
                               Spread::kWholeWithoutNan, Spread::kSmallExponents};

std::vector<bf16> Operand(size_t count, Spread spread, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> near(-2.0f, 2.0f);
  std::uniform_int_distribution<int> raw(0, 0xFFFF);
  std::vector<bf16> v(count);
  for (size_t i = 0; i < count; ++i) {
    if (spread == Spread::kNearOne) {
      v[i] = bf16(near(rng), true);
      continue;
    }
    if (spread == Spread::kCloseExponents || spread == Spread::kSmallExponents) {
      const int field =
          spread == Spread::kCloseExponents ? 118 + raw(rng) % 19 : 52 + raw(rng) % 19;
      v[i] = bf16::FromRaw(static_cast<uint16_t>((raw(rng) & 0x807F) | (field << 7)));
      continue;
    }
    switch (raw(rng) % 8) {
      case 0:
        v[i] = bf16::FromRaw(static_cast<uint16_t>(raw(rng)));
        break;
      case 1: {
        const uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x807F, 0x7F80,
                                     0xFF80, 0x7F7F, 0xFF7F, 0x0080, 0xFFC0};
        v[i] = bf16::FromRaw(specials[static_cast<size_t>(raw(rng)) % 10]);
        break;
      }
      default:
        v[i] = bf16(near(rng), true);
    }
    const uint16_t pattern = v[i].Raw();
    if (spread == Spread::kWholeWithoutNan && (pattern & 0x7FFF) > 0x7F80) {
      v[i] = bf16::FromRaw(static_cast<uint16_t>((pattern & 0x8000) | 0x7F80));
    }
  }
  return v;
}

void ExpectSameBits(const std::vector<float>& got, const std::vector<float>& want) {
  const std::vector<uint32_t> g = Bits(got);
  const std::vector<uint32_t> w = Bits(want);
  ASSERT_EQ(g.size(), w.size());
  int mismatches = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    if (g[i] != w[i] && ++mismatches <= 5) {
      ADD_FAILURE() << "element " << i << ": " << std::hex << g[i] << ", want " << w[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// ---- Convolutions ----

// An undilated single-group convolution in every form against the reference kernel, bit for bit.
void ExpectConvEqualsTheReference(const std::vector<bf16>& in, const std::vector<bf16>& w,
                                  const ir::Shape& in_shape, const ir::Shape& w_shape,
                                  const ir::Shape& out_shape, const ir::Padding& pad,
                                  const ir::Strides& strides, const ChannelBlocks& blocks) {
  std::vector<float> want(static_cast<size_t>(out_shape.size), 0.0f);
  reference::Conv2d(want.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                    ir::Dilations{1, 1}, pad, strides, 1, blocks);
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    std::vector<float> got(want.size(), 0.0f);
    ASSERT_TRUE(fast::Conv2d(isa, got.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                             ir::Dilations{1, 1}, pad, strides, 1, blocks));
    ExpectSameBits(got, want);
  }
}

struct ConvCase {
  std::string name;
  int c, h, w, o, kh, kw;
  ir::Strides strides{1, 1};
  ir::Padding pad{1, 1, 1, 1};
  ir::Dilations dilations{1, 1};
  ChannelBlocks blocks = std::nullopt;
  ChannelBlocks splits = std::nullopt;  // reduction interconnect when set
};

int Out(int in, int pad, int k, int dilation, int stride) {
  return (in + pad - ((k - 1) * dilation + 1)) / stride + 1;
}

const ConvCase kConvCases[] = {
    {"c64_o64_3x3", 64, 9, 10, 64, 3, 3},
    // Rows of 14 and 7 columns, taken seven at a time, with padded columns at both ends.
    {"c64_o24_3x3_rows_of_14", 64, 5, 14, 24, 3, 3},
    {"c96_o16_3x3_stride2_rows_of_7", 96, 6, 13, 16, 3, 3, {2, 2}},
    {"c33_o20_1x1_two_blocks", 33, 6, 7, 20, 1, 1, {1, 1}, {0, 0, 0, 0}},
    {"c5_o17_stride2", 5, 13, 11, 17, 3, 3, {2, 2}, {1, 0, 1, 2}},
    {"c70_o40_dilated", 70, 11, 12, 40, 3, 3, {1, 1}, {2, 2, 2, 2}, {2, 2}},
    {"block_list",
     40,
     6,
     6,
     8,
     3,
     3,
     {1, 1},
     {1, 1, 1, 1},
     {1, 1},
     std::vector<uint64_t>{3, 5, 32}},
    {"interconnect_plain",
     96,
     5,
     6,
     24,
     3,
     3,
     {1, 1},
     {1, 1, 1, 1},
     {1, 1},
     std::nullopt,
     std::vector<uint64_t>{}},
    {"interconnect_chains",
     130,
     5,
     5,
     18,
     3,
     3,
     {1, 1},
     {1, 1, 1, 1},
     {1, 1},
     std::nullopt,
     std::vector<uint64_t>{1, 4}},
    {"interconnect_chain_first",
     96,
     4,
     7,
     9,
     2,
     3,
     {1, 2},
     {0, 1, 2, 0},
     {1, 1},
     std::nullopt,
     std::vector<uint64_t>{2, 1}},
};

class Bf16VectorConv : public testing::TestWithParam<ConvCase> {};

TEST_P(Bf16VectorConv, EqualsTheReferenceInEveryForm) {
  const ConvCase& s = GetParam();
  const int oh = Out(s.h, s.pad.t + s.pad.b, s.kh, s.dilations.h, s.strides.h);
  const int ow = Out(s.w, s.pad.l + s.pad.r, s.kw, s.dilations.w, s.strides.w);
  const ir::Shape in_shape({1, s.c, s.h, s.w}, ir::layout::NCHW);
  const ir::Shape w_shape({s.o, s.c, s.kh, s.kw}, ir::layout::OIHW);
  const ir::Shape out_shape({1, s.o, oh, ow}, ir::layout::NCHW);
  for (const Spread spread : kSpreads) {
    const auto in = Operand(static_cast<size_t>(in_shape.size), spread, 1);
    const auto w = Operand(static_cast<size_t>(w_shape.size), spread, 2);
    std::vector<float> want(static_cast<size_t>(out_shape.size), 0.0f);
    if (s.splits.has_value()) {
      reference::Conv2dReductionInterconnect(want.data(), in.data(), w.data(), in_shape, w_shape,
                                             out_shape, s.dilations, s.pad, s.strides, 1, s.splits,
                                             s.blocks);
    } else {
      reference::Conv2d(want.data(), in.data(), w.data(), in_shape, w_shape, out_shape, s.dilations,
                        s.pad, s.strides, 1, s.blocks);
    }
    for (const cpu::Isa isa : Forms()) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + SpreadName(spread));
      std::vector<float> got(want.size(), 0.0f);
      const bool ran = s.splits.has_value()
                           ? fast::Conv2dReductionInterconnect(
                                 isa, got.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                                 s.dilations, s.pad, s.strides, 1, s.splits, s.blocks)
                           : fast::Conv2d(isa, got.data(), in.data(), w.data(), in_shape, w_shape,
                                          out_shape, s.dilations, s.pad, s.strides, 1, s.blocks);
      ASSERT_TRUE(ran);
      ExpectSameBits(got, want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Bf16VectorConv, testing::ValuesIn(kConvCases),
                         [](const testing::TestParamInfo<ConvCase>& info) {
                           return info.param.name;
                         });

// A block of 544 channels of equal largest operands: every group adds 4 * 255 * 255 at the same
// exponent, so the chain's mantissa passes 2^24 and the MAC array's conversion drops its top bits;
// the vector forms must give that, not the float of the whole mantissa.
TEST(Bf16VectorConv, WideBlockWhoseChainPassesTwentyFourBits) {
  const int channels = 544;
  const ir::Shape in_shape({1, channels, 2, 3}, ir::layout::NCHW);
  const ir::Shape w_shape({8, channels, 1, 1}, ir::layout::OIHW);
  const ir::Shape out_shape({1, 8, 2, 3}, ir::layout::NCHW);
  const std::vector<bf16> in(static_cast<size_t>(in_shape.size), bf16::FromRaw(0x3FFF));
  std::vector<bf16> w(static_cast<size_t>(w_shape.size), bf16::FromRaw(0x3FFF));
  // One output channel of negative weights, one with a far smaller exponent.
  for (int c = 0; c < channels; ++c) {
    w[static_cast<size_t>(channels + c)] = bf16::FromRaw(0xBFFF);
    w[static_cast<size_t>(2 * channels + c)] = bf16::FromRaw(0x1FFF);
  }
  const ChannelBlocks blocks = std::vector<uint64_t>{static_cast<uint64_t>(channels)};
  const ir::Padding pad{0, 0, 0, 0};
  std::vector<float> want(static_cast<size_t>(out_shape.size), 0.0f);
  reference::Conv2d(want.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                    ir::Dilations{1, 1}, pad, ir::Strides{1, 1}, 1, blocks);
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    std::vector<float> got(want.size(), 0.0f);
    ASSERT_TRUE(fast::Conv2d(isa, got.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                             ir::Dilations{1, 1}, pad, ir::Strides{1, 1}, 1, blocks));
    ExpectSameBits(got, want);
  }
}

// Groups whose exponents are set channel by channel: how far each input and each weight lies
// below the largest of its group of four, with the largest fields moving from group to group along
// the chain. The AVX2 form takes a group without its drop tests only where, in every channel, the
// input's distance plus the weight's stays below 16; each case meets one side of that line.
struct ChannelExponents {
  const char* name;
  int x_below[4], w_below[4];  // binades below the group's largest; -1 for a zero operand
  int x_field, w_field;        // the largest fields of group 0
  int group_step;              // added to both largest fields from one group to the next
  bool cancel = false;         // channel 1 repeats channel 0's input against negated weights
};

const ChannelExponents kChannelExponents[] = {
    // 12 + 6 binades, but in different channels: no product lies 16 below the largest.
    {"far_input_and_weight_apart", {0, 12, 0, 0}, {0, 0, 6, 0}, 127, 120, 0},
    // 10 + 6 in one channel: that product lies 16 below and is dropped; 9 + 6 keeps it.
    {"sixteen_below_in_one_channel", {0, 10, 0, 0}, {0, 6, 0, 0}, 127, 120, 0},
    {"fifteen_below_in_one_channel", {0, 9, 0, 0}, {0, 6, 0, 0}, 127, 120, 0},
    // Zero inputs and weights (sub-normals among them) beside far live ones.
    {"zeros_beside_far_products", {0, -1, 14, -1}, {-1, 0, 1, 7}, 127, 120, 0},
    // Equal products of opposite signs: the groups' sums are often zero.
    {"negative_products_cancelling", {0, 0, -1, -1}, {0, 0, 3, 3}, 127, 120, 0, true},
    // The groups' largest exponents climb by 3 binades along the chain: the chain's alignments
    // drop early groups that lie 16 or more below later ones.
    {"exponents_climbing_along_the_chain", {0, 2, 4, 6}, {0, 1, 3, 5}, 100, 100, 3},
    // Largest fields near the top: the chains' floats overflow to infinities.
    {"sums_past_the_largest_float", {0, 1, 2, 3}, {0, 3, 1, 2}, 250, 240, 0},
};

TEST(Bf16VectorConv, ChannelDistancesDecideTheGroupForm) {
  const int c_count = 64, h = 2, w_count = 5, o_count = 16;
  const ir::Shape in_shape({1, c_count, h, w_count}, ir::layout::NCHW);
  const ir::Shape w_shape({o_count, c_count, 1, 1}, ir::layout::OIHW);
  const ir::Shape out_shape({1, o_count, h, w_count}, ir::layout::NCHW);
  const ir::Padding pad{0, 0, 0, 0};
  for (const ChannelExponents& t : kChannelExponents) {
    SCOPED_TRACE(t.name);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> raw(0, 0xFFFF);
    // Field `field` less `below` with a random sign and mantissa; a zero or a sub-normal for -1.
    const auto value = [&](int field, int below) {
      const int r = raw(rng);
      if (below < 0) return bf16::FromRaw(static_cast<uint16_t>(r & 0x807F));
      return bf16::FromRaw(static_cast<uint16_t>((r & 0x807F) | ((field - below) << 7)));
    };
    std::vector<bf16> in(static_cast<size_t>(in_shape.size)), w(static_cast<size_t>(w_shape.size));
    for (int c = 0; c < c_count; ++c) {
      const int step = (c / 4) * t.group_step;
      for (int p = 0; p < h * w_count; ++p) {
        const size_t at = static_cast<size_t>(c) * h * w_count + p;
        in[at] = t.cancel && c % 4 == 1 ? in[at - h * w_count]
                                        : value(t.x_field + step, t.x_below[c % 4]);
      }
      for (int o = 0; o < o_count; ++o) {
        const size_t at = static_cast<size_t>(o) * c_count + c;
        w[at] = t.cancel && c % 4 == 1 ? bf16::FromRaw(w[at - 1].Raw() ^ 0x8000)
                                       : value(t.w_field + step, t.w_below[c % 4]);
      }
    }
    ExpectConvEqualsTheReference(in, w, in_shape, w_shape, out_shape, pad, ir::Strides{1, 1},
                                 std::nullopt);
  }
}

// Blocks of 32 channels whose exponents are set channel by channel and position by position. The
// AVX2 form takes a column's chain without any drop test where, by its block's distances below the
// largest input and weight fields, every live product lies within 15 binades of every other, with
// exponent sums of 127 or more; each case puts one column, vector or block on either side of that
// line, the others on the near side, so that a decision read for the wrong one changes bits.
struct BlockExponents {
  const char* name;
  int x_field, w_field;  // the largest fields
  int far_channel;       // channel whose input lies x_far and weight w_far below the largest
  int x_far, w_far;
  bool odd_columns_only;    // x_far only at odd output columns (else at every position)
  bool second_vector_only;  // w_far only in output channels 8 .. 15 (else in all)
  int stride = 1;
  ChannelBlocks blocks = std::nullopt;
  bool zero_groups = false;    // inputs of channels 4 .. 7 and 36 .. 39 are zeros
  int second_block_below = 0;  // inputs of channels 32 .. 63 lie that many binades lower
};

const BlockExponents kBlockExponents[] = {
    // 9 + 6 binades, in different channels and in one: all within 15.
    {"fifteen_below_at_every_column", 127, 120, 5, 9, 6, false, false},
    // 10 + 6 in one channel at odd columns: those products lie 16 below and are dropped.
    {"sixteen_below_at_odd_columns", 127, 120, 5, 10, 6, true, false},
    {"sixteen_below_at_odd_columns_stride_two", 127, 120, 5, 10, 6, true, false, 2},
    // 16 below only for the second vector of output channels.
    {"sixteen_below_in_the_second_vector", 127, 120, 37, 10, 6, false, true},
    // Blocks that do not start on a multiple of 32 take the other forms: the block of channels
    // 8 .. 39 reaches into channels 32 .. 39, whose inputs lie 20 binades below those before
    // them though close to the largest of their own block of 32.
    {"blocks_off_the_multiple", 127, 120, -1, 0, 0, false, false, 1,
     std::vector<uint64_t>{8, 32, 24}, false, 20},
    // Exponent sums below 127 with zero groups in the chain: a zero group's exponent 0 lies
    // above the live ones, so the chain is moved down by more than 15 and dropped.
    {"sums_below_127_beside_zero_groups", 70, 40, 5, 2, 1, false, false, 1, std::nullopt, true},
};

// Close blocks of 32 channels (every column and output lane alike) whose groups or chain sum to
// exactly 0 from live products: the sum's exponent is then 0, and a later group at a lower
// exponent, or the chain below a group of a higher one, must not be shifted by the stale
// exponent. 0x3F81 and 0x4001 have the odd significand 129, so that a shift by one place drops a
// bit; 0x3F01 lies a binade below 0x3F81. Every other group holds one product two binades below
// (0x3E81 by 0x3F81), so that no group is without live products.
struct ZeroSumBlock {
  std::string name;
  std::vector<std::pair<int, std::pair<uint16_t, uint16_t>>> live;  // channel, (input, weight)
};

const ZeroSumBlock kZeroSumBlocks[] = {
    {"zero_group_above_the_chain",
     {{0, {0x3F81, 0x3F81}}, {4, {0x4001, 0x3F81}}, {5, {0x4001, 0xBF81}}}},
    {"zero_chain_then_a_lower_group",
     {{0, {0x3F81, 0x3F81}}, {4, {0x3F81, 0xBF81}}, {8, {0x3F01, 0x3F81}}}},
    {"zero_group_at_the_chain_exponent",
     {{0, {0x3F81, 0x3F81}}, {4, {0x3F81, 0x3F81}}, {5, {0x3F81, 0xBF81}}, {8, {0x3F01, 0x3F81}}}},
    {"zero_first_group",
     {{0, {0x4001, 0x3F81}}, {1, {0x4001, 0xBF81}}, {4, {0x3F81, 0x3F81}}, {9, {0x3F01, 0x3F81}}}},
};

TEST(Bf16VectorConv, CloseChainsWithZeroSumsTakeTheExponentZero) {
  const int c_count = 32, o_count = 8, columns = 8;
  const ir::Shape in_shape({1, c_count, 1, columns}, ir::layout::NCHW);
  const ir::Shape w_shape({o_count, c_count, 1, 1}, ir::layout::OIHW);
  const ir::Shape out_shape({1, o_count, 1, columns}, ir::layout::NCHW);
  const ir::Padding pad{0, 0, 0, 0};
  for (const ZeroSumBlock& t : kZeroSumBlocks) {
    SCOPED_TRACE(t.name);
    std::vector<bf16> in(static_cast<size_t>(in_shape.size), bf16::FromRaw(0));
    std::vector<bf16> w(static_cast<size_t>(w_shape.size), bf16::FromRaw(0));
    std::vector<std::pair<int, std::pair<uint16_t, uint16_t>>> live = t.live;
    for (int g = 0; g < c_count / 4; ++g) {
      const bool empty =
          std::none_of(live.begin(), live.end(), [&](const auto& l) { return l.first / 4 == g; });
      if (empty) live.push_back({4 * g + 3, {0x3E81, 0x3F81}});
    }
    for (const auto& [c, operands] : live) {
      for (int x = 0; x < columns; ++x) {
        in[static_cast<size_t>(c) * columns + x] = bf16::FromRaw(operands.first);
      }
      for (int o = 0; o < o_count; ++o) {
        w[static_cast<size_t>(o) * c_count + c] = bf16::FromRaw(operands.second);
      }
    }
    ExpectConvEqualsTheReference(in, w, in_shape, w_shape, out_shape, pad, ir::Strides{1, 1},
                                 std::nullopt);
  }
}

TEST(Bf16VectorConv, BlockDistancesDecideTheCloseChain) {
  const int c_count = 64, h = 2, o_count = 16, columns = 11;
  const ir::Padding pad{0, 0, 0, 0};
  for (const BlockExponents& t : kBlockExponents) {
    SCOPED_TRACE(t.name);
    const int w_count = (columns - 1) * t.stride + 1;
    const ir::Shape in_shape({1, c_count, h, w_count}, ir::layout::NCHW);
    const ir::Shape w_shape({o_count, c_count, 1, 1}, ir::layout::OIHW);
    const ir::Shape out_shape({1, o_count, h, columns}, ir::layout::NCHW);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> raw(0, 0xFFFF);
    // Field `field` less `below` (at least 1) with a random sign and mantissa.
    const auto value = [&](int field, int below) {
      return bf16::FromRaw(
          static_cast<uint16_t>((raw(rng) & 0x807F) | (std::max(field - below, 1) << 7)));
    };
    std::vector<bf16> in(static_cast<size_t>(in_shape.size)), w(static_cast<size_t>(w_shape.size));
    for (int c = 0; c < c_count; ++c) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w_count; ++x) {
          const bool far_here =
              c == t.far_channel && (!t.odd_columns_only || (x / t.stride) % 2 == 1);
          const size_t at = (static_cast<size_t>(c) * h + y) * w_count + x;
          const int lower = c >= 32 ? t.second_block_below : 0;
          in[at] = value(t.x_field - lower, far_here ? t.x_far : raw(rng) % 3);
          if (t.zero_groups && c % 32 >= 4 && c % 32 < 8) in[at] = bf16::FromRaw(0);
        }
      }
      for (int o = 0; o < o_count; ++o) {
        const bool far_here = c == t.far_channel && (!t.second_vector_only || o >= 8);
        w[static_cast<size_t>(o) * c_count + c] =
            value(t.w_field, far_here ? t.w_far : raw(rng) % 3);
      }
    }
    ExpectConvEqualsTheReference(in, w, in_shape, w_shape, out_shape, pad, ir::Strides{1, t.stride},
                                 t.blocks);
  }
}

// A team of four takes the rows of every vector of output channels in turn, each thread making
// the weight lanes of the vector its item reads: the bits are the reference's, as on one thread.
TEST(Bf16VectorConv, TeamOfFourGivesTheReferenceBits) {
  const ir::Shape in_shape({1, 64, 12, 12}, ir::layout::NCHW);
  const ir::Shape w_shape({72, 64, 3, 3}, ir::layout::OIHW);
  const ir::Shape out_shape({1, 72, 12, 12}, ir::layout::NCHW);
  const ir::Padding pad{1, 1, 1, 1};
  for (const Spread spread : {Spread::kNearOne, Spread::kCloseExponents}) {
    const auto in = Operand(static_cast<size_t>(in_shape.size), spread, 21);
    const auto w = Operand(static_cast<size_t>(w_shape.size), spread, 22);
    std::vector<float> want(static_cast<size_t>(out_shape.size), 0.0f);
    reference::Conv2d(want.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                      ir::Dilations{1, 1}, pad, ir::Strides{1, 1}, 1, std::nullopt);
    const threads::TeamScope team(4);
    for (const cpu::Isa isa : Forms()) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + SpreadName(spread));
      std::vector<float> got(want.size(), 0.0f);
      ASSERT_TRUE(fast::Conv2d(isa, got.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                               ir::Dilations{1, 1}, pad, ir::Strides{1, 1}, 1, std::nullopt));
      ExpectSameBits(got, want);
    }
  }
}

// A 1x1 convolution whose weights pick input channel o for output channel o (1.0, zeros elsewhere)
// gives each input value back at its own channel and position: a fault in the input's layout
// that the reference would share (both read the same transposed copy) shows here. Channels and
// columns of whole eights and of remainders.
TEST(Bf16VectorConv, IdentityWeightsGiveEachInputAtItsChannelAndPosition) {
  struct Extents {
    int c, h, w;
  };
  for (const Extents e :
       {Extents{19, 3, 13}, Extents{8, 2, 8}, Extents{64, 2, 17}, Extents{5, 4, 7}}) {
    SCOPED_TRACE(std::to_string(e.c) + "x" + std::to_string(e.h) + "x" + std::to_string(e.w));
    const ir::Shape in_shape({1, e.c, e.h, e.w}, ir::layout::NCHW);
    const ir::Shape w_shape({e.c, e.c, 1, 1}, ir::layout::OIHW);
    const ir::Shape out_shape({1, e.c, e.h, e.w}, ir::layout::NCHW);
    // Distinct values at every element: a value out of place differs from the one it displaces.
    std::vector<bf16> in(static_cast<size_t>(in_shape.size));
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = bf16::FromRaw(static_cast<uint16_t>(((i % 2) << 15) | (0x3C00 + i)));
    }
    std::vector<bf16> w(static_cast<size_t>(w_shape.size), bf16::FromRaw(0x0000));
    for (int o = 0; o < e.c; ++o) w[static_cast<size_t>(o) * e.c + o] = bf16::FromRaw(0x3F80);
    std::vector<float> want(in.size());
    for (size_t i = 0; i < in.size(); ++i) want[i] = Bf16ToFp32(in[i].Raw());
    std::vector<float> reference_out(want.size(), 0.0f);
    reference::Conv2d(reference_out.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                      ir::Dilations{1, 1}, ir::Padding{}, ir::Strides{1, 1}, 1, std::nullopt);
    ExpectSameBits(reference_out, want);
    for (const cpu::Isa isa : Forms()) {
      SCOPED_TRACE(cpu::IsaName(isa));
      std::vector<float> got(want.size(), 0.0f);
      ASSERT_TRUE(fast::Conv2d(isa, got.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                               ir::Dilations{1, 1}, ir::Padding{}, ir::Strides{1, 1}, 1,
                               std::nullopt));
      ExpectSameBits(got, want);
    }
  }
}

// One weight cache through a sequence of calls: the same weights again, other weights at another
// address, the same address read with another shape, the interconnect, and whole-range weights
// with NaN after finite ones. Every call equals the reference on its own weights.
TEST(Bf16VectorConvCache, FollowsTheWeightsItIsGiven) {
  const int h = 6, w = 7;
  const size_t count = static_cast<size_t>(24) * 40 * 9;
  const auto first = Operand(count, Spread::kCloseExponents, 12);
  const auto other = Operand(count, Spread::kNearOne, 13);
  const auto whole = Operand(count, Spread::kWhole, 14);
  const struct {
    const char* name;
    const std::vector<bf16>* weights;
    int out_c, channels;
    bool interconnect;
  } steps[] = {
      {"first", &first, 24, 40, false},
      {"first again", &first, 24, 40, false},
      {"other weights", &other, 24, 40, false},
      {"same address, 12 filters of 80 channels", &other, 12, 80, false},
      {"interconnect", &other, 12, 80, true},
      {"whole range", &whole, 24, 40, true},
      {"whole range again", &whole, 24, 40, false},
  };
  const ir::Padding pad{1, 1, 1, 1};
  const ChannelBlocks splits = std::vector<uint64_t>{1, 1};
  for (const cpu::Isa isa : Forms()) {
    ConvWeightCache cache;
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + " " + step.name);
      const auto in = Operand(static_cast<size_t>(step.channels) * h * w, Spread::kWhole, 11);
      const ir::Shape in_shape({1, step.channels, h, w}, ir::layout::NCHW);
      const ir::Shape w_shape({step.out_c, step.channels, 3, 3}, ir::layout::OIHW);
      const ir::Shape out_shape({1, step.out_c, h, w}, ir::layout::NCHW);
      std::vector<float> want(static_cast<size_t>(out_shape.size), 0.0f);
      std::vector<float> got(want.size(), 0.0f);
      bool ran = false;
      if (step.interconnect) {
        reference::Conv2dReductionInterconnect(want.data(), in.data(), step.weights->data(),
                                               in_shape, w_shape, out_shape, ir::Dilations{1, 1},
                                               pad, ir::Strides{1, 1}, 1, splits);
        ran = fast::Conv2dReductionInterconnect(
            isa, got.data(), in.data(), step.weights->data(), in_shape, w_shape, out_shape,
            ir::Dilations{1, 1}, pad, ir::Strides{1, 1}, 1, splits, std::nullopt, &cache);
      } else {
        reference::Conv2d(want.data(), in.data(), step.weights->data(), in_shape, w_shape,
                          out_shape, ir::Dilations{1, 1}, pad, ir::Strides{1, 1}, 1);
        ran = fast::Conv2d(isa, got.data(), in.data(), step.weights->data(), in_shape, w_shape,
                           out_shape, ir::Dilations{1, 1}, pad, ir::Strides{1, 1}, 1, std::nullopt,
                           &cache);
      }
      ASSERT_TRUE(ran);
      ExpectSameBits(got, want);
    }
  }
}

struct DepthwiseCase {
  std::string name;
  int c, h, w, kh, kw;
  ir::Strides strides;
  ir::Padding pad;
};

const DepthwiseCase kDepthwiseCases[] = {
    {"c8_3x3", 8, 10, 11, 3, 3, {1, 1}, {1, 1, 1, 1}},
    {"c5_5x5_stride2", 5, 9, 20, 5, 5, {2, 2}, {2, 2, 2, 2}},
    {"c3_3x7_wide_row", 3, 7, 40, 3, 7, {1, 1}, {1, 0, 3, 3}},
};

class Bf16VectorDepthwise : public testing::TestWithParam<DepthwiseCase> {};

TEST_P(Bf16VectorDepthwise, FastAndSlowEqualTheirReferences) {
  const DepthwiseCase& s = GetParam();
  const int oh = Out(s.h, s.pad.t + s.pad.b, s.kh, 1, s.strides.h);
  const int ow = Out(s.w, s.pad.l + s.pad.r, s.kw, 1, s.strides.w);
  const ir::Shape in_shape({1, s.c, s.h, s.w}, ir::layout::NCHW);
  const ir::Shape w_shape({s.c, 1, s.kh, s.kw}, ir::layout::OIHW);
  const ir::Shape out_shape({1, s.c, oh, ow}, ir::layout::NCHW);
  const ir::Dilations d{1, 1};
  for (const Spread spread : kSpreads) {
    const auto in = Operand(static_cast<size_t>(in_shape.size), spread, 3);
    const auto w = Operand(static_cast<size_t>(w_shape.size), spread, 4);
    std::vector<float> want_fast(static_cast<size_t>(out_shape.size), 0.0f);
    std::vector<float> want_slow(want_fast.size(), 0.0f);
    reference::DwConv2dFast(want_fast.data(), in.data(), w.data(), in_shape, w_shape, out_shape, d,
                            s.pad, s.strides);
    reference::DwConv2dSlow(want_slow.data(), in.data(), w.data(), in_shape, w_shape, out_shape, d,
                            s.pad, s.strides);
    for (const cpu::Isa isa : Forms()) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + SpreadName(spread));
      std::vector<float> got(want_fast.size(), 1.0f);
      ASSERT_TRUE(fast::DwConv2dFast(isa, got.data(), in.data(), w.data(), in_shape, w_shape,
                                     out_shape, d, s.pad, s.strides));
      ExpectSameBits(got, want_fast);
      ASSERT_TRUE(fast::DwConv2dSlow(isa, got.data(), in.data(), w.data(), in_shape, w_shape,
                                     out_shape, d, s.pad, s.strides));
      ExpectSameBits(got, want_slow);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Bf16VectorDepthwise, testing::ValuesIn(kDepthwiseCases),
                         [](const testing::TestParamInfo<DepthwiseCase>& info) {
                           return info.param.name;
                         });

struct SmallChannelCase {
  std::string name;
  int c, h, w, o, k, stride, pad;
};

const SmallChannelCase kSmallChannelCases[] = {
    {"stem_c3_7x7_s2", 3, 23, 21, 64, 7, 2, 3},
    {"c1_3x3", 1, 9, 10, 8, 3, 1, 1},
    {"c4_5x5", 4, 11, 9, 20, 5, 1, 2},
    {"c2_2x2_s2", 2, 8, 8, 5, 2, 2, 0},
};

class Bf16VectorSmallChannels : public testing::TestWithParam<SmallChannelCase> {};

TEST_P(Bf16VectorSmallChannels, EqualsTheReferenceInEveryForm) {
  const SmallChannelCase& s = GetParam();
  const int oh = Out(s.h, 2 * s.pad, s.k, 1, s.stride);
  const int ow = Out(s.w, 2 * s.pad, s.k, 1, s.stride);
  const ir::Shape in_shape({1, s.c, s.h, s.w}, ir::layout::NCHW);
  const ir::Shape w_shape({s.o, s.c, s.k, s.k}, ir::layout::OIHW);
  const ir::Shape out_shape({1, s.o, oh, ow}, ir::layout::NCHW);
  const ir::Padding pad{s.pad, s.pad, s.pad, s.pad};
  const ir::Strides strides{s.stride, s.stride};
  for (const Spread spread : kSpreads) {
    const auto in = Operand(static_cast<size_t>(in_shape.size), spread, 5);
    const auto w = Operand(static_cast<size_t>(w_shape.size), spread, 6);
    std::vector<float> want(static_cast<size_t>(out_shape.size), 0.0f);
    reference::Conv2dSmallCh(want.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                             ir::Dilations{1, 1}, pad, strides, 1);
    for (const cpu::Isa isa : Forms()) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + SpreadName(spread));
      std::vector<float> got(want.size(), 0.0f);
      ASSERT_TRUE(fast::Conv2dSmallCh(isa, got.data(), in.data(), w.data(), in_shape, w_shape,
                                      out_shape, ir::Dilations{1, 1}, pad, strides, 1));
      ExpectSameBits(got, want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Bf16VectorSmallChannels, testing::ValuesIn(kSmallChannelCases),
                         [](const testing::TestParamInfo<SmallChannelCase>& info) {
                           return info.param.name;
                         });

// The shapes of a small-channel case: NCHW input and output, OIHW weights.
struct SmallChannelShapes {
  ir::Shape in, w, out;
  ir::Padding pad;
  ir::Strides strides;
};

SmallChannelShapes ShapesOf(const SmallChannelCase& s) {
  const int oh = Out(s.h, 2 * s.pad, s.k, 1, s.stride);
  const int ow = Out(s.w, 2 * s.pad, s.k, 1, s.stride);
  return {ir::Shape({1, s.c, s.h, s.w}, ir::layout::NCHW),
          ir::Shape({s.o, s.c, s.k, s.k}, ir::layout::OIHW),
          ir::Shape({1, s.o, oh, ow}, ir::layout::NCHW), ir::Padding{s.pad, s.pad, s.pad, s.pad},
          ir::Strides{s.stride, s.stride}};
}

// The reference's Conv2dSmallCh of `in` and `w`, once every form has been checked to give its
// bits.
std::vector<float> ExpectEveryFormEqualsTheReference(const SmallChannelShapes& shapes,
                                                     const std::vector<bf16>& in,
                                                     const std::vector<bf16>& w) {
  std::vector<float> want(static_cast<size_t>(shapes.out.size), 0.0f);
  reference::Conv2dSmallCh(want.data(), in.data(), w.data(), shapes.in, shapes.w, shapes.out,
                           ir::Dilations{1, 1}, shapes.pad, shapes.strides, 1);
  for (const cpu::Isa isa : Forms()) {
    SCOPED_TRACE(cpu::IsaName(isa));
    std::vector<float> got(want.size(), 1.0f);
    EXPECT_TRUE(fast::Conv2dSmallCh(isa, got.data(), in.data(), w.data(), shapes.in, shapes.w,
                                    shapes.out, ir::Dilations{1, 1}, shapes.pad, shapes.strides,
                                    1));
    ExpectSameBits(got, want);
  }
  return want;
}

// Operands whose exponent sums lie just below the bias, so that a chain's exponent is a little
// below 0 and its mantissa still leaves a normal float: a group of zero weights (a sub-kernel
// position outside its rectangle) then shifts the chain up to exponent 0 and drops its low bits.
TEST(Bf16VectorSmallChannels, ChainsBelowExponentZeroMeetTheZeroPositions) {
  const SmallChannelCase cases[] = {
      {"c3_7x7_s2", 3, 15, 13, 16, 7, 2, 3},
      {"c4_3x3", 4, 9, 10, 8, 3, 1, 1},
      {"c1_5x5", 1, 9, 9, 8, 5, 1, 2},
  };
  for (const SmallChannelCase& s : cases) {
    SCOPED_TRACE(s.name);
    const SmallChannelShapes shapes = ShapesOf(s);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> raw(0, 0xFFFF);
    const auto small = [&](size_t count, int low) {
      std::vector<bf16> v(count);
      for (bf16& x : v) {
        const int field = low + raw(rng) % 3;
        x = bf16::FromRaw(static_cast<uint16_t>((raw(rng) & 0x807F) | (field << 7)));
      }
      return v;
    };
    // Exponent sums 124..127 less the bias: chain exponents -3..0.
    const auto in = small(static_cast<size_t>(shapes.in.size), 62);
    const auto w = small(static_cast<size_t>(shapes.w.size), 62);
    const std::vector<float> want = ExpectEveryFormEqualsTheReference(shapes, in, w);
    int normal = 0;
    for (const float v : want) normal += std::fpclassify(v) == FP_NORMAL ? 1 : 0;
    EXPECT_GT(normal, static_cast<int>(want.size()) / 2);
  }
}

// Operands so small that a chain's exponent lies 16 or more below 0, with a single sub-kernel so
// that its value alone is the output: a zero position drops the chain, and the output is +0, where
// a chain shifted by 16 or more would keep -1 and give -0 in its negative lanes.
TEST(Bf16VectorSmallChannels, ChainsFarBelowExponentZeroAreDroppedAtTheZeroPositions) {
  const SmallChannelShapes shapes = ShapesOf({"c2_2x2", 2, 6, 7, 16, 2, 1, 0});
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> raw(0, 0xFFFF);
  // Exponent fields 50..52: sums 100..104, chain exponents -27..-23.
  const auto small = [&](size_t count) {
    std::vector<bf16> v(count);
    for (bf16& x : v) {
      x = bf16::FromRaw(static_cast<uint16_t>((raw(rng) & 0x807F) | ((50 + raw(rng) % 3) << 7)));
    }
    return v;
  };
  const auto in = small(static_cast<size_t>(shapes.in.size));
  const auto w = small(static_cast<size_t>(shapes.w.size));
  ExpectEveryFormEqualsTheReference(shapes, in, w);
}

// Products of a sub-kernel that lie 15 and 16 binades apart in a lane, the lower ones negative,
// from the input side, the weight side or both, within a group (channel 0 of the input or the
// weights lowered at every position and tap) and between the groups of a chain (every channel of
// the weights lowered at every other tap, so that each sub-kernel holds both): a group or chain
// that added a lower product shifted by 16, rather than dropping it, would be one unit off.
TEST(Bf16VectorSmallChannels, ProductsSixteenBinadesApartAreDropped) {
  const struct {
    const char* name;
    int input_below, weights_below;
    bool odd_taps;  // the weights lowered are those of the odd taps, not channel 0's
  } rows[] = {
      {"weights_15", 0, 15, false}, {"weights_16", 0, 16, false}, {"input_15", 15, 0, false},
      {"input_16", 16, 0, false},   {"both_8_7", 8, 7, false},    {"both_8_8", 8, 8, false},
      {"odd_taps_15", 0, 15, true}, {"odd_taps_16", 0, 16, true},
  };
  const SmallChannelCase s{"c3_7x7_s2", 3, 11, 9, 8, 7, 2, 3};
  const SmallChannelShapes shapes = ShapesOf(s);
  // Significands 1.0 .. 1.99 by index, so that the sums differ from place to place.
  const auto value = [](size_t i, int below, bool negative) {
    const int field = 127 - below;
    const int sign = negative ? 0x8000 : 0;
    return bf16::FromRaw(static_cast<uint16_t>(sign | (field << 7) | (i * 37 % 128)));
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<bf16> in(static_cast<size_t>(shapes.in.size));
    const size_t plane = static_cast<size_t>(s.h) * s.w;
    for (size_t i = 0; i < in.size(); ++i) {
      const bool low = i < plane;
      in[i] = value(i, low ? row.input_below : 0, low && row.input_below > 0);
    }
    std::vector<bf16> w(static_cast<size_t>(shapes.w.size));
    const size_t taps = static_cast<size_t>(s.k) * s.k;
    for (size_t i = 0; i < w.size(); ++i) {
      const bool low = row.odd_taps ? i % taps % 2 == 1 : i / taps % s.c == 0;
      // One side negative, so that the lower products are.
      w[i] = value(i, low ? row.weights_below : 0, low && row.input_below == 0);
    }
    ExpectEveryFormEqualsTheReference(shapes, in, w);
  }
}

// ---- Matrix products ----

struct MatMulCase {
  std::string name;
  int rows, inner, columns;
  std::vector<uint64_t> splits;  // reduction interconnect when not empty
};

const MatMulCase kMatMulCases[] = {
    {"inner_33", 5, 33, 20, {}},
    {"few_columns_swap", 37, 64, 3, {}},
    {"one_column_mean_shape", 20, 7, 1, {}},
    {"wide_1024_columns", 2, 40, 1024, {}},
    {"interconnect_k4_p2", 3000, 128, 20, {4}},
    {"interconnect_two_splits", 3000, 128, 17, {2, 2}},
    // Rows past a whole block of the rows the vector form takes together, columns past a strip.
    {"rows_past_a_block", 7, 96, 40, {}},
    {"interconnect_rows_past_a_block", 1001, 128, 33, {4}},
};

class Bf16VectorMatMul : public testing::TestWithParam<MatMulCase> {};

TEST_P(Bf16VectorMatMul, EqualsTheReferenceInEveryForm) {
  const MatMulCase& s = GetParam();
  for (const Spread spread : kSpreads) {
    const auto in = Operand(static_cast<size_t>(s.rows) * s.inner, spread, 7);
    const auto w = Operand(static_cast<size_t>(s.columns) * s.inner, spread, 8);
    std::vector<float> want(static_cast<size_t>(s.rows) * s.columns, 0.0f);
    if (s.splits.empty()) {
      reference::MatMul(want.data(), in.data(), w.data(), s.rows, s.inner, s.columns, s.inner,
                        s.rows, s.columns, ir::Padding{}, ir::Strides{1, 1});
    } else {
      reference::MatMulReductionInterconnect(want.data(), in.data(), w.data(), s.rows, s.inner,
                                             s.columns, s.inner, s.rows, s.columns, s.splits,
                                             ir::Padding{}, ir::Strides{1, 1});
    }
    for (const cpu::Isa isa : Forms()) {
      SCOPED_TRACE(std::string(cpu::IsaName(isa)) + SpreadName(spread));
      std::vector<float> got(want.size(), 0.0f);
      const bool ran =
          s.splits.empty()
              ? fast::MatMul(isa, got.data(), in.data(), w.data(), s.rows, s.inner, s.columns,
                             s.inner, s.rows, s.columns, ir::Padding{}, ir::Strides{1, 1})
              : fast::MatMulReductionInterconnect(isa, got.data(), in.data(), w.data(), s.rows,
                                                  s.inner, s.columns, s.inner, s.rows, s.columns,
                                                  s.splits, ir::Padding{}, ir::Strides{1, 1});
      ASSERT_TRUE(ran);
      ExpectSameBits(got, want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Bf16VectorMatMul, testing::ValuesIn(kMatMulCases),
                         [](const testing::TestParamInfo<MatMulCase>& info) {
                           return info.param.name;
                         });

// The cases the vector forms leave to the reference forms give the reference result through the
// kernels' entries.
TEST(Bf16VectorDispatch, LeftCasesRunTheReference) {
  const auto in = Operand(64, Spread::kNearOne, 9);
  const auto w = Operand(64 * 3, Spread::kNearOne, 10);
  // Three output channels: fewer than the vector forms take.
  const ir::Shape in_shape({1, 64, 1, 1}, ir::layout::NCHW);
  const ir::Shape w_shape({3, 64, 1, 1}, ir::layout::OIHW);
  const ir::Shape out_shape({1, 3, 1, 1}, ir::layout::NCHW);
  std::vector<float> got(3, 0.0f);
  EXPECT_FALSE(fast::Conv2d(cpu::KernelIsa(), got.data(), in.data(), w.data(), in_shape, w_shape,
                            out_shape, ir::Dilations{1, 1}, ir::Padding{}, ir::Strides{1, 1}, 1));
  Conv2d(got.data(), in.data(), w.data(), in_shape, w_shape, out_shape, ir::Dilations{1, 1},
         ir::Padding{}, ir::Strides{1, 1}, 1);
  std::vector<float> want(3, 0.0f);
  reference::Conv2d(want.data(), in.data(), w.data(), in_shape, w_shape, out_shape,
                    ir::Dilations{1, 1}, ir::Padding{}, ir::Strides{1, 1}, 1);
  ExpectSameBits(got, want);
  // A matrix product with a stride of 2 between k-blocks.
  std::vector<float> m(1, 0.0f);
  EXPECT_FALSE(fast::MatMul(cpu::KernelIsa(), m.data(), in.data(), w.data(), 1, 32, 1, 32, 1, 1,
                            ir::Padding{}, ir::Strides{1, 2}));
}

}  // namespace
}  // namespace nyra::brain_float
