// The 16-bit matrix-vector product against a 64-bit reference reduced modulo 2^32, for the
// unrolled 64-column rows and other widths, with the extreme operands.
#include "ip_translate/orvik_2c/int16_dot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace nyra::sim {
namespace {

struct DotCase {
  const char* name;
  uint32_t rows;
  uint32_t cols;
  bool extreme;  // every operand -2^15: each product is 2^30 and the sums wrap
};

class MatVecAdd16Test : public ::testing::TestWithParam<DotCase> {};

TEST_P(MatVecAdd16Test, AddsTheWrappedSums) {
  const DotCase& p = GetParam();
  std::mt19937 rng(5);
  std::vector<int16_t> w(size_t{p.rows} * p.cols);
  std::vector<int16_t> in(p.cols);
  for (int16_t& v : w) v = p.extreme ? INT16_MIN : static_cast<int16_t>(rng());
  for (int16_t& v : in) v = p.extreme ? INT16_MIN : static_cast<int16_t>(rng());
  std::vector<uint32_t> out(p.rows);
  for (uint32_t r = 0; r < p.rows; ++r) out[r] = 0xFFFFFFF0u + r;
  MatVecAdd16(w.data(), in.data(), p.rows, p.cols, out.data());
  for (uint32_t r = 0; r < p.rows; ++r) {
    int64_t sum = int64_t{0xFFFFFFF0} + r;
    for (uint32_t c = 0; c < p.cols; ++c) sum += int64_t{w[size_t{r} * p.cols + c]} * in[c];
    EXPECT_EQ(out[r], static_cast<uint32_t>(static_cast<uint64_t>(sum))) << "row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, MatVecAdd16Test,
    ::testing::Values(DotCase{"Lanes64", 64, 64, false}, DotCase{"Lanes64Extreme", 64, 64, true},
                      DotCase{"Odd7", 3, 7, false}, DotCase{"Wide130", 5, 130, false},
                      DotCase{"Wide130Extreme", 2, 130, true}, DotCase{"OneColumn", 4, 1, false},
                      DotCase{"NoColumns", 2, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
