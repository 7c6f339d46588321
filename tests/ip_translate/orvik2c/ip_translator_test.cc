// The plug-in's translator entry as the main library reaches it: CreateTranslator bound from
// the loaded plug-in, the encoder it chooses, EncodeIp's image and EncodeSim's records for
// synchronised programs, and the agreement of the main library's unit counts and semaphore
// keys with the plug-in's.
#include "ip_translate/orvik2c/ip_translator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <nop/serializer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/encoder.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/flag_order.h"
#include "base/nop_byte_serializer.h"
#include "base/nop_utils.h"
#include "config/arch.h"
#include "ip_translate/orvik2c/serdes_instruction.h"
#include "ip_translate/orvik2c/sim_serdes.h"
#include "ip_translate/orvik2c/translator_axo.h"
#include "ip_translate/orvik2c/translator_reshaper.h"
#include "ip_translate/simulator_core_base.h"
#include "support/wrong_arch_text.h"
#include "translator_test_util.h"
#include "virtual/code.h"
#include "virtual/code/pass_sync.h"

namespace nyra::compile {
namespace {

namespace instr = instructions;
using testing::Make;
using testing::U;

constexpr char kMainText[] = "arch: AXOM180R0003";
constexpr char kReshaperText[] = "arch: AXOM180R0003_R";
// A preset of the main library that the plug-in's own parser does not know.
constexpr char kGenericText[] = "arch: AXOK145T0001";

Arch MainArch(const char* text) { return Arch::FromString(text).value(); }

// A placed, unit-assigned program of lowered instructions, synchronised by the main library's
// pass: what the compiler driver hands a translator.
class SyncedProgram {
 public:
  template <typename T>
  void Add(T instruction, Unit unit) {
    instruction.id = instr::InstrId(next_++);
    units_[instruction.id] = unit;
    code_.insertAt(instruction, code_.program_order.end());
  }
  void Place(const buffer::BufferVariant& b, Memory mem, int32_t offset, int32_t size) {
    buffers_[b] = PhysicalBuffer{mem, offset, size};
  }
  void Sync(const Arch& arch) { synced_ = sync::PassSyncCode(arch, code_, buffers_, units_); }
  // An instruction after synchronisation, without flags.
  template <typename T>
  void Append(T instruction) {
    instruction.id = instr::InstrId(next_++);
    synced_.push_back(sync::SyncInstruction{instruction, {}});
  }

  const std::vector<sync::SyncInstruction>& code() const { return synced_; }
  const BufferPlacement& buffers() const { return buffers_; }
  const UnitAssignment& units() const { return units_; }

 private:
  instr::CodeEmitter<instr::LoweredInstructionVariant> code_;
  BufferPlacement buffers_;
  UnitAssignment units_;
  std::vector<sync::SyncInstruction> synced_;
  int64_t next_ = 1;
};

const buffer::DBuf kInput{1};
const buffer::ABuf kAcc{2};
const buffer::WBuf kWeights{3};
const buffer::WBuf kBias{4};
const buffer::DBuf kActivated{5};
const buffer::DBuf kPooled{6};
const buffer::DBuf kCopy{7};

// One convolution layer of an int8 network, tile by tile in miniature: load the weights, the
// bias table and the input tile, convolve it into the accumulator, add the bias and requantise it
// in the activation pipeline, pool it (into two destinations) and store the result.
SyncedProgram ConvLayer(const Arch& arch) {
  SyncedProgram p;
  p.Place(kInput, Memory::DATA_MEM, 0, 64);
  p.Place(kAcc, Memory::ACC_MEM, 0, 16);
  p.Place(kWeights, Memory::WEIGHT_MEM, 0, 9);
  p.Place(kBias, Memory::WEIGHT_MEM, 64, 4);
  p.Place(kActivated, Memory::DATA_MEM, 4096, 16);
  p.Place(kPooled, Memory::DATA_MEM, 8192, 4);
  p.Place(kCopy, Memory::DATA_MEM, 12288, 4);
  // Without weight-load units the tile loaders bring in the weights and the bias table.
  p.Add(Make<instr::LoadWeight>([](auto& l) {
          l.dest = kWeights;
          l.buff_addr = 0;
          l.count = 9;
        }),
        U(Module::LOAD_TILE, 1));
  p.Add(Make<instr::LoadWeight>([](auto& l) {
          l.dest = kBias;
          l.buff_addr = 576;
          l.count = 4;
        }),
        U(Module::LOAD_TILE, 1));
  p.Add(Make<instr::LoadTile>([](auto& l) {
          l.dest = kInput;
          l.addr = 0;
          l.h = l.w = 6;
          l.d = 16;
          l.stride = 6;
        }),
        U(Module::LOAD_TILE, 0));
  p.Add(Make<instr::Convolution>([](auto& c) {
          c.dest = kAcc;
          c.dbuf = kInput;
          c.wbuf = kWeights;
          c.toh = c.tow = 4;
          c.tih = c.tiw = 6;
          c.kh = c.kw = 3;
          c.ys = c.xs = 1;
          c.dil_h = c.dil_w = 1;
          c.inStride = 6;
        }),
        U(Module::CONVOLUTION, 0));
  p.Add(Make<instr::BiasAddSetup>([](auto& s) {
          s.enable = 1;
          s.buf = kBias;
        }),
        U(Module::ACTIVATION, 0));
  p.Add(Make<instr::RunPipeline>([](auto& r) {
          r.dest = kActivated;
          r.input0 = kAcc;
          r.i0H = r.i0W = 4;
          r.out_stride = 4;
        }),
        U(Module::ACTIVATION, 0));
  p.Add(Make<instr::RunMaxPool>([](auto& r) {
          r.dest = kPooled;
          r.dbuf = kActivated;
          r.duplicates = {kCopy};
          r.toh = r.tow = 2;
          r.tih = r.tiw = 4;
          r.ph = r.pw = 2;
          r.ys = r.xs = 2;
        }),
        U(Module::ACTIVATION, 0));
  p.Add(Make<instr::StoreTile>([](auto& s) {
          s.databuf = kPooled;
          s.bufferAddr = 2048;
          s.h = s.w = 2;
        }),
        U(Module::STORE_TILE, 1));
  p.Sync(arch);
  return p;
}

template <typename S>
SerDesInstruction<S> DecodeRecord(const std::vector<uint8_t>& bytes) {
  nop::Deserializer<BoundedBufferReader> reader(bytes.data(), bytes.size());
  SerDesInstruction<S> record;
  const auto status = reader.Read(&record);
  EXPECT_FALSE(status.has_error()) << status.GetErrorMessage();
  EXPECT_EQ(reader.reader().remaining(), 0u);
  return record;
}

std::vector<uint8_t> Bytes(const debug::Location& location) {
  NopByteSerializer s;
  EXPECT_FALSE(s.Write(location).has_error());
  return s.Take();
}

// Every record decodes on its own into the record and location the translator built, in the
// same order; the keys are the compiler units of the translator's IP units.
template <typename S, typename Translator>
void ExpectRecordsOf(const TranslatorEncoder::SimRecords& records, const Translator& t) {
  std::map<Unit, std::vector<const SerDesInstruction<S>*>> expected;
  for (const auto& [unit, list] : t.SerDes()) {
    for (const auto& r : list) expected[TranslateUnit(unit)].push_back(&r);
  }
  ASSERT_EQ(records.size(), expected.size());
  for (const auto& [unit, list] : records) {
    const auto& want = expected.at(unit);
    ASSERT_EQ(list.size(), want.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const SerDesInstruction<S> got = DecodeRecord<S>(list[i]);
      ASSERT_EQ(got.instruction.index(), want[i]->instruction.index());
      ASSERT_FALSE(got.instruction.empty());
      got.instruction.Visit([&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        want[i]->instruction.Visit([&](const auto& w) {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<R, W> && !std::is_same_v<R, nop::EmptyVariant>) {
            EXPECT_EQ(r, w);
          }
        });
      });
      EXPECT_EQ(Bytes(got.location), Bytes(want[i]->location));
    }
  }
}

class Orvik2cTranslatorEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(NYRA_ORVIK2C_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    create_ = reinterpret_cast<CreateTranslatorFn>(dlsym(handle_, "CreateTranslator"));
    ASSERT_NE(create_, nullptr) << dlerror();
  }
  // Encoders die before the plug-in is closed.
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }

  std::vector<uint8_t> Image(TranslatorEncoder& e, const std::string& text,
                             const SyncedProgram& p) {
    return e.EncodeIp(text, p.code(), p.buffers(), p.units(), 0, "", false, "");
  }

  void* handle_ = nullptr;
  CreateTranslatorFn create_ = nullptr;
};

TEST_F(Orvik2cTranslatorEntry, TheReshaperPresetGetsTheReshaperEncoder) {
  const SyncedProgram empty;
  const std::unique_ptr<TranslatorEncoder> reshaper = create_(kReshaperText);
  EXPECT_EQ(Image(*reshaper, kReshaperText, empty), std::vector<uint8_t>(4096, 0));
  try {
    Image(*reshaper, kMainText, empty);
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Call with Reshaper IP Arch only");
  }

  const std::unique_ptr<TranslatorEncoder> main = create_(kMainText);
  EXPECT_EQ(Image(*main, kMainText, empty), std::vector<uint8_t>(4096, 0));
  // The main-IP image encoder finds no flag order for the reshaper's Act unit.
  EXPECT_THROW(Image(*main, kReshaperText, empty), std::out_of_range);

  // In the plug-in's own code the classes are visible.
  EXPECT_NE(dynamic_cast<TranslatorEncoderReshaper*>(CreateTranslator(kReshaperText).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<TranslatorEncoderAxo*>(CreateTranslator(kMainText).get()), nullptr);
}

// Only the main library's parser knows the text: the factory still gives the main-IP encoder,
// whose EncodeSim needs nothing else while EncodeIp cannot build its image encoder.
TEST_F(Orvik2cTranslatorEntry, ATextOnlyTheMainLibraryReadsStillGivesRecords) {
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(axo::Arch::FromString(kGenericText).has_value());
  const std::unique_ptr<TranslatorEncoder> e = create_(kGenericText);
  EXPECT_NE(dynamic_cast<TranslatorEncoderAxo*>(CreateTranslator(kGenericText).get()), nullptr);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(e->EncodeSim(kGenericText, {}, {}, {}).empty());
  test::ExpectWrongArchText([&] { e->EncodeIp(kGenericText, {}, {}, {}, 0, "", false, ""); },
                            kGenericText);
  test::ExpectWrongArchText([&] { e->EncodeSim("arch: NOT_A_PRESET", {}, {}, {}); },
                            "arch: NOT_A_PRESET");
}

TEST_F(Orvik2cTranslatorEntry, AConvolutionLayerBecomesAnImage) {
  const Arch arch = MainArch(kMainText);
  const SyncedProgram p = ConvLayer(arch);
  const std::unique_ptr<TranslatorEncoder> e = create_(kMainText);
  const std::vector<uint8_t> image = Image(*e, kMainText, p);
  // Header slots (8 bytes each): Convolution 0 at 0, Act 0 at 6, LoadTile 0 and 1 at 9 and
  // 10, StoreTile 1 at 12; streams in unit order: Convolution, Act, StoreTile, LoadTile 0 and
  // 1, one block each.
  ASSERT_EQ(image.size(), 6u * 4096);
  const auto word = [&](std::size_t at) {
    return uint32_t{image[at]} | uint32_t{image[at + 1]} << 8 | uint32_t{image[at + 2]} << 16 |
           uint32_t{image[at + 3]} << 24;
  };
  const std::vector<std::pair<std::size_t, uint32_t>> header = {
      {0, 4096}, {4, 1},      {48, 8192}, {52, 3},     {72, 16384},
      {76, 1},   {80, 20480}, {84, 2},    {96, 12288}, {100, 1}};
  for (const auto& [at, value] : header) EXPECT_EQ(word(at), value) << at;

  // The same image as the plug-in's translator and image encoder give, whatever the dump
  // arguments say.
  const TranslatorAxo t(arch, p.code(), p.buffers(), p.units());
  const axo::Encoder encoder(axo::Arch::FromString(kMainText).value());
  EXPECT_EQ(image, encoder(t.Instrs()));
  EXPECT_EQ(e->EncodeIp(kMainText, p.code(), p.buffers(), p.units(), 7, "net", true,
                        "/nonexistent/labels"),
            image);
  // The pool's two destinations and its input form its access list.
  std::vector<uint32_t> pool(16);
  for (std::size_t i = 0; i < pool.size(); ++i) pool[i] = word(8192 + 128 + 4 * i);
  const auto decoded = std::get<axo::RunMaxPool>(encoder.Decode(axo::Unit{axo::Mod::Act, 0}, pool));
  EXPECT_EQ(decoded.output_addr, (axo::AddressList{8192, 12288}));
  EXPECT_EQ(decoded.input_addr, 4096u);
}

TEST_F(Orvik2cTranslatorEntry, AConvolutionLayerBecomesOneRecordPerInstruction) {
  const Arch arch = MainArch(kMainText);
  const SyncedProgram p = ConvLayer(arch);
  const std::unique_ptr<TranslatorEncoder> e = create_(kMainText);
  const TranslatorEncoder::SimRecords records =
      e->EncodeSim(kMainText, p.code(), p.buffers(), p.units());
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records.at(U(Module::ACTIVATION, 0)).size(), 3u);
  EXPECT_EQ(records.at(U(Module::LOAD_TILE, 1)).size(), 2u);
  ExpectRecordsOf<axo::IpSerDesVariant>(records,
                                        TranslatorAxo(arch, p.code(), p.buffers(), p.units()));
  EXPECT_TRUE(e->EncodeSim(kMainText, {}, {}, {}).empty());
}

// An encoder's translation keeps only what its encoder takes, the same records a translation of
// both gives.
TEST_F(Orvik2cTranslatorEntry, EachRoadFillsOnlyTheCollectionItsEncoderTakes) {
  const Arch arch = MainArch(kMainText);
  const SyncedProgram p = ConvLayer(arch);
  const TranslatorAxo both(arch, p.code(), p.buffers(), p.units());
  TranslatorAxo sim(arch, p.code(), p.buffers(), p.units(), TranslatorRoad::Sim);
  const TranslatorAxo image(arch, p.code(), p.buffers(), p.units(), TranslatorRoad::Image);
  EXPECT_TRUE(sim.Instrs().empty());
  EXPECT_TRUE(sim.SerDes().empty());
  EXPECT_TRUE(image.SerDes().empty());
  EXPECT_EQ(sim::record_io::GatherRecords(
                sim.TakeRecords(), [](const axo::Unit& unit) { return TranslateUnit(unit); }),
            SerializeSimRecords(both.SerDes()));
  const axo::Encoder encoder(axo::Arch::FromString(kMainText).value());
  EXPECT_EQ(encoder(image.Instrs()), encoder(both.Instrs()));
  EXPECT_FALSE(both.Instrs().empty());
}

// The serialised variant swaps the two load and store kinds of the image variant.
TEST_F(Orvik2cTranslatorEntry, MatrixLoadsAndTileStoresKeepTheirSerialisedIndices) {
  const Arch arch = MainArch(kMainText);
  SyncedProgram p;
  p.Place(kInput, Memory::DATA_MEM, 0, 64);
  p.Add(Make<instr::MatMulLoadTile>([](auto& l) {
          l.dest = kInput;
          l.th = 2;
          l.tw = 64;
        }),
        U(Module::LOAD_TILE, 0));
  p.Add(Make<instr::StoreTile>([](auto& s) { s.databuf = kInput; }), U(Module::STORE_TILE, 0));
  p.Sync(arch);
  // A merge of sub-tiles becomes no record, and its unit no key.
  p.Append(instr::MergeSubTiles{});
  const TranslatorEncoder::SimRecords records =
      create_(kMainText)->EncodeSim(kMainText, p.code(), p.buffers(), p.units());
  ASSERT_EQ(records.size(), 2u);
  const auto& load = records.at(U(Module::LOAD_TILE, 0));
  const auto& store = records.at(U(Module::STORE_TILE, 0));
  ASSERT_EQ(load.size(), 1u);
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(DecodeRecord<axo::IpSerDesVariant>(load[0]).instruction.index(), 5);
  EXPECT_EQ(DecodeRecord<axo::IpSerDesVariant>(store[0]).instruction.index(), 6);
  ExpectRecordsOf<axo::IpSerDesVariant>(records,
                                        TranslatorAxo(arch, p.code(), p.buffers(), p.units()));
}

TEST_F(Orvik2cTranslatorEntry, PermutatorRecordsGoUnderTheActivationUnit) {
  const Arch arch = MainArch(kReshaperText);
  const buffer::DBuf out{10};
  const buffer::WBuf code{11};
  SyncedProgram p;
  p.Place(kInput, Memory::DATA_MEM, 0, 64);
  p.Place(out, Memory::DATA_MEM, 64, 64);
  p.Place(code, Memory::WEIGHT_MEM, 0, 2);
  p.Add(Make<instr::LoadWeight>([&](auto& l) {
          l.dest = code;
          l.buff_addr = 4096;
          l.count = 2;
        }),
        U(Module::LOAD_WEIGHT, 0));
  p.Add(Make<instr::MatMulLoadTile>([](auto& l) {
          l.dest = kInput;
          l.th = 4;
          l.tw = 64;
        }),
        U(Module::LOAD_TILE, 0));
  p.Add(Make<instr::RunReshaper>([&](auto& r) {
          r.dest_buf = out;
          r.input_buf = kInput;
          r.code_buf = code;
          r.reshaper_args = {64, 0, 0, 0, 3, 7, 32, 16};
        }),
        U(Module::ACTIVATION, 0));
  p.Add(Make<instr::MatMulStoreTile>([&](auto& s) { s.databuf = out; }), U(Module::STORE_TILE, 0));
  p.Sync(arch);

  const std::unique_ptr<TranslatorEncoder> e = create_(kReshaperText);
  const TranslatorEncoder::SimRecords records =
      e->EncodeSim(kReshaperText, p.code(), p.buffers(), p.units());
  ASSERT_EQ(records.size(), 4u);
  const auto& run = records.at(U(Module::ACTIVATION, 0));
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(DecodeRecord<axo::ReshaperSerDesVariant>(run[0]).instruction.index(), 1);
  ExpectRecordsOf<axo::ReshaperSerDesVariant>(
      records, TranslatorReshaper(arch, p.code(), p.buffers(), p.units()));

  // Its image: four streams, the permutator's header pair first.
  const std::vector<uint8_t> image =
      e->EncodeIp(kReshaperText, p.code(), p.buffers(), p.units(), 0, "", false, "");
  ASSERT_EQ(image.size(), 5u * 4096);
  EXPECT_EQ(image[0] | image[1] << 8, 16384);
  EXPECT_EQ(image[4], 1);
}

TEST(Orvik2cSimRecords, ActAndPermutatorRecordsOfOneIndexShareTheirKeyActFirst) {
  using S = axo::IpSerDesVariant;
  axo::RunScale scale;
  scale.output_addr = {1};
  axo::RunPipeline pipe;
  pipe.pattern_selector = 2;
  std::map<axo::Unit, std::vector<SerDesInstruction<S>>> serdes;
  serdes[axo::Unit{axo::Mod::Permutator, 1}].push_back({S(pipe), debug::Location{}});
  serdes[axo::Unit{axo::Mod::Act, 1}].push_back({S(scale), debug::Location{}});
  serdes[axo::Unit{axo::Mod::Act, 2}];
  const TranslatorEncoder::SimRecords records = SerializeSimRecords(serdes);
  ASSERT_EQ(records.size(), 1u);
  const auto& act1 = records.at(U(Module::ACTIVATION, 1));
  ASSERT_EQ(act1.size(), 2u);
  EXPECT_EQ(DecodeRecord<S>(act1[0]).instruction.index(), 14);
  EXPECT_EQ(DecodeRecord<S>(act1[1]).instruction.index(), 13);
}

TEST(Orvik2cSimulatorEntry, TheBoundFactoryBuildsASimulatorOfEachPreset) {
  void* handle = dlopen(NYRA_ORVIK2C_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const auto create = reinterpret_cast<sim::CreateSimulatorFn>(dlsym(handle, "CreateSimulator"));
  ASSERT_NE(create, nullptr) << dlerror();
  for (const char* text : {kMainText, kReshaperText}) {
    std::unique_ptr<sim::SimulatorCoreBase> simulator = create(text, {}, {});
    ASSERT_NE(simulator, nullptr);
    EXPECT_EQ(simulator->GetElapsedLatency(), 0);
    EXPECT_TRUE(simulator->DoIt(0));
  }
  test::ExpectWrongArchText([&] { create("not a map", {}, {}); }, "not a map");
  dlclose(handle);
}

// The unit counts of both parses of each preset agree, and every unit's semaphore keys in the
// main library's flag template are exactly its flag order in the plug-in, so every flag field
// bit has its key and no key is left without a bit.
TEST(Orvik2cPresets, MainLibraryAndPlugInAgreeOnUnitsAndSemaphores) {
  for (const char* text : {kMainText, kReshaperText}) {
    SCOPED_TRACE(text);
    const Arch main = MainArch(text);
    const axo::Arch ip = axo::Arch::FromString(text).value();
    EXPECT_EQ(main.convolution_unit_count, ip.convolution_unit_count);
    EXPECT_EQ(main.depthwise_conv_unit_count, ip.depthwise_conv_unit_count);
    EXPECT_EQ(main.act_unit_count, ip.act_unit_count);
    EXPECT_EQ(main.tile_load_unit_count, ip.tile_load_unit_count);
    EXPECT_EQ(main.tile_store_unit_count, ip.tile_store_unit_count);
    EXPECT_EQ(main.weight_load_unit_count, ip.weight_load_unit_count);
    EXPECT_EQ(main.permutator_unit_count > 0, ip.is_reshaper);

    const std::vector<sync::SyncInstruction> code;
    const BufferPlacement buffers;
    const UnitAssignment units;
    const TranslatorAxo t(main, code, buffers, units);
    const std::map<axo::Unit, axo::FlagOrder> orders = axo::ModuleFlagOrder(ip);
    const std::map<Unit, sync::SyncFlags> flag_template = sync::BuildFlagTemplate(main);
    std::set<axo::Unit> seen;
    for (const auto& [unit, flags] : flag_template) {
      const axo::Unit ip_unit = t.TranslateUnit(unit);
      SCOPED_TRACE(::testing::PrintToString(static_cast<int>(ip_unit.type)));
      seen.insert(ip_unit);
      const axo::FlagOrder& order = orders.at(ip_unit);
      const auto keys = [](const axo::SemaMap& map) {
        std::set<axo::Sema> s;
        for (const auto& entry : map) s.insert(entry.first);
        return s;
      };
      EXPECT_EQ(keys(t.TranslateDecs(flags.decs)),
                std::set<axo::Sema>(order.decs.begin(), order.decs.end()));
      EXPECT_EQ(keys(t.TranslateIncs(flags.incs)),
                std::set<axo::Sema>(order.incs.begin(), order.incs.end()));
    }
    EXPECT_EQ(seen.size(), orders.size());
  }
}

}  // namespace
}  // namespace nyra::compile
