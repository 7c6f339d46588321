// The reshaper IP's encoder (preset AXOM180R0003_R): the RunReshaper layout, routing of the
// matrix loads by memory type, and the image with its header in the reshaper's unit order.
#include "axo/axo_orvik2c/ip-api/src/encoding/reshaper_encoder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/permutator_formats.h"
#include "tests/axo/axo_orvik2c/encoding/field_probe.h"

namespace nyra::axo {
namespace {

using testing::AllFlags;
using testing::FieldProbe;
using testing::Fixed;
using testing::FlagProbe;
using testing::Hex;
using testing::Probe;

// Yields a lambda without captures that takes a raw number and casts it to the member's own type,
// so one setter shape serves integers, bools and enums.
#define SET(R, m) [](R& r, uint32_t v) { r.m = static_cast<decltype(R::m)>(v); }

Arch Preset(const char* name) { return Arch::FromString(std::string("arch: ") + name).value(); }

// Reads a word with the lowest byte first: the bytes 00 10 00 00 give 4096. Each byte is widened
// to 32 unsigned bits before the shift, and at() throws instead of reading past the image.
uint32_t WordAt(const std::vector<uint8_t>& image, std::size_t at) {
  uint32_t w = 0;
  for (int b = 0; b < 4; ++b) w |= uint32_t{image.at(at + b)} << (8 * b);
  return w;
}

// The start is a byte offset but the count is in 32-bit words, so eight words span 32 bytes.
std::vector<uint32_t> WordsAt(const std::vector<uint8_t>& image, std::size_t at,
                              std::size_t count) {
  std::vector<uint32_t> words;
  for (std::size_t i = 0; i < count; ++i) words.push_back(WordAt(image, at + 4 * i));
  return words;
}

// Lists the fields from the lowest bit up; their order and widths are the expected layout. The
// fields before the flags take 12 + 17 + 17 + 11 + 11 + 15 + 15 + 1 = 99 bits, and o_step starts
// at bit 83.
std::vector<FieldProbe<RunReshaper>> RunReshaperProbes(const FlagOrder& o) {
  using R = RunReshaper;
  return {
      Probe<R>("code_addr", 12, SET(R, code_addr)),
      Probe<R>("input_addr", 17, SET(R, input_addr)),
      Probe<R>("output_addr", 17, SET(R, output_addr)),
      Probe<R>("iter_length", 11, SET(R, iter_length)),
      Probe<R>("iter_count", 11, SET(R, iter_count)),
      Probe<R>("i_step", 15, SET(R, i_step)),
      Probe<R>("o_step", 15, SET(R, o_step)),
      Fixed<R>("aux_flag", 1),
      FlagProbe<R>("decs", o.decs, &R::decs),
      FlagProbe<R>("incs", o.incs, &R::incs),
  };
}

class Orvik2cReshaperEncoder : public ::testing::Test {
 protected:
  const FlagOrder& Order(const Unit& unit) const { return encoder_.FlagOrders().at(unit); }

  // Takes the flags from the order of the given unit, so a record should be made for the unit on
  // which it will be encoded.
  template <typename R>
  R Record(const Unit& unit) const {
    R r;
    r.decs = AllFlags(Order(unit).decs, false);
    r.incs = AllFlags(Order(unit).incs, false);
    return r;
  }

  const Unit permutator_{Mod::Permutator, 0};
  const Unit load_{Mod::LoadTile, 0};
  const Unit store_{Mod::StoreTile, 0};
  const Unit weights_{Mod::LoadWeight, 0};
  // Must stay above encoder_: members are initialised in declaration order, and encoder_ is built
  // from arch_.
  Arch arch_ = Preset("AXOM180R0003_R");
  ReshaperEncoder encoder_{arch_};
};

TEST_F(Orvik2cReshaperEncoder, RunReshaperHasNoOpcodeAndNinetyNineBitsBeforeItsFlags) {
  const FlagOrder& o = Order(permutator_);
  ASSERT_EQ(o.decs.size(), 3u);
  const RunReshaperInstructionEncoder unit(arch_, permutator_, o);
  const RunReshaper base = Record<RunReshaper>(permutator_);
  testing::ExpectFields(unit, "RunReshaperInstructionEncoding", base, RunReshaperProbes(o));
  // 99 bits of fields plus three decs and three incs make 105; the instruction is then padded to
  // 128 bits, or four words.
  EXPECT_EQ(unit.Layouts().at(0).size, 105u);
  EXPECT_EQ(unit.length(), 128u);
  EXPECT_EQ(encoder_.InstructionLength(permutator_), 128u);

  EXPECT_EQ(Hex(encoder_.Encode(permutator_, {base})), Hex(std::vector<uint32_t>{0, 0, 0, 0}));
  // The last word is 0x1FB: bits 0 and 1 end o_step, bit 2 is aux_flag and stays 0, and bits 3 to
  // 8 are the six flags.
  RunReshaper largest = testing::Maximum(base, RunReshaperProbes(o));
  EXPECT_EQ(Hex(encoder_.Encode(permutator_, {largest})),
            Hex(std::vector<uint32_t>{~0u, ~0u, ~0u, 0x1FBu}));
  testing::ExpectRoundTrips<std::variant<RunReshaper>>(unit, base, RunReshaperProbes(o), 31);

  RunReshaper wide = base;
  // 4101 does not fit in 12 bits. The encoder keeps the low ones, giving 5, and nothing spills
  // into input_addr, which starts at bit 12 of the same word.
  wide.code_addr = 4096 + 5;
  EXPECT_EQ(encoder_.Encode(permutator_, {wide}).at(0), 5u);
}

TEST_F(Orvik2cReshaperEncoder, UnitLengthsAndTheRefusedArchitecture) {
  EXPECT_EQ(encoder_.InstructionLength(load_), 128u);
  EXPECT_EQ(encoder_.InstructionLength(store_), 128u);
  EXPECT_EQ(encoder_.InstructionLength(weights_), 128u);
  EXPECT_THROW(encoder_.InstructionLength(Unit{Mod::Act, 0}), std::out_of_range);
  // Written out with try and catch because EXPECT_THROW checks the type of the exception but not
  // its message.
  try {
    ReshaperEncoder main(Preset("AXOM180R0003"));
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Call with Reshaper IP Arch only");
  }
}

TEST_F(Orvik2cReshaperEncoder, MatrixLoadsGoByTheirDestinationMemory) {
  MatMulLoadTile load = Record<MatMulLoadTile>(weights_);
  // Thirteen one bits, one more than the weight-load address field holds, so the check below
  // expects 0xFFF.
  load.local_addr = {0x1FFF};
  load.dest_mem_type = MemType::WeightMem;
  try {
    encoder_({{load_, {load}}});
    FAIL() << "expected std::out_of_range";
  } catch (const std::out_of_range& e) {
    // This is the wording of std::map::at in libstdc++, so the check depends on that library.
    EXPECT_STREQ(e.what(), "map::at");
  }
  // On the weight-load unit: count 0 in one bit, the address in 12 bits.
  const std::vector<uint32_t> words = encoder_.Encode(weights_, {load});
  ASSERT_EQ(words.size(), 4u);
  // The mask covers 2 + 1 + 12 bits, and the expected value is 0x7FF9.
  EXPECT_EQ(words[0] & 0x7FFF, 0x1u | (0xFFFu << 3));

  // A data-memory load belongs to the tile-load unit; an output stride of 0 stands for the
  // input height (field 6, after 2 + 1 + 13 + 32 + 12 + 17 bits).
  MatMulLoadTile data = Record<MatMulLoadTile>(load_);
  data.local_addr = {3};
  data.input_height = 77;
  EXPECT_THROW(encoder_({{weights_, {data}}}), std::out_of_range);
  const std::vector<uint32_t> tile = encoder_.Encode(load_, {data});
  // Bit 77 is bit 13 of word 2. The 77 in the shift is that position; it merely equals the chosen
  // input height.
  EXPECT_EQ((tile[2] >> (77 - 64)) & 0xFFF, 77u);
  data.output_stride = 9;
  EXPECT_EQ((encoder_.Encode(load_, {data})[2] >> (77 - 64)) & 0xFFF, 9u);

  EXPECT_THROW(encoder_({{store_, {Record<RunReshaper>(permutator_)}}}), std::out_of_range);
}

// Even without instructions the header block is written, whereas Encode returns no words for an
// empty list.
TEST_F(Orvik2cReshaperEncoder, AnEmptyMapIsOneBlockOfZeros) {
  EXPECT_EQ(encoder_({}), std::vector<uint8_t>(4096, 0));
  EXPECT_TRUE(encoder_.Encode(permutator_, {}).empty());
}

TEST_F(Orvik2cReshaperEncoder, TwoRunsOfThePermutator) {
  RunReshaper first = Record<RunReshaper>(permutator_);
  first.code_addr = 7;
  RunReshaper second = first;
  second.o_step = 1;
  const std::vector<uint8_t> image = encoder_({{permutator_, {first, second}}});
  // One header block and one block for the stream, which is padded to 4096 bytes.
  ASSERT_EQ(image.size(), 8192u);
  EXPECT_EQ(WordAt(image, 0), 4096u);
  // The second header word counts instructions, not words or bytes.
  EXPECT_EQ(WordAt(image, 4), 2u);
  for (std::size_t at = 8; at < 4096; at += 4) EXPECT_EQ(WordAt(image, at), 0u) << at;
  // o_step at bit 83: bit 19 of word 2.
  EXPECT_EQ(WordsAt(image, 4096, 8), (std::vector<uint32_t>{7, 0, 0, 0, 7, 0, 1u << 19, 0}));
  // The two instructions take 8 of the block's 1024 words, which leaves 1016 of padding.
  EXPECT_EQ(WordsAt(image, 4096 + 32, 1016), std::vector<uint32_t>(1016, 0));
}

TEST_F(Orvik2cReshaperEncoder, StreamsFollowUnitOrderAndTheHeaderThePermutatorFirst) {
  MatMulLoadTile data = Record<MatMulLoadTile>(load_);
  data.local_addr = {1};
  MatMulLoadTile weights = Record<MatMulLoadTile>(weights_);
  weights.local_addr = {2};
  weights.dest_mem_type = MemType::WeightMem;
  const ReshaperEncoder::Program program{
      {permutator_, {Record<RunReshaper>(permutator_)}},
      {load_, {data}},
      {store_, {Record<MatMulStoreTile>(store_), Record<MatMulStoreTile>(store_)}},
      {weights_, {weights}},
  };
  const std::vector<uint8_t> image = encoder_(program);
  // One header block plus a block for each of the four streams. The header holds pairs of byte
  // offset and instruction count, so its slot order can differ from the order of the streams: the
  // permutator has slot 0 but its stream comes last, at 16384.
  ASSERT_EQ(image.size(), 5u * 4096);
  // Header slots: Permutator 0, LoadTile 1, StoreTile 2, LoadWeight 3.
  EXPECT_EQ(WordsAt(image, 0, 8), (std::vector<uint32_t>{16384, 1, 8192, 1, 4096, 2, 12288, 1}));
  EXPECT_EQ(WordsAt(image, 4096, 8), encoder_.Encode(store_, program.at(store_)));
  EXPECT_EQ(WordsAt(image, 8192, 4), encoder_.Encode(load_, {data}));
  EXPECT_EQ(WordsAt(image, 12288, 4), encoder_.Encode(weights_, {weights}));
  EXPECT_EQ(WordsAt(image, 16384, 4), encoder_.Encode(permutator_, program.at(permutator_)));
  // Encoding again must give the same bytes, so a call may not leave state in the encoder that
  // affects the next one.
  EXPECT_EQ(encoder_(program), image);
}

// The lists are empty, so the unit alone causes the refusal. The index counts too: LoadTile 0 is
// accepted above, LoadTile 1 is not. The type differs from the std::out_of_range thrown for a
// record on the wrong unit, and neither type derives from the other.
TEST_F(Orvik2cReshaperEncoder, RefusesUnitsOutsideTheReshaperIp) {
  EXPECT_THROW(encoder_({{Unit{Mod::Act, 0}, {}}}), std::runtime_error);
  EXPECT_THROW(encoder_({{Unit{Mod::LoadTile, 1}, {}}}), std::runtime_error);
}

}  // namespace
}  // namespace nyra::axo
