// The translator frame: unit and module tables, semaphore translation with the permutator
// rule, pack modes and memory types, Enqueue's two collections and the walk's dispatch.
#include "ip_translate/orvik2c/translator_base.h"
#include "support/check_failure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/nop_utils.h"
#include "ip_translate/orvik2c/translator_axo.h"
#include "ip_translate/orvik2c/translator_reshaper.h"
#include "ip_translate/orvik2c/unit_translation.h"
#include "translator_test_util.h"

namespace nyra::compile {
namespace {

namespace instr = instructions;
using testing::Key;
using testing::Program;
using testing::TestArch;
using testing::U;

// A small instruction that still needs both a unit and a buffer placement, which makes it fit for
// testing those lookups.
instr::MatMulStoreTile StoreOf(buffer::DBuf b) {
  return testing::Make<instr::MatMulStoreTile>([&](auto& s) { s.databuf = b; });
}

// Renders a value through its operator<<, so expectations can be written in the printed form of
// units and semaphores.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// One row of the module table. The way back has its own field, since the two directions are
// separate functions. In the rows below it equals `module`; the permutator, where the way back
// leads to a different name, has its own test.
struct ModuleCase {
  const char* name;
  Module module;
  axo::Mod mod;
  Module back;  // the compiler module of the IP unit
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

class ModuleTranslation : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleTranslation, MapsBothWaysWithTheSameIndex) {
  const ModuleCase& c = GetParam();
  EXPECT_EQ(Translate(c.module), c.mod);
  // Index 3 must survive in both directions: just the module part of a unit is mapped.
  EXPECT_EQ(TranslateUnit(U(c.module, 3)), (axo::Unit{c.mod, 3}));
  EXPECT_EQ(TranslateUnit(axo::Unit{c.mod, 3}), U(c.back, 3));
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ModuleTranslation,
    ::testing::Values(
        ModuleCase{"LoadWeight", Module::LOAD_WEIGHT, axo::Mod::LoadWeight, Module::LOAD_WEIGHT},
        ModuleCase{"LoadTile", Module::LOAD_TILE, axo::Mod::LoadTile, Module::LOAD_TILE},
        ModuleCase{"StoreTile", Module::STORE_TILE, axo::Mod::StoreTile, Module::STORE_TILE},
        ModuleCase{"Conv", Module::CONVOLUTION, axo::Mod::Convolution, Module::CONVOLUTION},
        ModuleCase{"DwConv", Module::DW_CONVOLUTION, axo::Mod::DepthwiseConv,
                   Module::DW_CONVOLUTION},
        ModuleCase{"Act", Module::ACTIVATION, axo::Mod::Act, Module::ACTIVATION}),
    [](const auto& info) { return std::string(info.param.name); });

// Lies beside the parameterised tests without a clash, because those are registered under the
// prefixed name Modules/ModuleTranslation.
TEST(ModuleTranslation, ThrowsForModulesWithoutAnIpUnit) {
  // Returns the exception's text so that one comparison checks both that it throws and what it
  // says.
  auto message = [](Module m) {
    try {
      Translate(m);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    // Reached when nothing is thrown. The comparison then fails with readable text.
    return std::string("no exception");
  };
  // MERGE is a known module without an IP unit and is named in the message. PERMUTATOR and the
  // cast value 11 share the general message.
  EXPECT_EQ(message(Module::MERGE), "Found unsupported translated module MERGE");
  EXPECT_EQ(message(Module::PERMUTATOR), "Unknown Module found when translating to IP");
  EXPECT_EQ(message(static_cast<Module>(11)), "Unknown Module found when translating to IP");
  EXPECT_THROW(TranslateUnit(U(Module::MERGE, 0)), std::runtime_error);
}

TEST(ModuleTranslation, PermutatorUnitsAreActivationUnitsOfTheCompiler) {
  // The mapping is not one to one: IP units Act and Permutator both lead back to ACTIVATION. The
  // free function turns ACTIVATION into Act, and choosing the permutator is left to the
  // translator, which knows the arch.
  EXPECT_EQ(TranslateUnit(axo::Unit{axo::Mod::Permutator, 2}), U(Module::ACTIVATION, 2));
}

TEST(ModuleTranslationDeathTest, UnknownIpKindIsFatal) {
  // In this direction an unknown value fails a check and ends the process, whereas an unknown
  // compiler module throws.
  EXPECT_CHECK_FAILURE(TranslateUnit(axo::Unit{static_cast<axo::Mod>(7), 0}),
                       "Check failed: false Unknown mod");
}

// A translator of the empty program, for the frame's conversions.
struct Frame {
  explicit Frame(int32_t permutators) : arch(TestArch()) {
    arch.permutator_unit_count = permutators;
  }
  Arch arch;
  Program program;
  // Runs the translation anew on each call, so changes to `program` must come first.
  TranslatorAxo Make() const {
    return TranslatorAxo(arch, program.code, program.buffers, program.units);
  }
};

TEST(TranslatorFrame, DecrementsWaitOnThePeerAndIncrementsSignalIt) {
  const Frame f(0);
  const TranslatorAxo t = f.Make();
  // The key reads own unit, then peer. The same map is passed through both conversions, so the
  // results differ by direction alone: as a decrement the peer comes first as the signaller, as an
  // increment the own unit does.
  const FlagMap flags = {
      {Key(Mem(Mem::DataMem, 3), U(Module::ACTIVATION, 0), U(Module::STORE_TILE, 1)), true}};

  const axo::SemaMap decs = t.TranslateDecs(flags);
  ASSERT_EQ(decs.size(), 1u);
  EXPECT_EQ(Text(decs.begin()->first), "Sema(StoreTile<1>,Act<0>,Mem::DataMem<3>,RAW)");
  EXPECT_TRUE(decs.begin()->second);

  const axo::SemaMap incs = t.TranslateIncs(flags);
  ASSERT_EQ(incs.size(), 1u);
  EXPECT_EQ(Text(incs.begin()->first), "Sema(Act<0>,StoreTile<1>,Mem::DataMem<3>,RAW)");
}

TEST(TranslatorFrame, KeepsFalseEntriesAndMarksWriteAfterRead) {
  const Frame f(0);
  const TranslatorAxo t = f.Make();
  const FlagMap flags = {
      {Key(Mem(Mem::AccMem, 1), U(Module::CONVOLUTION, 2), U(Module::ACTIVATION, 1),
           sync::DepType::WAR),
       false},
      {Key(Mem(Mem::CodeMem, 0), U(Module::CONVOLUTION, 2), U(Module::LOAD_WEIGHT, 0)), true}};
  const axo::SemaMap incs = t.TranslateIncs(flags);
  // Both entries survive, though one is false. The printed map further down shows one, because
  // printing skips false entries.
  ASSERT_EQ(incs.size(), 2u);
  // The last field is the dependency type: 1 prints as WAR and 0 as RAW.
  const axo::Sema war{axo::Unit{axo::Mod::Convolution, 2}, axo::Unit{axo::Mod::Act, 1},
                      axo::Mem{axo::Mem::AccMem, 1}, 1};
  // Guards the at() below, which would throw if the key were missing.
  ASSERT_EQ(incs.count(war), 1u);
  EXPECT_FALSE(incs.at(war));
  EXPECT_EQ(Text(war), "Sema(Convolution<2>,Act<1>,Mem::AccMem<1>,WAR)");
  // The code memory keeps its compiler number, which has no IP name.
  EXPECT_EQ(Text(incs), "(Sema(Convolution<2>,LoadWeight<0>,Mem::Unknown<0>,RAW), )");
  EXPECT_TRUE(t.TranslateDecs({}).empty());
}

TEST(TranslatorFrame, ActivationUnitsBecomePermutatorsWhenTheArchHasThem) {
  // The activation unit is the peer here, so the test shows that the permutator rule applies
  // inside semaphores and not just to the unit a record is filed under.
  const FlagMap flags = {
      {Key(Mem(Mem::DataMem, 0), U(Module::LOAD_TILE, 0), U(Module::ACTIVATION, 1)), true}};
  const Frame with(1);
  const TranslatorAxo t = with.Make();
  // This is the translator's member function. The free TranslateUnit has no arch to consult and
  // gives Act for the same unit.
  EXPECT_EQ(t.TranslateUnit(U(Module::ACTIVATION, 1)), (axo::Unit{axo::Mod::Permutator, 1}));
  EXPECT_EQ(t.TranslateUnit(U(Module::LOAD_TILE, 1)), (axo::Unit{axo::Mod::LoadTile, 1}));
  EXPECT_EQ(Text(t.TranslateIncs(flags)),
            "(Sema(LoadTile<0>,Permutator<1>,Mem::DataMem<0>,RAW), )");

  // The same flags with a count of 0 keep the plain mapping.
  const Frame without(0);
  const TranslatorAxo plain = without.Make();
  EXPECT_EQ(plain.TranslateUnit(U(Module::ACTIVATION, 1)), (axo::Unit{axo::Mod::Act, 1}));
  EXPECT_EQ(Text(plain.TranslateIncs(flags)), "(Sema(LoadTile<0>,Act<1>,Mem::DataMem<0>,RAW), )");
}

TEST(TranslatorFrame, InstructionsOnActivationUnitsLandOnPermutators) {
  Frame f(1);
  f.program.Place(buffer::DBuf{1}, 40);
  // A store on an activation unit is unusual but enough here: the record is filed under the
  // translated unit, whatever its kind.
  f.program.Add(StoreOf(buffer::DBuf{1}), U(Module::ACTIVATION, 1));
  const TranslatorAxo t = f.Make();
  ASSERT_EQ(t.Instrs().size(), 1u);
  EXPECT_EQ(Text(t.Instrs().begin()->first), "Permutator<1>");
}

TEST(TranslatorFrame, PackModesPassThroughAndMemoryTypesFollowTheBufferKind) {
  using Base = TranslatorBase<axo::IpInstructionVariant, axo::IpSerDesVariant>;
  // These conversions are static, so no program or translator is needed.
  EXPECT_EQ(Base::ToPackMode(instr::WeightPackMode::None), axo::PackMode::None);
  EXPECT_EQ(Base::ToPackMode(instr::WeightPackMode::Index), axo::PackMode::Index);
  EXPECT_EQ(Base::ToPackMode(instr::WeightPackMode::Mask), axo::PackMode::Mask);
  EXPECT_EQ(Base::ToPackMode(instr::WeightPackMode::PlaneMask), axo::PackMode::PlaneMask);
  EXPECT_EQ(Base::ToMemType(buffer::DBuf{4}), axo::MemType::DataMem);
  EXPECT_EQ(Base::ToMemType(buffer::WBuf{4}), axo::MemType::WeightMem);
}

TEST(TranslatorFrameDeathTest, RejectsOtherPackModesAndMemories) {
  using Base = TranslatorBase<axo::IpInstructionVariant, axo::IpSerDesVariant>;
  EXPECT_CHECK_FAILURE(Base::ToPackMode(static_cast<instr::WeightPackMode>(4)),
                       "Unknown WeightPackMode \\?\\?\\?");
  // Just data and weight buffers can be destinations; the other two buffer kinds end in the same
  // check.
  EXPECT_CHECK_FAILURE(Base::ToMemType(buffer::ABuf{4}), "Unsupported IP destination memory: ");
  EXPECT_CHECK_FAILURE(Base::ToMemType(buffer::SBuf{4}), "Unsupported IP destination memory: ");
}

// A record and its serialised form must sit at the same position under the same unit, because the
// location is stored with the serialised one alone. Two kinds of record are queued so that a
// mix-up of order or type would show.
TEST(TranslatorFrame, EnqueueFillsBothCollectionsEntryForEntry) {
  Frame f(0);
  TranslatorAxo t = f.Make();
  const axo::Unit unit{axo::Mod::LoadWeight, 1};
  debug::Location location;
  location.instr_id = 77;
  axo::MatMulLoadTile load;
  load.local_addr = {5, 6};
  load.ddr_offset = 9;
  t.Enqueue(unit, load, location);
  axo::StoreTile store;
  store.ddr_offset = 3;
  t.Enqueue(unit, store, debug::Location{});

  ASSERT_EQ(t.Instrs().at(unit).size(), 2u);
  ASSERT_EQ(t.SerDes().at(unit).size(), 2u);
  EXPECT_EQ(std::get<axo::MatMulLoadTile>(t.Instrs().at(unit)[0]), load);
  // The serialised set orders MatMulLoadTile before StoreTile.
  const auto& first = t.SerDes().at(unit)[0];
  // The two variants order their alternatives differently: MatMulLoadTile is 6 here and 5 in the
  // serialised set, and StoreTile is the reverse. Copying an index from one to the other would
  // pick the wrong type.
  EXPECT_EQ(t.Instrs().at(unit)[0].index(), 6u);
  EXPECT_EQ(first.instruction.index(), 5);
  EXPECT_EQ(*first.instruction.get<axo::MatMulLoadTile>(), load);
  EXPECT_EQ(first.location.instr_id, 77);
  EXPECT_EQ(t.Instrs().at(unit)[1].index(), 5u);
  EXPECT_EQ(t.SerDes().at(unit)[1].instruction.index(), 6);

  // Taken last, so that none of the checks above depends on what the call leaves in the
  // translator.
  const auto taken = t.TakeSerDes();
  EXPECT_EQ(taken.at(unit).size(), 2u);
}

// The synchronisation pass names a semaphore from the signaller's side among its increments
// and from the waiter's side among its decrements; translated, both are the same Sema.
TEST(TranslatorFrame, SemaphoresOfTheSyncPassPairUp) {
  // One unit of each kind the program uses, in line with the unit indices of 0 given to the
  // instructions below.
  Arch arch = TestArch();
  arch.convolution_unit_count = 1;
  arch.depthwise_conv_unit_count = 0;
  arch.act_unit_count = 1;
  arch.tile_load_unit_count = 1;
  arch.tile_store_unit_count = 1;
  arch.weight_load_unit_count = 1;
  instr::CodeEmitter<instr::LoweredInstructionVariant> code;
  UnitAssignment units;
  BufferPlacement buffers;
  auto add = [&](auto instruction, Unit unit) {
    // The id comes from the size of the map before the new entry goes in, giving 1, 2, 3. The unit
    // is recorded under that id, and the instruction is inserted after its id is set, so code and
    // units agree.
    instruction.id = instr::InstrId(static_cast<int64_t>(units.size()) + 1);
    units[instruction.id] = unit;
    code.insertAt(instruction, code.program_order.end());
  };
  // Load, store and load on one buffer give exactly the two dependencies wanted: the store reads
  // what the first load wrote, and the second load overwrites what the store read.
  add(testing::Make<instr::LoadTile>([](auto& l) {
        l.dest = buffer::DBuf{1};
        l.addr = 100;
      }),
      U(Module::LOAD_TILE, 0));
  add(StoreOf(buffer::DBuf{1}), U(Module::STORE_TILE, 0));
  add(testing::Make<instr::LoadTile>([](auto& l) {
        l.dest = buffer::DBuf{1};
        l.addr = 300;
      }),
      U(Module::LOAD_TILE, 0));
  buffers[buffer::DBuf{1}] = PhysicalBuffer{Memory::DATA_MEM, 0, 16};
  // The pass produces the flags that the translator reads, so it has to run first and with the
  // same buffers and units.
  const std::vector<sync::SyncInstruction> program = sync::PassSyncCode(arch, code, buffers, units);
  const TranslatorAxo t(arch, program, buffers, units);

  std::vector<axo::Sema> signalled;
  std::vector<axo::Sema> awaited;
  for (const auto& [unit, records] : t.Instrs()) {
    for (const auto& record : records) {
      // A generic visitor serves here because every record type has incs and decs. Entries that
      // are false are skipped, as they neither signal nor wait.
      std::visit(
          [&](const auto& r) {
            for (const auto& [sema, set] : r.incs) {
              if (set) signalled.push_back(sema);
            }
            for (const auto& [sema, set] : r.decs) {
              if (set) awaited.push_back(sema);
            }
          },
          record);
    }
  }
  // The store waits for the first load (RAW); the second load waits for the store (WAR).
  std::sort(signalled.begin(), signalled.end());
  std::sort(awaited.begin(), awaited.end());
  // Without this, two empty lists would compare equal and the test would pass with no semaphores
  // at all.
  EXPECT_EQ(signalled.size(), 2u);
  EXPECT_EQ(signalled, awaited);
  // Equal lists do not prove the direction, since both could be reversed alike. This names the
  // signaller, the first load, and the waiter, the store, outright.
  const axo::Sema raw{axo::Unit{axo::Mod::LoadTile, 0}, axo::Unit{axo::Mod::StoreTile, 0},
                      axo::Mem{axo::Mem::DataMem, 0}, 0};
  EXPECT_NE(std::find(awaited.begin(), awaited.end(), raw), awaited.end());
}

TEST(TranslatorFrame, SimulatorRecordsRoundTripThroughLibnop) {
  using Record = SerDesInstruction<axo::IpSerDesVariant>;
  axo::StoreTile store;
  store.local_addr = 12;
  // A map entry with a composite key is included so that the round trip covers nested data as well
  // as plain numbers.
  store.decs[axo::Sema{axo::Unit{axo::Mod::Act, 0}, axo::Unit{axo::Mod::StoreTile, 1},
                       axo::Mem{axo::Mem::DataMem, 3}, 0}] = true;
  Record record{axo::IpSerDesVariant(store), debug::Location{}};
  record.location.instr_id = 42;
  record.location.pane = 3;

  const std::vector<uint8_t> bytes = NopSerialize(record);
  const Record back = NopDeserialize<Record>(bytes);
  // Has to be an ASSERT, because get() yields a null pointer when the variant holds another type,
  // and the next line dereferences it.
  ASSERT_EQ(back.instruction.index(), 6);
  EXPECT_EQ(*back.instruction.get<axo::StoreTile>(), store);
  EXPECT_EQ(back.location.instr_id, 42);
  EXPECT_EQ(back.location.pane, 3);
}

// Which compiler kinds each translator has an Add for; the walk rejects the others.
static_assert(Translates<TranslatorAxo, instr::Convolution>);
static_assert(Translates<TranslatorAxo, instr::DWConvolution>);
static_assert(Translates<TranslatorAxo, instr::MatMul>);
static_assert(Translates<TranslatorAxo, instr::LoadTile>);
static_assert(Translates<TranslatorAxo, instr::StoreTile>);
static_assert(Translates<TranslatorAxo, instr::LoadWeight>);
static_assert(Translates<TranslatorAxo, instr::MatMulLoadTile>);
static_assert(Translates<TranslatorAxo, instr::MatMulLoadWeight>);
static_assert(Translates<TranslatorAxo, instr::MatMulStoreTile>);
// Having an Add is not the same as producing a record: this kind is accepted at compile time, yet
// translating it ends in a failed check, as a test below shows.
static_assert(Translates<TranslatorAxo, instr::MatMulStoreWeight>);
static_assert(Translates<TranslatorAxo, instr::MergeSubTiles>);
static_assert(Translates<TranslatorAxo, instr::BiasAddSetup>);
static_assert(Translates<TranslatorAxo, instr::ConversionSetup>);
static_assert(Translates<TranslatorAxo, instr::RunConversion>);
static_assert(Translates<TranslatorAxo, instr::Bf16MatReduceMax>);
// Reshaper runs belong to the other translator alone. Adding an overload for one here breaks the
// build until this list is changed.
static_assert(!Translates<TranslatorAxo, instr::RunReshaper>);
static_assert(Translates<TranslatorReshaper, instr::RunReshaper>);
static_assert(Translates<TranslatorReshaper, instr::MatMulLoadTile>);
static_assert(Translates<TranslatorReshaper, instr::MatMulStoreTile>);
static_assert(Translates<TranslatorReshaper, instr::LoadWeight>);
// The reshaper translator takes matrix loads into data buffers but not tile loads, matrix loads
// into weight buffers or sub-tile merges.
static_assert(!Translates<TranslatorReshaper, instr::LoadTile>);
static_assert(!Translates<TranslatorReshaper, instr::MatMulLoadWeight>);
static_assert(!Translates<TranslatorReshaper, instr::RunPipeline>);
static_assert(!Translates<TranslatorReshaper, instr::MergeSubTiles>);

TEST(TranslatorFrame, MergeSubTilesGivesNoRecordOnTheMainIp) {
  Frame f(0);
  // The kind is accepted and dropped. MERGE has no IP unit, so there is nothing to file a record
  // under, and both collections stay without even an empty entry.
  f.program.Add(instr::MergeSubTiles{}, U(Module::MERGE, 0));
  f.program.Add(instr::MergeSubTiles{}, U(Module::MERGE, 0));
  const TranslatorAxo t = f.Make();
  EXPECT_TRUE(t.Instrs().empty());
  EXPECT_TRUE(t.SerDes().empty());
}

TEST(TranslatorFrameDeathTest, KindsTheIpDoesNotRunAreFatal) {
  // The same instruction that the main IP skips is fatal on the reshaper, which has no Add for it.
  Frame f(1);
  f.program.Add(instr::MergeSubTiles{}, U(Module::MERGE, 0));
  EXPECT_CHECK_FAILURE(
      TranslatorReshaper(f.arch, f.program.code, f.program.buffers, f.program.units),
      "Unsupported translation of instruction .*MergeSubTiles.* for this IP");

  // The mirror case: a reshaper run given to the main IP translator.
  Frame reshaper_kind(0);
  reshaper_kind.program.Add(instr::RunReshaper{}, U(Module::ACTIVATION, 0));
  EXPECT_CHECK_FAILURE(reshaper_kind.Make(),
                       "Unsupported translation of instruction .*RunReshaper.* for this IP");

  Frame store_weight(0);
  // This one passes the walk's dispatch and fails inside its own Add, so its message differs from
  // the two above.
  store_weight.program.Add(instr::MatMulStoreWeight{}, U(Module::STORE_TILE, 0));
  EXPECT_CHECK_FAILURE(store_weight.Make(), "TODO");
}

TEST(TranslatorFrame, MissingUnitsAndPlacementsThrowOutOfRange) {
  Frame no_unit(0);
  no_unit.program.Place(buffer::DBuf{1}, 0);
  no_unit.program.Add(StoreOf(buffer::DBuf{1}), U(Module::STORE_TILE, 0));
  // Add() has entered the unit, so it is cleared afterwards. The buffer stays placed, which leaves
  // the unit lookup as the one that can throw.
  no_unit.program.units.clear();
  EXPECT_THROW(no_unit.Make(), std::out_of_range);

  Frame no_buffer(0);
  // The reverse: the unit is known, but DBuf 1 was never placed.
  no_buffer.program.Add(StoreOf(buffer::DBuf{1}), U(Module::STORE_TILE, 0));
  EXPECT_THROW(no_buffer.Make(), std::out_of_range);
}

TEST(TranslatorFrame, ValuelessInstructionThrowsBadVariantAccess) {
  // A variant left valueless by a throwing assignment.
  struct Throws {
    // The conversion throws while emplace is building the new value, after the old one has been
    // destroyed. That is how the variant ends up holding nothing.
    operator instr::LoadTile() const { throw std::runtime_error("no"); }
  };
  Frame f(0);
  f.program.Add(instr::MergeSubTiles{}, U(Module::MERGE, 0));
  try {
    f.program.code[0].instruction.emplace<instr::LoadTile>(Throws{});
  } catch (const std::runtime_error&) {
  }
  // The standard allows a variant to become valueless here but does not require it, so the state
  // is confirmed before the translator is tested on it.
  ASSERT_TRUE(f.program.code[0].instruction.valueless_by_exception());
  try {
    f.Make();
    // FAIL records the failure and returns from the test, so the handler below sees just what
    // Make() throws.
    FAIL() << "no exception";
  } catch (const std::bad_variant_access& e) {
    // The text is the one libstdc++ uses for std::visit, so this line depends on that standard
    // library.
    EXPECT_STREQ(e.what(), "std::visit: variant is valueless");
  }
}

}  // namespace
}  // namespace nyra::compile
