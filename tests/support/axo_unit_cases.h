// The unit, memory and semaphore cases the generic and the first-generation IP share: printed
// forms, order and serialised form. Each IP's test instantiates the suite for its own unit
// types (`TypeParam` names Mod, Unit, Mem, Sema, SemaMap and AddressList). Address lists
// print through each IP's own printer, which only its test sees.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/nop_utils.h"

namespace nyra::axo::unit_cases {

// Runs one set of expectations on the unit, memory and semaphore types of whichever IP
// instantiates the suite. Values are built with MakeUnit or braces, streamed to text through
// UnitText, sorted, used as map keys and serialised, and each result is compared with a literal
// one. The tests hold no shared state. The suite is declared first, its tests are defined next,
// and the registration at the end must name them before an IP can instantiate it.
template <typename T>
std::string UnitText(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Mod is deduced from the argument while Unit is spelled out, so the same call works for each IP's
// type. Any type that takes a kind and an index in braces, in that order, will do.
template <typename Unit, typename Mod>
Unit MakeUnit(Mod type, uint32_t index) {
  return Unit{type, index};
}

// The fixture is empty; its parameter only carries the type bundle that the tests read back as
// TypeParam.
template <typename U>
class UnitTypesTest : public ::testing::Test {};

TYPED_TEST_SUITE_P(UnitTypesTest);

TYPED_TEST_P(UnitTypesTest, ModAndUnitPrint) {
  using Mod = typename TypeParam::Mod;
  using Unit = typename TypeParam::Unit;
  // Kinds are kept as plain numbers so that the table can include ones with no enumerator, such as
  // 7 and -1.
  struct Case {
    int32_t mod;
    const char* mod_text;
    const char* unit_text;
  };
  const Case cases[] = {
      {0, "Mod::Convolution", "Convolution<3>"},
      {1, "Mod::DepthwiseConv", "DepthwiseConv<3>"},
      {2, "Mod::Act", "Act<3>"},
      {3, "Mod::StoreTile", "StoreTile<3>"},
      {4, "Mod::LoadTile", "LoadTile<3>"},
      {5, "Mod::LoadWeight", "LoadWeight<3>"},
      // No permutator in either IP: the second generation's kind 6 has no name here.
      {6, "Mod::???", "Unknown<3>"},
      {7, "Mod::???", "Unknown<3>"},
      {-1, "Mod::???", "Unknown<3>"},
  };
  for (const Case& c : cases) {
    const Mod mod = static_cast<Mod>(c.mod);
    EXPECT_EQ(UnitText(mod), c.mod_text) << c.mod;
    EXPECT_EQ(UnitText(MakeUnit<Unit>(mod, 3)), c.unit_text) << c.mod;
  }
  EXPECT_EQ(UnitText(MakeUnit<Unit>(static_cast<Mod>(7), 12)), "Unknown<12>");
  // The index prints as unsigned: read as signed, 4294967295 would come out as -1.
  EXPECT_EQ(UnitText(MakeUnit<Unit>(Mod::Act, 4294967295u)), "Act<4294967295>");
}

TYPED_TEST_P(UnitTypesTest, MemPrints) {
  using Mem = typename TypeParam::Mem;
  struct Case {
    Mem mem;
    const char* text;
  };
  // An unknown memory type still prints its bank, and a bare constant such as Mem::WeightMem
  // stands for bank 0.
  const Case cases[] = {
      {Mem{0, 3}, "Mem::DataMem<3>"},
      {Mem{1, 1}, "Mem::AccMem<1>"},
      {Mem{2, 7}, "Mem::WeightMem<7>"},
      {Mem{3, 0}, "Mem::ExternalDataBuf<0>"},
      {Mem{4, 2}, "Mem::ExternalWeightBuf<2>"},
      {Mem{5, 9}, "Mem::Unknown<9>"},
      {Mem{-1, 4294967295u}, "Mem::Unknown<4294967295>"},
      {Mem::WeightMem, "Mem::WeightMem<0>"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnitText(c.mem), c.text);
  // The generic numbering of the external buffers.
  EXPECT_EQ((Mem{Mem::ExternalDataBuf, 1}), (Mem{.type = 3, .bank = 1}));
  EXPECT_EQ((Mem{Mem::ExternalWeightBuf, 0}), (Mem{.type = 4, .bank = 0}));
  // Compiles only while the constant converts to Mem implicitly, which other tests use when they
  // write a bare memory name.
  const Mem data = Mem::DataMem;
  EXPECT_EQ(data, (Mem{0, 0}));
}

TYPED_TEST_P(UnitTypesTest, SemaPrintsItsDependencyKind) {
  using Mod = typename TypeParam::Mod;
  using Unit = typename TypeParam::Unit;
  using Mem = typename TypeParam::Mem;
  using Sema = typename TypeParam::Sema;
  Sema s{MakeUnit<Unit>(Mod::Convolution, 1), MakeUnit<Unit>(Mod::LoadWeight, 0),
         Mem{Mem::WeightMem, 2}, 0};
  EXPECT_EQ(UnitText(s), "Sema(Convolution<1>,LoadWeight<0>,Mem::WeightMem<2>,RAW)");
  s.war = 1;
  EXPECT_EQ(UnitText(s), "Sema(Convolution<1>,LoadWeight<0>,Mem::WeightMem<2>,WAR)");
  // Only 0 prints as RAW; any other value, here 2, prints as WAR.
  s.war = 2;
  EXPECT_EQ(UnitText(s), "Sema(Convolution<1>,LoadWeight<0>,Mem::WeightMem<2>,WAR)");
  // Unknown parts are printed inside the semaphore by their own printers, and the known receiver
  // beside them keeps its name.
  s.from = MakeUnit<Unit>(static_cast<Mod>(6), 0);
  s.mem = Mem{5, 1};
  EXPECT_EQ(UnitText(s), "Sema(Unknown<0>,LoadWeight<0>,Mem::Unknown<1>,WAR)");
}

TYPED_TEST_P(UnitTypesTest, SemaSetsPrintActiveEntriesOnly) {
  using Mod = typename TypeParam::Mod;
  using Unit = typename TypeParam::Unit;
  using Mem = typename TypeParam::Mem;
  using Sema = typename TypeParam::Sema;
  using SemaMap = typename TypeParam::SemaMap;
  const Sema a{MakeUnit<Unit>(Mod::Act, 0), MakeUnit<Unit>(Mod::StoreTile, 1), Mem{Mem::DataMem, 3},
               0};
  const Sema b{MakeUnit<Unit>(Mod::LoadTile, 0), MakeUnit<Unit>(Mod::Convolution, 2),
               Mem{Mem::DataMem, 1}, 0};
  EXPECT_EQ(UnitText(SemaMap{}), "()");
  // Entries that are present but false print like an empty map, so the text alone cannot tell the
  // two apart.
  EXPECT_EQ(UnitText(SemaMap{{a, false}, {b, false}}), "()");
  // Each active entry is followed by a comma and a blank, the last one too, hence the ", )" at the
  // end.
  EXPECT_EQ(UnitText(SemaMap{{a, true}}), "(Sema(Act<0>,StoreTile<1>,Mem::DataMem<3>,RAW), )");
  // Map order, not insertion order: the Act unit's kind (2) orders before LoadTile's (4).
  EXPECT_EQ(UnitText(SemaMap{{b, true}, {a, true}}),
            "(Sema(Act<0>,StoreTile<1>,Mem::DataMem<3>,RAW), "
            "Sema(LoadTile<0>,Convolution<2>,Mem::DataMem<1>,RAW), )");
  EXPECT_EQ(UnitText(SemaMap{{b, true}, {a, false}}),
            "(Sema(LoadTile<0>,Convolution<2>,Mem::DataMem<1>,RAW), )");
}

TYPED_TEST_P(UnitTypesTest, UnitsOrderByKindThenIndex) {
  using Mod = typename TypeParam::Mod;
  using Unit = typename TypeParam::Unit;
  // Two Act units test the tie on kind, and Convolution<5> against DepthwiseConv<0> tests that a
  // smaller kind wins over a smaller index.
  std::vector<Unit> units = {
      MakeUnit<Unit>(Mod::LoadWeight, 9),   MakeUnit<Unit>(Mod::Act, 1),
      MakeUnit<Unit>(Mod::Convolution, 5),  MakeUnit<Unit>(Mod::Act, 0),
      MakeUnit<Unit>(Mod::LoadTile, 2),     MakeUnit<Unit>(Mod::StoreTile, 0),
      MakeUnit<Unit>(Mod::DepthwiseConv, 0)};
  std::sort(units.begin(), units.end());
  const std::vector<Unit> expected = {
      MakeUnit<Unit>(Mod::Convolution, 5), MakeUnit<Unit>(Mod::DepthwiseConv, 0),
      MakeUnit<Unit>(Mod::Act, 0),         MakeUnit<Unit>(Mod::Act, 1),
      MakeUnit<Unit>(Mod::StoreTile, 0),   MakeUnit<Unit>(Mod::LoadTile, 2),
      MakeUnit<Unit>(Mod::LoadWeight, 9)};
  EXPECT_EQ(units, expected);
  // The kind compares as a signed number, the index as an unsigned one.
  EXPECT_LT(MakeUnit<Unit>(static_cast<Mod>(-1), 0), MakeUnit<Unit>(Mod::Convolution, 0));
  // A signed comparison would read the large index as -1 and put it before 1.
  EXPECT_LT(MakeUnit<Unit>(Mod::Act, 1), MakeUnit<Unit>(Mod::Act, 4294967295u));
}

TYPED_TEST_P(UnitTypesTest, SemasOrderLexicographically) {
  using Mod = typename TypeParam::Mod;
  using Unit = typename TypeParam::Unit;
  using Mem = typename TypeParam::Mem;
  using Sema = typename TypeParam::Sema;
  using SemaMap = typename TypeParam::SemaMap;
  const Unit act = MakeUnit<Unit>(Mod::Act, 0);
  const Unit store = MakeUnit<Unit>(Mod::StoreTile, 1);
  const Sema raw{act, store, Mem{0, 3}, 0};
  const Sema war{act, store, Mem{0, 3}, 1};
  // Differing only in `war`, they are distinct keys.
  EXPECT_TRUE(raw < war);
  EXPECT_FALSE(war < raw);
  // A value must not order before itself; std::sort and std::map both depend on this.
  EXPECT_FALSE(raw < raw);
  EXPECT_EQ((SemaMap{{raw, true}, {war, true}}).size(), 2u);

  // Neighbours in the expected order differ in one deciding member while later members often pull
  // the other way, so comparing the members in a wrong sequence would change the result.
  std::vector<Sema> semas = {
      war,
      Sema{act, store, Mem{2, 0}, 0},
      Sema{act, store, Mem{0, 4}, 0},
      Sema{act, MakeUnit<Unit>(Mod::LoadTile, 0), Mem{0, 0}, 0},
      Sema{act, MakeUnit<Unit>(Mod::Act, 7), Mem{4, 9}, 1},
      raw,
      Sema{act, store, Mem{-1, 7}, 1},
      Sema{act, store, Mem{0, 3}, 0x80000000u},
      Sema{MakeUnit<Unit>(Mod::LoadWeight, 0), MakeUnit<Unit>(Mod::Convolution, 0), Mem{0, 0}, 0},
  };
  std::sort(semas.begin(), semas.end());
  // The order is sender, receiver, memory, then `war`. Act<7> leads although its memory type is 4,
  // because the receiver kind 2 is below StoreTile's 3. 0x80000000 counts as -2147483648 and so
  // comes before 0.
  const std::vector<Sema> expected = {
      Sema{act, MakeUnit<Unit>(Mod::Act, 7), Mem{4, 9}, 1},
      Sema{act, store, Mem{-1, 7}, 1},
      Sema{act, store, Mem{0, 3}, 0x80000000u},  // `war` compares as a signed number
      raw,
      war,
      Sema{act, store, Mem{0, 4}, 0},
      Sema{act, store, Mem{2, 0}, 0},
      Sema{act, MakeUnit<Unit>(Mod::LoadTile, 0), Mem{0, 0}, 0},
      Sema{MakeUnit<Unit>(Mod::LoadWeight, 0), MakeUnit<Unit>(Mod::Convolution, 0), Mem{0, 0}, 0},
  };
  EXPECT_EQ(semas, expected);

  // The sender's smaller kind orders first whatever the other members hold.
  EXPECT_TRUE((Sema{MakeUnit<Unit>(Mod::Convolution, 99), MakeUnit<Unit>(Mod::LoadWeight, 9),
                    Mem{4, 9}, 1}) < (Sema{MakeUnit<Unit>(Mod::DepthwiseConv, 0),
                                           MakeUnit<Unit>(Mod::Convolution, 0), Mem{0, 0}, 0}));
}

TYPED_TEST_P(UnitTypesTest, SerialiseAsSignedKindsAndUnsignedNumbers) {
  using Mod = typename TypeParam::Mod;
  using Unit = typename TypeParam::Unit;
  using Mem = typename TypeParam::Mem;
  using Sema = typename TypeParam::Sema;
  using SemaMap = typename TypeParam::SemaMap;
  // Structures of 2: kind -200 as I16, bank as U32; kind 5 and index 200.
  EXPECT_EQ(NopSerialize(Mem{-200, 0xffffffffu}),
            (std::vector<uint8_t>{0xb9, 2, 0x85, 0x38, 0xff, 0x82, 0xff, 0xff, 0xff, 0xff}));
  // Kind 5 fits in a single byte, while 200 is above 127 and needs a prefix byte before it.
  EXPECT_EQ(NopSerialize(MakeUnit<Unit>(Mod::LoadWeight, 200)),
            (std::vector<uint8_t>{0xb9, 2, 5, 0x80, 200}));

  // Four members: from, to, mem, then `war` unsigned.
  const Sema s{MakeUnit<Unit>(Mod::Act, 1), MakeUnit<Unit>(Mod::LoadTile, 2), Mem{3, 3},
               0xffffffffu};
  const std::vector<uint8_t> bytes = NopSerialize(s);
  // `war` is compared as signed but written as unsigned: 0xffffffff takes a prefix and four bytes
  // here, not the encoding of -1. Changing either side would break stored data or map order.
  const std::vector<uint8_t> expected = {0xb9, 4, 0xb9, 2, 2,    1,    0xb9, 2,    4,   2,
                                         0xb9, 2, 3,    3, 0x82, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(NopDeserialize<Sema>(bytes), s);

  // The default Sema with a false flag checks that inactive entries, which the printer skips,
  // still survive the round trip.
  const SemaMap map = {{s, true}, {Sema{}, false}};
  EXPECT_EQ(NopDeserialize<SemaMap>(NopSerialize(map)), map);
}

// A test defined above but left off this list makes googletest stop with an error, so a new
// TYPED_TEST_P has to be added here as well.
REGISTER_TYPED_TEST_SUITE_P(UnitTypesTest, ModAndUnitPrint, MemPrints, SemaPrintsItsDependencyKind,
                            SemaSetsPrintActiveEntriesOnly, UnitsOrderByKindThenIndex,
                            SemasOrderLexicographically, SerialiseAsSignedKindsAndUnsignedNumbers);

}  // namespace nyra::axo::unit_cases
