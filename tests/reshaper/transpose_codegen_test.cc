// Tests of the transpose code generator: its programs, run on the permutator model,
// must give the bytes of the reference transpose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <vector>

#include "reshaper/permutator.h"
#include "reshaper/reshaper.h"
#include "support/check_failure.h"

namespace nyra::reshaper {
namespace {

using Axes = std::vector<ir::TransposeAxisData>;
using ::testing::HasSubstr;

std::string Describe(const Axes& dims, const std::vector<int>& perm, int type_size) {
  std::ostringstream os;
  os << ir::TransposeAxisDataToString(dims, ", ") << " perm";
  for (int p : perm) os << " " << p;
  os << " type_size " << type_size;
  return os.str();
}

// Runs the generated program and the reference on the same random input and compares
// every output byte, padding included.
void ExpectRunMatchesReference(const Axes& dims, const std::vector<int>& perm, int type_size,
                               std::mt19937& rng) {
  SCOPED_TRACE(Describe(dims, perm, type_size));
  int64_t in_elements = 1;
  int64_t out_elements = 1;
  for (const auto& axis : dims) {
    in_elements *= axis.extent;
    out_elements *= OutputSize(axis);
  }
  std::vector<uint8_t> input(in_elements * type_size);
  for (auto& b : input) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> expected(out_elements * type_size);
  ReshaperImpl(expected.data(), input.data(), dims, perm, type_size);

  const PermutatorRun run = CodeGeneratorFactory::Reshaper2D(dims, perm, type_size);
  // Every lane gathers in every instruction, so the input memory holds whole 16-word
  // rows up to the highest row any instruction names, in every iteration.
  uint64_t rows = 0;
  for (const auto& instr : run.instrs) {
    for (uint16_t row : instr.in_idx) rows = std::max<uint64_t>(rows, row + 1);
  }
  std::vector<uint16_t> words(rows * 16 + uint64_t{run.it_len} * run.step_in, 0);
  for (std::size_t i = 0; i < input.size(); ++i)
    words[i / 2] |= uint16_t(input[i]) << (8 * (i % 2));
  // The output is exactly the transpose: a write beyond it is an error of the run.
  std::vector<uint8_t> output(expected.size(), 0xA5);
  ASSERT_NO_THROW(run.Run(words, output));
  EXPECT_EQ(output, expected);
  // The packed form carries the same program.
  for (const auto& instr : run.instrs) ASSERT_EQ(Unpack(instr.Pack()), instr);
}

TEST(TransposeCodegen, RandomTwoAxisTransposesMatchTheReference) {
  std::mt19937 rng(2024);
  for (int n = 0; n < 150; ++n) {
    Axes dims(2);
    for (auto& axis : dims) {
      axis.extent = 1 + static_cast<int>(rng() % 20);
      axis.pad_before = static_cast<int>(rng() % 3);
      axis.pad_after = static_cast<int>(rng() % 3);
    }
    const std::vector<int> perm = rng() % 4 == 0 ? std::vector<int>{0, 1} : std::vector<int>{1, 0};
    ExpectRunMatchesReference(dims, perm, 1 + n % 2, rng);
  }
}

TEST(TransposeCodegen, RandomBatchedTransposesMatchTheReference) {
  std::mt19937 rng(77);
  int checked = 0;
  while (checked < 80) {
    Axes dims(3);
    dims[0].extent = 1 + static_cast<int>(rng() % 4);
    for (int i = 1; i < 3; ++i) {
      dims[i].extent = 1 + static_cast<int>(rng() % 12);
      dims[i].pad_before = static_cast<int>(rng() % 3);
      dims[i].pad_after = static_cast<int>(rng() % 2);
    }
    const std::vector<int> perm =
        rng() % 4 == 0 ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 2, 1};
    const int type_size = 1 + checked % 2;
    const int64_t in_size = int64_t{dims[1].extent} * dims[2].extent;
    const int64_t out_size = int64_t{OutputSize(dims[1])} * OutputSize(dims[2]);
    if (type_size == 1 && (in_size % 2 != 0 || out_size % 2 != 0)) continue;
    ExpectRunMatchesReference(dims, perm, type_size, rng);
    ++checked;
  }
}

TEST(TransposeCodegen, SmallInt8TransposeProgram) {
  // 2 x 3 int8 to 3 x 2: output bytes 0..5 take source bytes 0 3 1 4 2 5; bytes 2w and
  // 2w + 1 share lane w and so go to different instructions. In the first instruction
  // lane 1's byte 2 (source 1, column 0) waits because lane 0 already gathers column 0.
  const PermutatorRun run = CodeGeneratorFactory::Reshaper2D({{2, 0, 0}, {3, 0, 0}}, {1, 0}, 1);
  EXPECT_EQ(run.it_len, 0u);
  EXPECT_EQ(run.step_in, 0u);
  EXPECT_EQ(run.step_out, 0u);
  ASSERT_EQ(run.instrs.size(), 2u);
  struct Lane {
    int in_sel;
    bool swap;
    bool even;
  };
  const Lane expected[2][3] = {{{0, false, true}, {2, true, false}, {1, false, true}},
                               {{1, false, false}, {0, true, true}, {2, false, false}}};
  for (int i = 0; i < 2; ++i) {
    const PermutatorInstruction& instr = run.instrs[i];
    for (int l = 0; l < 16; ++l) {
      EXPECT_EQ(instr.in_idx[l], 0) << i << " " << l;
      EXPECT_EQ(instr.out_idx[l], 0) << i << " " << l;
      EXPECT_FALSE(instr.zero_out0[l] || instr.zero_out1[l]);
      if (l >= 3) {
        EXPECT_FALSE(instr.out_en0[l] || instr.out_en1[l] || instr.byte_swap[l] || instr.in_sel[l]);
        continue;
      }
      EXPECT_EQ(instr.in_sel[l], expected[i][l].in_sel) << i << " " << l;
      EXPECT_EQ(instr.byte_swap[l], expected[i][l].swap) << i << " " << l;
      EXPECT_EQ(instr.out_en0[l], expected[i][l].even) << i << " " << l;
      EXPECT_EQ(instr.out_en1[l], !expected[i][l].even) << i << " " << l;
    }
  }
}

TEST(TransposeCodegen, PaddingMovesZeroTheirBytes) {
  // A 1 x 1 matrix with one padding word after it: lane 1 writes zeros.
  const PermutatorRun run = CodeGeneratorFactory::Reshaper2D({{1, 0, 0}, {1, 0, 1}}, {0, 1}, 2);
  ASSERT_EQ(run.instrs.size(), 1u);
  EXPECT_TRUE(run.instrs[0].zero_out0[1] && run.instrs[0].zero_out1[1]);
  EXPECT_TRUE(run.instrs[0].out_en0[1] && run.instrs[0].out_en1[1]);
  EXPECT_FALSE(run.instrs[0].zero_out0[0] || run.instrs[0].zero_out1[0]);
}

TEST(TransposeCodegen, BatchSetsIterationsAndSteps) {
  const PermutatorRun words =
      CodeGeneratorFactory::Reshaper2D({{4, 0, 0}, {3, 0, 0}, {5, 1, 0}}, {0, 2, 1}, 2);
  EXPECT_EQ(words.it_len, 3u);
  EXPECT_EQ(words.step_in, 15u);
  EXPECT_EQ(words.step_out, 18u);
  const PermutatorRun bytes =
      CodeGeneratorFactory::Reshaper2D({{4, 0, 0}, {2, 0, 0}, {5, 1, 0}}, {0, 2, 1}, 1);
  EXPECT_EQ(bytes.it_len, 3u);
  EXPECT_EQ(bytes.step_in, 5u);
  EXPECT_EQ(bytes.step_out, 6u);
}

TEST(TransposeCodegen, RejectsMatricesBeyondTheRowField) {
  // 2048 rows of 16 words fit; one more word needs row 2048.
  EXPECT_NO_THROW(CodeGeneratorFactory::Reshaper2D({{1, 0, 0}, {2048 * 16, 0, 0}}, {1, 0}, 2));
  try {
    CodeGeneratorFactory::Reshaper2D({{1, 0, 0}, {2048 * 16, 0, 1}}, {1, 0}, 2);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("output row 2048 exceeds the largest row index 2047"));
  }
}

TEST(TransposeCodegenDeathTest, RejectsUnsupportedShapes) {
  EXPECT_CHECK_FAILURE(CodeGeneratorFactory::Reshaper2D({{2, 0, 0}, {3, 0, 0}}, {1}, 1),
                       "Dims and perm size must match");
  EXPECT_CHECK_FAILURE(CodeGeneratorFactory::Reshaper2D({{2, 0, 0}, {3, 0, 0}}, {1, 0}, 4),
                       "Only 1byte or 2byte codegen supported");
  EXPECT_CHECK_FAILURE(CodeGeneratorFactory::Reshaper2D({{2, 0, 0}, {3, 0, 0}}, {1, 0}, 0),
                       "Only 1byte or 2byte codegen supported");
  EXPECT_CHECK_FAILURE(
      CodeGeneratorFactory::Reshaper2D({{2, 1, 0}, {2, 0, 0}, {2, 0, 0}}, {0, 2, 1}, 1),
      "Batch dim with padding is not supported");
  EXPECT_CHECK_FAILURE(
      CodeGeneratorFactory::Reshaper2D({{2, 0, 0}, {2, 0, 0}, {2, 0, 0}}, {1, 0, 2}, 1),
      "Batched matrix permuting batch dim is not supported");
  EXPECT_CHECK_FAILURE(
      CodeGeneratorFactory::Reshaper2D({{2, 0, 0}, {3, 0, 0}, {3, 0, 0}}, {0, 2, 1}, 1),
      "When batch reshaping i8 data the input size needs to be even");
  EXPECT_CHECK_FAILURE(
      CodeGeneratorFactory::Reshaper2D({{2, 0, 0}, {2, 0, 1}, {1, 0, 0}}, {0, 2, 1}, 1),
      "When batch reshaping i8 data the output size needs to be even");
  EXPECT_CHECK_FAILURE(CodeGeneratorFactory::Reshaper2D(
                           {{1, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 0, 0}}, {0, 1, 2, 3}, 2),
                       "Unsupported dim codegen dimension: 4");
}

}  // namespace
}  // namespace nyra::reshaper
