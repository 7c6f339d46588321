// Units, memories and semaphores of the second-generation IP: printed forms, order and
// serialised form.
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/nop_utils.h"

namespace nyra::axo {
namespace {

// Goes through the type's stream operator, so the expected strings below check `operator<<`
// itself.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

Unit U(Mod type, uint32_t index) { return Unit{type, index}; }

TEST(Orvik2cUnits, ModAndUnitPrint) {
  struct Case {
    Mod mod;
    const char* mod_text;
    const char* unit_text;
  };
  const Case cases[] = {
      {Mod::Convolution, "Mod::Convolution", "Convolution<3>"},
      {Mod::DepthwiseConv, "Mod::DepthwiseConv", "DepthwiseConv<3>"},
      {Mod::Act, "Mod::Act", "Act<3>"},
      {Mod::StoreTile, "Mod::StoreTile", "StoreTile<3>"},
      {Mod::LoadTile, "Mod::LoadTile", "LoadTile<3>"},
      {Mod::LoadWeight, "Mod::LoadWeight", "LoadWeight<3>"},
      {Mod::Permutator, "Mod::Permutator", "Permutator<3>"},
      {static_cast<Mod>(7), "Mod::???", "Unknown<3>"},
      {static_cast<Mod>(-1), "Mod::???", "Unknown<3>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.mod), c.mod_text);
    EXPECT_EQ(Text(U(c.mod, 3)), c.unit_text);
  }
  EXPECT_EQ(Text(U(static_cast<Mod>(9), 2)), "Unknown<2>");
  // The largest 32-bit index must print in full; a signed conversion on the way would give -1.
  EXPECT_EQ(Text(U(Mod::Act, 4294967295u)), "Act<4294967295>");
}

TEST(Orvik2cUnits, MemPrints) {
  struct Case {
    Mem mem;
    const char* text;
  };
  // The type numbers have a gap: 3 is unknown although 2 and 4 have names. An unknown type still
  // prints its bank, and a bare kind such as `Mem::WeightMem` means bank 0.
  const Case cases[] = {
      {Mem{0, 3}, "Mem::DataMem<3>"},         {Mem{1, 0}, "Mem::AccMem<0>"},
      {Mem{2, 7}, "Mem::WeightMem<7>"},       {Mem{3, 5}, "Mem::Unknown<5>"},
      {Mem{4, 1}, "Mem::ExternalDataBuf<1>"}, {Mem{5, 2}, "Mem::ExternalWeightBuf<2>"},
      {Mem{6, 0}, "Mem::Unknown<0>"},         {Mem{-1, 4294967295u}, "Mem::Unknown<4294967295>"},
      {Mem::WeightMem, "Mem::WeightMem<0>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.mem), c.text);
  const Mem data = Mem::DataMem;
  EXPECT_EQ(data, (Mem{0, 0}));
  // A kind name also serves as the type number inside braces, so both spellings must give the same
  // memory.
  EXPECT_EQ((Mem{Mem::AccMem, 2}), (Mem{.type = 1, .bank = 2}));
  EXPECT_EQ((Mem{Mem::ExternalWeightBuf, 0}), Mem::ExternalWeightBuf);
}

TEST(Orvik2cUnits, SemaPrintsItsDependency) {
  Sema s{U(Mod::Act, 0), U(Mod::StoreTile, 1), Mem{Mem::DataMem, 3}, 0};
  EXPECT_EQ(Text(s), "Sema(Act<0>,StoreTile<1>,Mem::DataMem<3>,RAW)");
  s.war = 1;
  EXPECT_EQ(Text(s), "Sema(Act<0>,StoreTile<1>,Mem::DataMem<3>,WAR)");
  // `war` is a number rather than a bool: 0 prints RAW, and 2 must print WAR just as 1 does.
  s.war = 2;
  EXPECT_EQ(Text(s), "Sema(Act<0>,StoreTile<1>,Mem::DataMem<3>,WAR)");
}

TEST(Orvik2cUnits, UnitsOrderByKindThenIndex) {
  // The index decides only between units of one kind: LoadWeight 9 sorts before Permutator 0,
  // while Act 0 and Act 1 are told apart by index.
  std::vector<Unit> units = {U(Mod::Permutator, 0),  U(Mod::LoadWeight, 9),   U(Mod::Act, 1),
                             U(Mod::Convolution, 5), U(Mod::Act, 0),          U(Mod::LoadTile, 2),
                             U(Mod::StoreTile, 0),   U(Mod::DepthwiseConv, 0)};
  std::sort(units.begin(), units.end());
  const std::vector<Unit> expected = {U(Mod::Convolution, 5), U(Mod::DepthwiseConv, 0),
                                      U(Mod::Act, 0),         U(Mod::Act, 1),
                                      U(Mod::StoreTile, 0),   U(Mod::LoadTile, 2),
                                      U(Mod::LoadWeight, 9),  U(Mod::Permutator, 0)};
  EXPECT_EQ(units, expected);
  // The kind compares as a signed number, the index as an unsigned one.
  EXPECT_LT(U(static_cast<Mod>(-1), 0), U(Mod::Convolution, 0));
  // Read as signed, 4294967295 would be -1 and sort before 1.
  EXPECT_LT(U(Mod::Act, 1), U(Mod::Act, 4294967295u));
}

TEST(Orvik2cUnits, SemasOrderLexicographically) {
  const Unit a = U(Mod::Act, 0);
  const Unit st = U(Mod::StoreTile, 1);
  // These two differ in the last field alone, so the comparison has to get past both units and the
  // memory to tell them apart.
  const Sema raw{a, st, Mem{0, 3}, 0};
  const Sema war{a, st, Mem{0, 3}, 1};
  EXPECT_TRUE(raw < war);
  EXPECT_FALSE(war < raw);
  // `std::sort` needs a strict order, in which no element is less than itself.
  EXPECT_FALSE(raw < raw);

  // Most entries share the first unit and part ways with `raw` at a later field, so each field
  // gets to decide: the second unit, the memory's type, its bank, then `war`.
  std::vector<Sema> semas = {
      war,
      Sema{a, st, Mem{2, 0}, 0},
      Sema{a, st, Mem{0, 4}, 0},
      Sema{a, U(Mod::LoadTile, 0), Mem{0, 0}, 0},
      Sema{U(Mod::Convolution, 2), U(Mod::Permutator, 0), Mem{5, 9}, 1},
      raw,
      Sema{a, st, Mem{-1, 7}, 1},
      Sema{a, st, Mem{0, 3}, 0x80000000u},
  };
  std::sort(semas.begin(), semas.end());
  // The first differing field settles the order. The Convolution entry leads despite its memory
  // type 5, type -1 comes before type 0, and 0x80000000, which is -2147483648 as a signed number,
  // comes before 0.
  const std::vector<Sema> expected = {
      Sema{U(Mod::Convolution, 2), U(Mod::Permutator, 0), Mem{5, 9}, 1},
      Sema{a, st, Mem{-1, 7}, 1},
      Sema{a, st, Mem{0, 3}, 0x80000000u},  // `war` compares as a signed number
      raw,
      war,
      Sema{a, st, Mem{0, 4}, 0},
      Sema{a, st, Mem{2, 0}, 0},
      Sema{a, U(Mod::LoadTile, 0), Mem{0, 0}, 0},
  };
  EXPECT_EQ(semas, expected);

  // A Permutator peer orders after every unit of every other kind.
  EXPECT_TRUE((Sema{a, U(Mod::LoadWeight, 100), Mem{5, 9}, 1}) <
              (Sema{a, U(Mod::Permutator, 0), Mem{0, 0}, 0}));
}

TEST(Orvik2cUnits, SerialiseAsSignedKindsAndUnsignedNumbers) {
  // Structure of 2: kind -200 as I16, bank as U32.
  EXPECT_EQ(NopSerialize(Mem{-200, 0xffffffffu}),
            (std::vector<uint8_t>{0xb9, 2, 0x85, 0x38, 0xff, 0x82, 0xff, 0xff, 0xff, 0xff}));
  // Kind 5 fits in a single byte, but 200 is above 127, the largest value libnop writes without a
  // marker, so 0x80 precedes it.
  EXPECT_EQ(NopSerialize(U(Mod::LoadWeight, 200)), (std::vector<uint8_t>{0xb9, 2, 5, 0x80, 200}));

  const Sema s{U(Mod::Act, 1), U(Mod::Permutator, 2), Mem{4, 3}, 0xffffffffu};
  const std::vector<uint8_t> bytes = NopSerialize(s);
  // Stops the test here if the output is too short for the two header bytes read next.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xb9);
  // Four members: two units, the memory and `war`. Only this outer header is pinned byte by byte;
  // the round trip below covers the rest.
  EXPECT_EQ(bytes[1], 4);
  EXPECT_EQ(NopDeserialize<Sema>(bytes), s);

  // Pairs a filled key with a value-initialised one, and true with false, so that neither keys nor
  // values can be dropped unnoticed.
  const SemaMap map = {{s, true}, {Sema{}, false}};
  EXPECT_EQ(NopDeserialize<SemaMap>(NopSerialize(map)), map);
}

}  // namespace
}  // namespace nyra::axo
