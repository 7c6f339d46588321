// The main IP's image: header and stream layout, the units a program may name, the failures
// of encoding, and instructions decoded back from the image.
#include "axo/axo_orvik2c/ip-api/src/encoding/encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/ip_image.h"

namespace nyra::axo {
namespace {

// Parses the one-line text form that names a preset. Tests that need a variant take the result and
// change its unit counts before building an encoder from it.
Arch Preset(const char* name) { return Arch::FromString(std::string("arch: ") + name).value(); }

// Assembles a little-endian word from a byte offset: bytes FE CA 00 00 read as 0xCAFE. Access goes
// through `at`, so an image shorter than expected throws instead of reading past its end.
uint32_t WordAt(const std::vector<uint8_t>& image, std::size_t at) {
  uint32_t w = 0;
  for (int b = 0; b < 4; ++b) w |= uint32_t{image.at(at + b)} << (8 * b);
  return w;
}

// `at` counts bytes and `count` counts words, so (4096, 16) covers bytes 4096 to 4159.
std::vector<uint32_t> WordsAt(const std::vector<uint8_t>& image, std::size_t at,
                              std::size_t count) {
  std::vector<uint32_t> words;
  for (std::size_t i = 0; i < count; ++i) words.push_back(WordAt(image, at + 4 * i));
  return words;
}

class Orvik2cEncoder : public ::testing::Test {
 protected:
  // A record of kind R with every flag of the unit's order false, bit `on` of `decs` set.
  template <typename R>
  R Record(const Unit& unit, int on = -1) const {
    // Every semaphore of the order gets an explicit entry, even when false, because encoding
    // throws on a record that lacks one. The default `on` of -1 equals no index and leaves all
    // decrements false.
    R r;
    const FlagOrder& order = encoder_.FlagOrders().at(unit);
    for (std::size_t i = 0; i < order.decs.size(); ++i) r.decs[order.decs[i]] = int(i) == on;
    for (const Sema& s : order.incs) r.incs[s] = false;
    // Only record kinds with a `local_addr` list get the single entry 5; for the others the branch
    // is discarded at compile time.
    if constexpr (requires { r.local_addr.push_back(0); }) r.local_addr = {5};
    return r;
  }

  const Unit conv0_{Mod::Convolution, 0};
  const Unit load0_{Mod::LoadTile, 0};
  const Unit store0_{Mod::StoreTile, 0};
  const Unit store1_{Mod::StoreTile, 1};
  // Must stay declared before `encoder_`: members are initialised in declaration order, and the
  // encoder is built from this architecture.
  Arch arch_ = Preset("AXOM180R0003");
  Encoder encoder_{arch_};
};

TEST_F(Orvik2cEncoder, AnEmptyProgramIsOneBlockOfZeros) {
  const std::vector<uint8_t> image = encoder_({});
  EXPECT_EQ(image, std::vector<uint8_t>(4096, 0));
  // 13 units: 13 * 64 header bits, rounded to the 512-bit bus: 128 bytes, padded to 4096.
  EXPECT_EQ(EmptyIpImage(arch_, 13).size(), 4096u);
  // 600 slots of 8 bytes are already a whole number of 64-byte bus words (75), so only the padding
  // to 4096-byte blocks enlarges this header.
  EXPECT_EQ(EmptyIpImage(arch_, 600).size(), 8192u);  // 4800 header bytes
}

TEST_F(Orvik2cEncoder, StreamsFollowUnitOrderWhileTheHeaderListsLoadsFirst) {
  // Decrement 3 is set here and none in `mstore`, which helps tell the two instructions of the
  // stream apart.
  const StoreTile store = Record<StoreTile>(store0_, 3);
  const MatMulStoreTile mstore = Record<MatMulStoreTile>(store0_);
  LoadTile load = Record<LoadTile>(load0_, 0);
  load.ddr_offset = 0xCAFE;
  const std::vector<uint8_t> image = encoder_({{load0_, {load}}, {store0_, {store, mstore}}});

  // One block each for the header, the StoreTile stream and the LoadTile stream: each stream is
  // padded to a block of its own.
  ASSERT_EQ(image.size(), 3u * 4096);
  // Header slots: LoadTile 0 is unit 9 of the order, StoreTile 0 unit 11.
  EXPECT_EQ(WordAt(image, 72), 8192u);
  // A slot is 8 bytes: the stream's byte offset in the image, then its number of instructions.
  // Slot 9 therefore starts at byte 72 and slot 11 at byte 88.
  EXPECT_EQ(WordAt(image, 76), 1u);
  EXPECT_EQ(WordAt(image, 88), 4096u);
  EXPECT_EQ(WordAt(image, 92), 2u);
  for (std::size_t at = 0; at < 4096; at += 4) {
    if (at == 72 || at == 76 || at == 88 || at == 92) continue;
    EXPECT_EQ(WordAt(image, at), 0u) << at;
  }
  // The StoreTile stream first: two 256-bit instructions, then zero padding.
  std::vector<uint32_t> stores = encoder_.EncodeInstruction(store0_, store);
  const std::vector<uint32_t> second = encoder_.EncodeInstruction(store0_, mstore);
  stores.insert(stores.end(), second.begin(), second.end());
  EXPECT_EQ(WordsAt(image, 4096, 16), stores);
  // The two instructions fill 64 bytes of the block, which leaves (4096 - 64) / 4 = 1008 words of
  // padding.
  EXPECT_EQ(WordsAt(image, 4096 + 64, 1008), std::vector<uint32_t>(1008, 0));
  EXPECT_EQ(WordsAt(image, 8192, 16), encoder_.EncodeInstruction(load0_, load));
  EXPECT_EQ(WordsAt(image, 8192 + 64, 1008), std::vector<uint32_t>(1008, 0));
  // Encoding the same program again must give the same image, so nothing left over from the first
  // call may affect the second.
  EXPECT_EQ(encoder_({{load0_, {load}}, {store0_, {store, mstore}}}), image);
}

TEST_F(Orvik2cEncoder, AnEmptyListTakesTheCurrentSizeAndNoBytes) {
  // A unit listed without instructions still gets an offset, unlike a unit absent from the
  // program, whose slot stays 0. Convolution 0 shares offset 4096 with the StoreTile stream
  // because it adds no bytes, and LoadTile 0 gets 8192, the very end of the image. Only the count
  // of 0 marks these streams as empty.
  const std::vector<uint8_t> image =
      encoder_({{conv0_, {}}, {store1_, {Record<StoreTile>(store1_)}}, {load0_, {}}});
  ASSERT_EQ(image.size(), 2u * 4096);
  EXPECT_EQ(WordAt(image, 0), 4096u);  // Convolution 0: slot 0
  EXPECT_EQ(WordAt(image, 4), 0u);
  EXPECT_EQ(WordAt(image, 96), 4096u);  // StoreTile 1: slot 12
  EXPECT_EQ(WordAt(image, 100), 1u);
  EXPECT_EQ(WordAt(image, 72), 8192u);  // LoadTile 0 after the StoreTile stream
  EXPECT_EQ(WordAt(image, 76), 0u);
}

TEST_F(Orvik2cEncoder, RefusesUnitsThatAreNotInTheArchitecture) {
  // The preset's convolution units are 0 to 5, so this index is one past the last; `weights` is of
  // a kind the preset has none of.
  const Unit conv6{Mod::Convolution, 6};
  const Unit weights{Mod::LoadWeight, 0};
  for (const Unit& unit : {conv6, weights}) {
    Encoder::Program program{{unit, {}}};
    // Only the second unit carries an instruction; the first is refused although its list is
    // empty.
    if (unit.type == Mod::LoadWeight) program[unit].push_back(Record<LoadTile>(load0_));
    try {
      encoder_(program);
      // A non-fatal failure, so the loop still tries the other unit.
      ADD_FAILURE() << "expected std::runtime_error for " << unit;
    } catch (const std::runtime_error& e) {
      std::ostringstream name;
      name << unit;
      EXPECT_EQ(std::string(e.what()),
                "Unit " + name.str() + " of the program is not a unit of the architecture");
    }
  }
}

TEST_F(Orvik2cEncoder, RecordsNeedAnEncoderOfTheirKindAndEveryFlagOfTheOrder) {
  EXPECT_THROW(encoder_({{store0_, {Record<LoadTile>(load0_)}}}), std::out_of_range);
  EXPECT_THROW(encoder_.EncodeInstruction(load0_, Record<Convolution>(conv0_)), std::out_of_range);

  StoreTile store = Record<StoreTile>(store0_);
  // One missing decrement is enough to fail: the encoder looks up each semaphore of the order and
  // does not take an absent one as false.
  store.decs.erase(store.decs.begin());
  try {
    encoder_({{store0_, {store}}});
    FAIL() << "expected std::out_of_range";
  } catch (const std::out_of_range& e) {
    // This is the text of libstdc++'s `std::map::at`, so the expectation depends on that standard
    // library.
    EXPECT_STREQ(e.what(), "map::at");
  }
}

TEST_F(Orvik2cEncoder, FlagBitsFollowTheOrderAndIgnoreOtherSemaphores) {
  const FlagOrder& order = encoder_.FlagOrders().at(store0_);
  StoreTile store = Record<StoreTile>(store0_, 4);
  store.incs[order.incs[11]] = true;
  const std::vector<uint32_t> words = encoder_.EncodeInstruction(store0_, store);
  // decs at bits 137..148, incs at 149..160 (N = 12): decs bit 4 is bit 141, incs bit 11 is
  // bit 160; nothing else of words 4 and 5 is set.
  EXPECT_EQ(words[4], 1u << (141 - 128));
  EXPECT_EQ(words[5], 1u << (160 - 160));
  StoreTile extra = store;
  // This semaphore joins two other units and is not in StoreTile 0's order. An extra entry is
  // dropped silently, whereas a missing one throws.
  extra.decs[Sema{Unit{Mod::Act, 2}, Unit{Mod::Convolution, 5}, Mem::AccMem, 0}] = true;
  EXPECT_EQ(encoder_.EncodeInstruction(store0_, extra), words);
  StoreTile quiet = Record<StoreTile>(store0_);
  EXPECT_EQ(encoder_.EncodeInstruction(store0_, quiet)[4], 0u);
}

TEST_F(Orvik2cEncoder, InstructionsDecodeBackFromTheirWords) {
  MatMul matmul = Record<MatMul>(conv0_, 7);
  matmul.lock_group = 2;
  matmul.input_width = 1000;
  matmul.pack_mode = PackMode::Mask;
  const std::vector<uint32_t> words = encoder_.EncodeInstruction(conv0_, matmul);
  EXPECT_EQ(std::get<MatMul>(encoder_.Decode(conv0_, words)), matmul);

  std::vector<uint32_t> unknown = words;
  // Setting the low three bits gives opcode 7 whatever opcode the valid instruction had.
  unknown[0] |= 7;  // no convolution-unit format has opcode 7
  EXPECT_THROW(encoder_.Decode(conv0_, unknown), std::runtime_error);
  // The words are still the valid ones, so it is the unit, absent from the preset, that causes
  // this failure.
  EXPECT_THROW(encoder_.Decode(Unit{Mod::LoadWeight, 0}, words), std::runtime_error);
  // Lengths are in bits and belong to the unit, not to the record kind: 16 words for a load, 8 for
  // a store, as in the streams checked above.
  EXPECT_EQ(encoder_.InstructionLength(load0_), 512u);
  EXPECT_EQ(encoder_.InstructionLength(store0_), 256u);
}

TEST(Orvik2cEncoderConstruction, RefusesArchitecturesItCannotEncodeFor) {
  // The reshaper IP has an Act unit but no flag order for it.
  EXPECT_THROW(Encoder(Preset("AXOM180R0003_R")), std::out_of_range);
  Arch no_act = Preset("AXOM180R0003");
  no_act.act_unit_count = 0;
  // The braces matter: `Encoder(no_act);` as a statement would declare a variable named `no_act`
  // instead of constructing an encoder from it.
  EXPECT_THROW(Encoder{no_act}, std::invalid_argument);
  Arch few_conv = Preset("AXOM180R0003");
  // Two convolution units cannot be shared out among the preset's three Act units.
  few_conv.convolution_unit_count = 2;
  EXPECT_THROW(Encoder{few_conv}, std::invalid_argument);
}

}  // namespace
}  // namespace nyra::axo
