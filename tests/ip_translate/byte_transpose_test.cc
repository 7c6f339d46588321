// The byte transpose of the tile and weight moves against the byte-by-byte definition, on every
// instruction set the processor runs: rows scattered through one buffer in a shuffled order,
// lanes at their own offsets with guard bytes around the bytes each takes.
#include "ip_translate/byte_transpose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/cpu_isa.h"
#include "support/isa_cases.h"

namespace nyra::sim {
namespace {

using cpu::Isa;

struct TransposeShape {
  const char* name;
  size_t rows;
  size_t columns;
};

class ByteTransposeTest : public ::testing::TestWithParam<std::tuple<TransposeShape, Isa>> {};

TEST_P(ByteTransposeTest, PutsByteCOfRowHAtByteHOfLaneC) {
  const auto& [shape, isa] = GetParam();
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  std::mt19937 rng(static_cast<unsigned>(shape.rows * 1000 + shape.columns));
  // Row h at slot order[h] of the buffer, each slot a few bytes longer than a row, so the rows
  // are neither in order nor one pitch apart.
  const size_t slot = shape.columns + 7;
  std::vector<size_t> order(shape.rows);
  std::iota(order.begin(), order.end(), size_t{0});
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<uint8_t> source(shape.rows * slot + 1);
  for (uint8_t& b : source) b = static_cast<uint8_t>(rng());
  // Past the rows, the table holds the pointers of rows a caller moves next, which the
  // transpose may only ask for ahead.
  constexpr size_t kKnownAfter = 80;
  std::vector<uint8_t> next(kKnownAfter * slot);
  for (uint8_t& b : next) b = static_cast<uint8_t>(rng());
  std::vector<const uint8_t*> from(shape.rows + kKnownAfter);
  for (size_t h = 0; h < shape.rows; ++h) from[h] = source.data() + order[h] * slot + h % 5;
  for (size_t h = 0; h < kKnownAfter; ++h) from[shape.rows + h] = next.data() + h * slot;
  // Lane c takes its bytes from offset 3 + c % 4 of its own vector, guard bytes on both sides.
  std::vector<std::vector<uint8_t>> start(shape.columns);
  for (auto& lane : start) {
    lane.resize(shape.rows + 16);
    for (uint8_t& b : lane) b = static_cast<uint8_t>(rng());
  }
  const auto offset = [](size_t c) { return 3 + c % 4; };
  std::vector<std::vector<uint8_t>> expected = start;
  for (size_t c = 0; c < shape.columns; ++c) {
    for (size_t h = 0; h < shape.rows; ++h) expected[c][offset(c) + h] = from[h][c];
  }
  const std::vector<uint8_t> source_before = source;
  const std::vector<uint8_t> next_before = next;
  for (const size_t known : {size_t{0}, shape.rows + kKnownAfter}) {
    SCOPED_TRACE("rows known " + std::to_string(known));
    std::vector<std::vector<uint8_t>> lanes = start;
    std::vector<uint8_t*> to(shape.columns);
    for (size_t c = 0; c < shape.columns; ++c) to[c] = lanes[c].data() + offset(c);
    TransposeBytes(from.data(), shape.rows, shape.columns, to.data(), isa, known);
    int wrong = 0;
    for (size_t c = 0; c < shape.columns; ++c) {
      for (size_t a = 0; a < lanes[c].size(); ++a) {
        if (lanes[c][a] != expected[c][a] && ++wrong <= 5) {
          ADD_FAILURE() << "lane " << c << " byte " << a << ": " << int{lanes[c][a]}
                        << " != " << int{expected[c][a]};
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(source == source_before) << "the rows were written";
    EXPECT_TRUE(next == next_before) << "the rows known after were written";
  }
}

// Rows in blocks of 16 and past them; columns in the 64-, 32- and 16-wide squares and past
// them, as the tile loads (pixels of a few channels, or of every lane), the tile stores (lanes
// of a row of pixels) and the weight loads take them.
const TransposeShape kShapes[] = {
    {"Nothing", 0, 0},
    {"NoRows", 0, 64},
    {"NoColumns", 40, 0},
    {"OneByte", 1, 1},
    {"BelowASquare", 15, 15},
    {"OneSquare", 16, 16},
    {"RowsAndColumnsPastTheSquares", 17, 33},
    {"ThreeChannelsOf224Pixels", 224, 3},
    {"SixtyFourLanesOfThreePixels", 3, 64},
    {"ThirtyTwoThenSixteenColumns", 16, 48},
    {"OneWideSquare", 16, 64},
    {"WideSquareAndAColumn", 32, 65},
    {"EveryWidthOnce", 47, 64 + 32 + 16 + 5},
    {"SixtyFourLanesOf112Pixels", 64, 112},
    {"WeightWordsOfSixtyFourLanes", 576, 64},
    {"WeightWordsOfThirtyTwoLanes", 288, 32},
    {"HundredTwentyEightColumns", 33, 128},
};

INSTANTIATE_TEST_SUITE_P(Shapes, ByteTransposeTest,
                         ::testing::Combine(::testing::ValuesIn(kShapes),
                                            nyra::testing::EveryKernelIsa()),
                         nyra::testing::CaseAndIsaName());

}  // namespace
}  // namespace nyra::sim
