// Tests of the permutator instruction format and its run model.
#include "reshaper/permutator.h"
#include "support/check_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/arch.h"

namespace nyra::reshaper {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Lane words as they appear in the packed bytes, little-endian.
std::vector<int8_t> FromLaneWords(const std::vector<uint32_t>& words) {
  // Starts with all 64 bytes at zero, so lanes that words leaves out stay zero. More than 16 words
  // would index past the end, because 4 * lane + b must stay below 64.
  std::vector<int8_t> bytes(PermutatorInstruction::k_PackedByteSize, 0);
  for (size_t lane = 0; lane < words.size(); ++lane) {
    // Low byte first: 0x00007800 in lane 1 becomes 00 78 00 00 in bytes 4 to 7. The cast keeps the
    // bit pattern, so 0xFF is stored as -1.
    for (int b = 0; b < 4; ++b) bytes[4 * lane + b] = static_cast<int8_t>(words[lane] >> (8 * b));
  }
  return bytes;
}

// Fills every field to its full width: 11 bits for each index, 4 for the selector and 1 for each
// of the five flags. That is 31 bits per lane, which leaves bit 31 clear. Both indices name row
// 2047, so a test that runs this instruction on small buffers must lower them first.
PermutatorInstruction AllMax() {
  PermutatorInstruction instr;
  for (int l = 0; l < kPermutatorLanes; ++l) {
    instr.in_idx[l] = 0x7FF;
    instr.in_sel[l] = 0xF;
    instr.byte_swap[l] = instr.zero_out0[l] = instr.zero_out1[l] = true;
    instr.out_idx[l] = 0x7FF;
    instr.out_en0[l] = instr.out_en1[l] = true;
  }
  return instr;
}

TEST(PermutatorPack, AllZeroIsZeroBytes) {
  EXPECT_EQ(PermutatorInstruction{}.Pack(), std::vector<int8_t>(64, 0));
  EXPECT_EQ(Unpack(std::vector<int8_t>(64, 0)), PermutatorInstruction{});
}

TEST(PermutatorPack, AllMaxSetsEveryBitButThirtyOne) {
  const std::vector<int8_t> expected = FromLaneWords(std::vector<uint32_t>(16, 0x7FFFFFFF));
  EXPECT_EQ(AllMax().Pack(), expected);
  for (int l = 0; l < 16; ++l) EXPECT_EQ(static_cast<uint8_t>(expected[4 * l + 3]), 0x7F);
  EXPECT_EQ(Unpack(expected), AllMax());
}

TEST(PermutatorPack, EachFieldAtItsMaximumInItsOwnLane) {
  PermutatorInstruction instr;
  instr.in_idx[0] = 0x7FF;
  instr.in_sel[1] = 0xF;
  instr.byte_swap[2] = true;
  instr.zero_out0[3] = true;
  instr.zero_out1[4] = true;
  instr.out_idx[5] = 0x7FF;
  instr.out_en0[6] = true;
  instr.out_en1[7] = true;
  instr.in_idx[15] = 1;
  instr.out_idx[15] = 1;
  // The words pin the lane layout: in_idx in bits 0-10, in_sel in 11-14, byte_swap in 15,
  // zero_out0 in 16, zero_out1 in 17, out_idx in 18-28, out_en0 in 29 and out_en1 in 30. Lane 15
  // combines two fields: 1 | 1 << 18 = 0x00040001.
  const std::vector<uint32_t> words = {0x000007FF, 0x00007800, 0x00008000, 0x00010000,
                                       0x00020000, 0x1FFC0000, 0x20000000, 0x40000000,
                                       0,          0,          0,          0,
                                       0,          0,          0,          0x00040001};
  const std::vector<int8_t> packed = instr.Pack();
  EXPECT_EQ(packed, FromLaneWords(words));
  // Lane 0 in bytes: FF 07 00 00; lane 5: 00 00 FC 1F.
  EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(packed[1]), 0x07);
  // Lane 5 starts at byte 20, so its upper half sits in bytes 22 and 23. Without the cast the
  // stored int8_t would compare as -4, not 0xFC.
  EXPECT_EQ(static_cast<uint8_t>(packed[22]), 0xFC);
  EXPECT_EQ(static_cast<uint8_t>(packed[23]), 0x1F);
  EXPECT_EQ(Unpack(packed), instr);
}

TEST(PermutatorPack, DropsBitsAboveFieldWidths) {
  PermutatorInstruction instr;
  // Left unmasked, bits 11 to 15 of this value would spill into in_sel and byte_swap of the same
  // lane.
  instr.in_idx[0] = 0xFFFF;
  instr.in_sel[1] = 0xFF;
  // 0x0801 is 2049, bit 11 plus bit 0. Only the low 11 bits survive, which leaves 1.
  instr.out_idx[2] = 0x0801;
  const PermutatorInstruction back = Unpack(instr.Pack());
  EXPECT_EQ(back.in_idx[0], 0x7FF);
  EXPECT_EQ(back.in_sel[1], 0xF);
  EXPECT_EQ(back.out_idx[2], 1);
  EXPECT_EQ(back.in_sel[0], 0);  // no bleed into the neighbouring field
}

TEST(PermutatorPack, RandomInstructionsRoundTrip) {
  // The fixed seed gives the same 200 instructions on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    PermutatorInstruction instr;
    for (int l = 0; l < 16; ++l) {
      // The remainders keep each value within its field width. A larger one would lose bits in
      // Pack() and could not compare equal afterwards.
      instr.in_idx[l] = rng() % 2048;
      instr.in_sel[l] = rng() % 16;
      instr.byte_swap[l] = rng() & 1;
      instr.zero_out0[l] = rng() & 1;
      instr.zero_out1[l] = rng() & 1;
      instr.out_idx[l] = rng() % 2048;
      instr.out_en0[l] = rng() & 1;
      instr.out_en1[l] = rng() & 1;
    }
    ASSERT_EQ(Unpack(instr.Pack()), instr);
  }
}

TEST(PermutatorPackDeathTest, UnpackRejectsWrongSize) {
  EXPECT_CHECK_FAILURE(Unpack(std::vector<int8_t>(63, 0)), "Packed data size mismatch");
}

TEST(PermutatorInstructionEquality, ComparesEveryArray) {
  PermutatorInstruction a;
  PermutatorInstruction b;
  EXPECT_EQ(a, b);
  // The last lane of one array is the only difference, so a comparison that stops early or skips
  // out_en1 would still report equality.
  b.out_en1[15] = true;
  EXPECT_FALSE(a == b);
}

TEST(PermutatorPrint, AllZeroInstruction) {
  std::ostringstream os;
  os << PermutatorInstruction{};
  const std::string ints = "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]";
  const std::string bools = "[FFFFFFFFFFFFFFFF]";
  // Integer arrays print with separators, flag arrays as an unbroken run of T and F. The blank
  // line after the opening brace is part of the format.
  EXPECT_EQ(os.str(), "{\n\n\tin_idx=" + ints + "\n\tin_sel=" + ints + "\n\tbyte_swap=" + bools +
                          "\n\tzero_out0=" + bools + "\n\tzero_out1=" + bools + "\n\tout_idx=" +
                          ints + "\n\tout_en0=" + bools + "\n\tout_en1=" + bools + "\n}");
}

TEST(PermutatorPrint, RunHeaderAndInstructions) {
  PermutatorRun run;
  run.it_len = 3;
  run.step_in = 4;
  run.step_out = 5;
  // Set to a nonzero value although the expected text has no trace of it: the header shows it_len
  // and the two steps, not the offsets.
  run.offset_in = 99;
  run.instrs.push_back(AllMax());
  std::ostringstream instr_text;
  instr_text << AllMax();
  EXPECT_THAT(instr_text.str(), HasSubstr("\n\tin_sel=[15, 15,"));
  EXPECT_THAT(instr_text.str(), HasSubstr("\n\tout_en1=[TTTTTTTTTTTTTTTT]"));
  std::ostringstream os;
  os << run;
  EXPECT_EQ(os.str(), "PermutatorRun[it_len=3, step_in=4, step_out=5\n" + instr_text.str() + "\n]");
}

// A small machine: 4 input rows of 16 words, 4 output rows of 32 bytes filled with a marker.
class PermutatorRunTest : public ::testing::Test {
 protected:
  // Input bytes stay at or below 0x3F, since SetUp() fills only 64 words, so a byte that still
  // reads 0x55 was not copied from the input.
  static constexpr uint8_t kUntouched = 0x55;
  void SetUp() override {
    in_.resize(4 * 16);
    for (size_t i = 0; i < in_.size(); ++i)
      in_[i] = static_cast<uint16_t>(0x1000 * (i / 16) + 0x0100 * (i % 16) + i);
    out_.assign(4 * 32, kUntouched);
  }
  // The model takes the index of the last instruction, not a count, hence size() - 1. An empty
  // list would wrap to 0xFFFFFFFF, so callers must pass at least one instruction. it_len counts
  // the repeats after the first pass, so the default 0 runs the program once.
  void Run(const std::vector<PermutatorInstruction>& instrs, uint32_t it_len = 0,
           uint32_t step_in = 0, uint32_t step_out = 0) {
    PermutatorRunImpl(instrs, out_, in_, static_cast<uint32_t>(instrs.size() - 1), it_len, step_in,
                      step_out);
  }
  std::vector<uint16_t> in_;
  std::vector<uint8_t> out_;
};

TEST_F(PermutatorRunTest, CopiesOneRowWordForWord) {
  PermutatorInstruction instr;
  for (int l = 0; l < 16; ++l) {
    // Lane l gathers word 2 * 16 + l and selects its own word, so input words 32 to 47 go
    // unchanged to output row 1, bytes 32 to 63.
    instr.in_idx[l] = 2;
    instr.in_sel[l] = l;
    instr.out_idx[l] = 1;
    instr.out_en0[l] = instr.out_en1[l] = true;
  }
  Run({instr});
  for (int l = 0; l < 16; ++l) {
    EXPECT_EQ(out_[32 + 2 * l], in_[32 + l] & 0xFF);
    EXPECT_EQ(out_[32 + 2 * l + 1], in_[32 + l] >> 8);
  }
  // The first bytes of rows 0 and 2 border the written row and must keep the marker.
  EXPECT_EQ(out_[0], kUntouched);
  EXPECT_EQ(out_[64], kUntouched);
}

TEST_F(PermutatorRunTest, SelectsAWordGatheredByAnotherLane) {
  PermutatorInstruction instr;
  instr.in_idx[5] = 3;  // lane 5 gathers word 3 * 16 + 5
  instr.in_sel[0] = 5;
  instr.out_en0[0] = instr.out_en1[0] = true;
  Run({instr});
  EXPECT_EQ(out_[0], in_[53] & 0xFF);
  EXPECT_EQ(out_[1], in_[53] >> 8);
  EXPECT_EQ(out_[2], kUntouched);  // lanes with no enable write nothing
}

TEST_F(PermutatorRunTest, ByteSwapExchangesHighAndLow) {
  PermutatorInstruction instr;
  instr.in_idx[0] = 1;
  instr.byte_swap[0] = true;
  instr.out_en0[0] = instr.out_en1[0] = true;
  Run({instr});
  EXPECT_EQ(out_[0], in_[16] >> 8);
  EXPECT_EQ(out_[1], in_[16] & 0xFF);
}

TEST_F(PermutatorRunTest, ZeroFlagsClearTheirByteOnly) {
  PermutatorInstruction instr;
  instr.in_idx[3] = 1;
  instr.in_sel[3] = 3;
  // Lane 3 owns output bytes 6 and 7 and carries input word 19. Only the odd byte is cleared, so
  // byte 6 must still show the low half of the word.
  instr.zero_out1[3] = true;
  instr.out_en0[3] = instr.out_en1[3] = true;
  instr.zero_out0[4] = true;
  instr.out_en0[4] = true;
  Run({instr});
  EXPECT_EQ(out_[6], in_[19] & 0xFF);
  EXPECT_EQ(out_[7], 0);
  EXPECT_EQ(out_[8], 0);
  EXPECT_EQ(out_[9], kUntouched);
}

TEST_F(PermutatorRunTest, NoEnableWritesNothing) {
  PermutatorInstruction instr = AllMax();
  // Every lane gathers even when it writes nothing, so row 2047 would be an out-of-range read
  // here. The rows are lowered to leave the enables as the only thing tested.
  instr.in_idx.fill(0);
  instr.out_idx.fill(0);
  instr.out_en0.fill(false);
  instr.out_en1.fill(false);
  Run({instr});
  EXPECT_EQ(out_, std::vector<uint8_t>(out_.size(), kUntouched));
}

TEST_F(PermutatorRunTest, LaterInstructionsOverwriteEarlierOnes) {
  PermutatorInstruction first;
  first.out_en0[0] = first.out_en1[0] = true;  // word 0
  PermutatorInstruction second;
  // Lane 1 gathers word 2 * 16 + 1 = 33 and lane 0 selects it. With out_en1 alone, only byte 1 is
  // replaced and byte 0 keeps the value from the first instruction.
  second.in_idx[1] = 2;
  second.in_sel[0] = 1;
  second.out_en1[0] = true;
  Run({first, second});
  EXPECT_EQ(out_[0], in_[0] & 0xFF);
  EXPECT_EQ(out_[1], in_[33] >> 8);
}

TEST_F(PermutatorRunTest, StepsAdvanceInputWordsAndOutputHalfWords) {
  PermutatorInstruction instr;
  instr.out_en0[0] = instr.out_en1[0] = true;
  // step_out 16 is one 32-byte output row per iteration; step_in 16 one input row.
  Run({instr}, /*it_len=*/2, /*step_in=*/16, /*step_out=*/16);
  // it_len 2 means three passes, at iterations 0, 1 and 2. Row 3, from byte 96, stays out of
  // reach.
  for (int it = 0; it < 3; ++it) {
    EXPECT_EQ(out_[32 * it], in_[16 * it] & 0xFF);
    EXPECT_EQ(out_[32 * it + 1], in_[16 * it] >> 8);
  }
  EXPECT_EQ(out_[96], kUntouched);
}

TEST_F(PermutatorRunTest, ItLenZeroRunsOnce) {
  int fetches = 0;
  PermutatorInstruction instr;
  PermutatorRunImpl(
      [&](uint32_t) {
        ++fetches;
        return instr;
      },
      [](uint64_t, uint8_t) {}, [](uint64_t) -> uint16_t { return 0; }, 1, 0, 0, 0);
  // The last index 1 names two instructions, each fetched once. With it_len 2 below, three
  // iterations of two instructions make 6 fetches.
  EXPECT_EQ(fetches, 2);
  fetches = 0;
  PermutatorRunImpl(
      [&](uint32_t) {
        ++fetches;
        return instr;
      },
      [](uint64_t, uint8_t) {}, [](uint64_t) -> uint16_t { return 0; }, 1, 2, 0, 0);
  EXPECT_EQ(fetches, 6);  // refetched in every iteration
}

TEST_F(PermutatorRunTest, CallbackFormReadsEveryLaneAndReportsRelativeAddresses) {
  PermutatorInstruction instr;
  instr.in_idx[7] = 2;
  instr.out_idx[0] = 1;
  instr.out_en1[0] = true;
  std::vector<uint64_t> reads;
  std::vector<uint64_t> writes;
  PermutatorRunImpl([&](uint32_t) { return instr; },
                    [&](uint64_t a, uint8_t) { writes.push_back(a); },
                    [&](uint64_t a) -> uint16_t {
                      reads.push_back(a);
                      return 0;
                    },
                    0, 1, 3, 5);
  // Two iterations of 16 lanes, read in lane order. Lane 7 reads 2 * 16 + 7 = 39, then 42 after
  // step_in 3. Its enables are off, yet the reads still happen.
  ASSERT_EQ(reads.size(), 32u);
  EXPECT_EQ(reads[7], 39u);
  EXPECT_EQ(reads[16 + 7], 42u);
  EXPECT_EQ(reads[16 + 0], 3u);
  // Row 1, lane 0, odd byte is 32 + 1 = 33. step_out counts 16-bit units, so 5 moves the next
  // iteration on by 10 bytes, to 43.
  EXPECT_EQ(writes, (std::vector<uint64_t>{33, 43}));
}

TEST(PermutatorRunCallbacks, EmptyCallbackThrowsBadFunctionCall) {
  EXPECT_THROW(
      PermutatorRunImpl(
          nullptr, [](uint64_t, uint8_t) {}, [](uint64_t) -> uint16_t { return 0; }, 0, 0, 0, 0),
      std::bad_function_call);
}

struct BadProgramCase {
  const char* name;
  // Changes the second instruction of the program. It works on the unpacked arrays, so it can set
  // in_sel to 16, a value that the 4-bit packed field cannot hold.
  std::function<void(PermutatorInstruction&)> edit;
  uint32_t it_len;
  // With 17, lane 15 reads word 15 + 17 = 32 in iteration 1, the first word past the 32-word
  // input, while lanes 0 to 14 still fit.
  uint32_t step_in;
  // When it_len and step_out are both 0xFFFFFFFF, the last iteration starts at byte 2 * 4294967295
  // * 4294967295 = 36893488130239234050. That exceeds 64 bits, and the expected message still
  // spells it out exactly.
  uint32_t step_out;
  const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const BadProgramCase& c, std::ostream* os) { *os << c.name; }

class PermutatorRunBoundsTest : public ::testing::TestWithParam<BadProgramCase> {};

TEST_P(PermutatorRunBoundsTest, RejectsAddressesOutsideTheBuffersBeforeWriting) {
  const BadProgramCase& c = GetParam();
  std::vector<uint16_t> in(2 * 16, 0x1234);  // two input rows
  std::vector<uint8_t> out(2 * 32, 0x55);    // two output rows
  // A valid first instruction that would write bytes 0 and 1. Where only the second one is bad,
  // the untouched output at the end shows that the whole program is checked before any write.
  PermutatorInstruction good;
  good.out_en0[0] = good.out_en1[0] = true;
  PermutatorInstruction bad;
  c.edit(bad);
  const std::vector<PermutatorInstruction> program = {good, bad};
  try {
    PermutatorRunImpl(program, out, in, 1, c.it_len, c.step_in, c.step_out);
    FAIL() << "no error for " << c.name;
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
  }
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x55)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PermutatorRunBoundsTest,
    ::testing::Values(
        BadProgramCase{"read_row", [](PermutatorInstruction& i) { i.in_idx[4] = 2; }, 0, 0, 0,
                       "Permutator instruction 1 lane 4 reads input word 36"},
        BadProgramCase{"read_step", [](PermutatorInstruction&) {}, 1, 17, 0,
                       "Permutator instruction 0 lane 15 reads input word 32 in iteration 1"},
        BadProgramCase{"write_row",
                       [](PermutatorInstruction& i) {
                         // Row 2, lane 2, odd byte is 2 * 32 + 2 * 2 + 1 = 69, past the 64-byte
                         // output.
                         i.out_idx[2] = 2;
                         i.out_en1[2] = true;
                       },
                       0, 0, 0, "Permutator instruction 1 lane 2 writes output byte 69"},
        BadProgramCase{"write_step", [](PermutatorInstruction& i) { i.out_en0[0] = true; }, 1, 0,
                       32, "Permutator instruction 0 lane 0 writes output byte 64 in iteration 1"},
        BadProgramCase{"huge_step", [](PermutatorInstruction& i) { i.out_en0[0] = true; },
                       0xFFFFFFFF, 0, 0xFFFFFFFF,
                       "instruction 0 lane 0 writes output byte 36893488130239234050"},
        BadProgramCase{"selection", [](PermutatorInstruction& i) { i.in_sel[9] = 16; }, 0, 0, 0,
                       "Permutator instruction 1 lane 9 selects gathered word 16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PermutatorRunBounds, RejectsInstructionCountBeyondTheArray) {
  std::vector<uint16_t> in(16);
  std::vector<uint8_t> out(32);
  const std::vector<PermutatorInstruction> program(2);
  EXPECT_THROW(
      {
        try {
          PermutatorRunImpl(program, out, in, 2, 0, 0, 0);
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("names instruction 2 but holds 2"));
          // Rethrown so that EXPECT_THROW sees the exception; swallowing it here would fail the
          // test.
          throw;
        }
      },
      std::runtime_error);
}

TEST(PermutatorRunOffsets, PlaceTheRunInsideTheMemories) {
  std::vector<uint16_t> in(3 * 16);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>(i + 1);
  std::vector<uint8_t> out(3 * 32, 0);
  PermutatorRun run;
  run.instrs.resize(1);
  run.instrs[0].out_en0[1] = true;
  run.offset_in = 16;
  run.offset_out = 16;  // 32 bytes
  run.Run(in, out);
  // Lane 1 selects the word lane 0 gathered: input word 16 holds 17.
  EXPECT_EQ(out[32 + 2], 17);
  // Of 96 bytes only byte 34 is nonzero: out_en1 is off, so the high half of the word is not
  // written.
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 95);

  PermutatorSolution solution{{run, run}};
  // Both runs share the same memories, and the offset alone moves the second result to 32 * 2 = 64
  // bytes.
  solution.runs[1].offset_out = 32;
  solution.Run(in, out);
  EXPECT_EQ(out[64 + 2], 17);
}

TEST(PermutatorRunOffsets, RejectsOffsetsBeyondTheMemories) {
  std::vector<uint16_t> in(16);
  std::vector<uint8_t> out(32);
  PermutatorRun run;
  run.instrs.resize(1);
  run.offset_in = 17;
  EXPECT_THROW(run.Run(in, out), std::runtime_error);
  // Back in range, so the next failure can only come from the output side, where 17 units are 34
  // bytes against a 32-byte memory.
  run.offset_in = 0;
  run.offset_out = 17;
  EXPECT_THROW(run.Run(in, out), std::runtime_error);
  run.offset_out = 1;  // the run itself now writes past the end
  run.instrs[0].out_idx[0] = 0;
  // Lane 15 writes byte 30 of its row. The offset of 2 bytes moves it to 32, the first byte past
  // the end.
  run.instrs[0].out_en0[15] = true;
  EXPECT_THROW(run.Run(in, out), std::runtime_error);
}

TEST(PermutatorRunOffsets, RunWithoutInstructionsDoesNothing) {
  std::vector<uint16_t> in;
  std::vector<uint8_t> out;
  PermutatorRun run;
  // Far beyond the empty input, so the run must return before it checks offsets.
  run.offset_in = 1000;
  EXPECT_NO_THROW(run.Run(in, out));
}

TEST(PermutatorSolutionLatency, CountsItLenNotIterations) {
  const Arch arch = Arch::FromString("arch: \"AXOM180R0003_R\"").value();
  PermutatorRun once;
  once.instrs.resize(5);
  PermutatorRun repeated;
  repeated.instrs.resize(2);
  repeated.it_len = 4;
  EXPECT_EQ((PermutatorSolution{{once}}).Latency(arch), 3u);
  // A run costs its instruction count times it_len, plus 3: 5 * 0 + 3 for the first and 2 * 4 + 3
  // = 11 for the second, 14 in total.
  EXPECT_EQ((PermutatorSolution{{once, repeated}}).Latency(arch), 3u + 2 * 4 + 3);
  EXPECT_EQ(PermutatorSolution{}.Latency(arch), 0u);
}

}  // namespace
}  // namespace nyra::reshaper
