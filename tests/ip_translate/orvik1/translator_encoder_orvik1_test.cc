// The first-generation plug-in's translator entry as the main library uses it: CreateTranslator
// bound by name, EncodeIp against the translator and the image encoder run here, EncodeSim's
// records read back, their refusals, and the decoder's round trip over translated
// instructions of a program the compiler's pass synchronised.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_orvik1/ip-api/src/encoding/encoder.h"
#include "config/arch.h"
#include "ip_translate/orvik1/ip_translator_orvik1.h"
#include "ip_translate/orvik1/sim_serdes_orvik1.h"
#include "ip_translate/orvik1/unit_translation.h"
#include "ip_translate/simulator_core_base.h"
#include "support/wrong_arch_text.h"
#include "virtual/code.h"

namespace nyra::compile {
namespace {

namespace instr = instructions;
namespace ip = axo::orvik1;

constexpr const char* kArchText = "arch: AXOM180R0002";

template <typename I>
I Make(const std::function<void(I&)>& set) {
  I instruction{};
  set(instruction);
  return instruction;
}

const buffer::DBuf kIn{3};
const buffer::DBuf kOut{4};
const buffer::DBuf kPooled{5};
const buffer::ABuf kAcc{1};
const buffer::WBuf kW{1};
const buffer::WBuf kTables{2};

// Weights, a tile, a dilated convolution (nine pieces), the act unit's setups, a pipeline run,
// a pooling run and the store, synchronised by the compiler's pass on the first-generation
// preset.
struct Program {
  Program() {
    const Arch arch = Arch::FromString(kArchText).value();
    const Unit conv{Module::CONVOLUTION, 0};
    const Unit act{Module::ACTIVATION, 0};
    const Unit load{Module::LOAD_TILE, 1};
    const Unit store{Module::STORE_TILE, 0};
    const Unit load_w{Module::LOAD_WEIGHT, 2};
    instr::CodeEmitter<instr::LoweredInstructionVariant> code;
    int64_t next = 1;
    const auto add = [&](auto instruction, Unit unit) {
      instruction.id = instr::InstrId(next++);
      units[instruction.id] = unit;
      code.insertAt(instruction, code.program_order.end());
    };
    add(Make<instr::LoadWeight>([](auto& l) {
          l.dest = kW;
          l.buff_addr = 64;
          l.count = 9;
        }),
        load_w);
    add(Make<instr::LoadWeight>([](auto& l) {
          l.dest = kTables;
          l.buff_addr = 4096;
          l.count = 3;
        }),
        load_w);
    add(Make<instr::LoadTile>([](auto& l) {
          l.dest = kIn;
          l.addr = 100;
          l.h = l.w = 6;
          l.d = 64;
          l.stride = 6;
        }),
        load);
    add(Make<instr::Convolution>([](auto& c) {
          c.dest = kAcc;
          c.dbuf = kIn;
          c.wbuf = kW;
          c.toh = c.tow = 4;
          c.tih = c.tiw = 6;
          c.tpad = c.lpad = 1;
          c.kh = c.kw = 3;
          c.ys = c.xs = 1;
          c.dil_h = c.dil_w = 2;
          c.inStride = 6;
        }),
        conv);
    add(Make<instr::BiasAddSetup>([](auto& b) {
          b.buf = kTables;
          b.enable = 1;
        }),
        act);
    instr::ActivationSetup activation;
    activation.buf = kTables;
    activation.params =
        instr::ActivationSetup::ActivationSetupOrvik1Impl{.enable = 1, .type = 2, .off = 64};
    add(activation, act);
    instr::RequantizeSetup requantize;
    requantize.buf = kTables;
    requantize.params = instr::RequantizeSetup::RequantizeSetupOrvik1Impl{
        .branch = 0, .enable = 1, .inZp = 3, .outZp = 250, .off = 128};
    add(requantize, act);
    add(Make<instr::RunPipeline>([](auto& r) {
          r.dest = kOut;
          r.input0 = kAcc;
          r.i0H = r.i0W = 4;
          r.out_stride = 4;
        }),
        act);
    add(Make<instr::RunMaxPool>([](auto& r) {
          r.dest = kPooled;
          r.dbuf = kOut;
          r.toh = r.tow = 2;
          r.tih = r.tiw = 4;
          r.ph = r.pw = 2;
          r.ys = r.xs = 2;
          r.pool_aux = 4;
        }),
        act);
    add(Make<instr::StoreTile>([](auto& s) {
          s.databuf = kPooled;
          s.bufferAddr = 200;
          s.h = s.w = 2;
          s.stride = 2;
        }),
        store);
    buffers[kW] = PhysicalBuffer{Memory::WEIGHT_MEM, 0, 576};
    buffers[kTables] = PhysicalBuffer{Memory::WEIGHT_MEM, 4096, 192};
    buffers[kIn] = PhysicalBuffer{Memory::DATA_MEM, 0, 36};
    buffers[kAcc] = PhysicalBuffer{Memory::ACC_MEM, 0, 16};
    buffers[kOut] = PhysicalBuffer{Memory::DATA_MEM, 100, 16};
    buffers[kPooled] = PhysicalBuffer{Memory::DATA_MEM, 200, 4};
    program = sync::PassSyncCode(arch, code, buffers, units);
  }

  std::vector<uint8_t> Encode(TranslatorEncoder& encoder, const std::string& arch, int index = 0,
                              const std::string& name = "f", bool dump = false,
                              const std::string& path = "") const {
    return encoder.EncodeIp(arch, program, buffers, units, index, name, dump, path);
  }

  std::map<ip::Unit, std::vector<ip::Orvik1Instruction>> Translate() const {
    const axo::Arch arch = axo::Arch::FromString(kArchText).value();
    return TranslatorOrvik1<ip::Orvik1Instruction>(arch, program, buffers, units).DoIt();
  }

  std::vector<sync::SyncInstruction> program;
  BufferPlacement buffers;
  UnitAssignment units;
};

ip::SemaMap Active(const ip::SemaMap& map) {
  ip::SemaMap active;
  for (const auto& [sema, set] : map) {
    if (set) active[sema] = true;
  }
  return active;
}

class Orvik1TranslatorEntry : public testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(NYRA_ORVIK1_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    create_ = reinterpret_cast<CreateTranslatorFn>(dlsym(handle_, "CreateTranslator"));
    ASSERT_NE(create_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
  CreateTranslatorFn create_ = nullptr;
};

TEST_F(Orvik1TranslatorEntry, EncodeIpIsTheEncoderOverTheTranslation) {
  const Program p;
  const std::unique_ptr<TranslatorEncoder> encoder = create_(kArchText);
  const std::vector<uint8_t> image = p.Encode(*encoder, kArchText);

  const axo::Arch arch = axo::Arch::FromString(kArchText).value();
  const auto lists = p.Translate();
  ASSERT_EQ(lists.size(), 5u);
  EXPECT_EQ(lists.at(ip::Unit{ip::Mod::Convolution, 0}).size(), 9u);
  EXPECT_EQ(image, ip::Encoder(arch)(lists));
  EXPECT_EQ(image.size(), 4096u * 6);

  // The trailing arguments change nothing and write nothing.
  EXPECT_EQ(p.Encode(*encoder, kArchText, 3, "other", true, "/nonexistent/dir"), image);

  // Decoding the image and encoding it again gives the same bits; every translated
  // instruction comes back with the fields its layout holds.
  const ip::Decoder decoder(arch);
  const auto decoded = decoder(image);
  EXPECT_EQ(ip::Encoder(arch)(decoded), image);
  ASSERT_EQ(decoded.size(), lists.size());
  for (const auto& [unit, list] : lists) {
    ASSERT_EQ(decoded.at(unit).size(), list.size()) << unit;
  }
  const auto& act = decoded.at(ip::Unit{ip::Mod::Act, 0});
  EXPECT_EQ(std::get<ip::ActivationSetup>(act.at(1)).activation_type, 2u);
  EXPECT_EQ(std::get<ip::RequantizeSetup>(act.at(2)).output_zero_point, 250u);
  // The decoded flag maps hold the unit's own semaphores; the set ones are the translated.
  ip::RunMaxPool pool = std::get<ip::RunMaxPool>(act.at(4));
  ip::RunMaxPool translated = std::get<ip::RunMaxPool>(lists.at(ip::Unit{ip::Mod::Act, 0}).at(4));
  EXPECT_EQ(Active(pool.incs), Active(translated.incs));
  EXPECT_EQ(Active(pool.decs), Active(translated.decs));
  EXPECT_FALSE(Active(pool.incs).empty());
  pool.decs = pool.incs = translated.decs = translated.incs = {};
  EXPECT_EQ(pool, translated);
}

TEST_F(Orvik1TranslatorEntry, EncodeSimRecordsReadBack) {
  const Program p;
  const std::unique_ptr<TranslatorEncoder> encoder = create_(kArchText);
  const TranslatorEncoder::SimRecords records =
      encoder->EncodeSim(kArchText, p.program, p.buffers, p.units);
  const auto lists = p.Translate();
  ASSERT_EQ(records.size(), lists.size());
  for (const auto& [unit, list] : lists) {
    const std::vector<std::vector<uint8_t>>& stream = records.at(TranslateUnit(unit));
    ASSERT_EQ(stream.size(), list.size()) << unit;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(ToInstruction(ReadSimRecord(stream[i]).instruction), list[i]) << unit << " " << i;
    }
  }
  EXPECT_EQ(records.begin()->first, (Unit{Module::LOAD_WEIGHT, 2}));
}

// The records EncodeSim writes for the synchronised program run on the plug-in's own
// simulator: every instruction starts (the translator's semaphores and the simulator's agree),
// every semaphore ends at 0, and the store writes its pooled tile. The act unit's tables are
// zero, so every output byte is 0.
TEST_F(Orvik1TranslatorEntry, EncodeSimRecordsRunOnTheSimulator) {
  const Program p;
  const std::unique_ptr<TranslatorEncoder> encoder = create_(kArchText);
  const TranslatorEncoder::SimRecords records =
      encoder->EncodeSim(kArchText, p.program, p.buffers, p.units);
  const auto create_sim =
      reinterpret_cast<sim::CreateSimulatorFn>(dlsym(handle_, "CreateSimulator"));
  ASSERT_NE(create_sim, nullptr);
  const std::unique_ptr<sim::SimulatorCoreBase> simulator = create_sim(kArchText, {}, {});
  simulator->ResizeDataBuffer(4096);
  simulator->ResizeWeightBuffer(8192);
  for (int k = 0; k < 4096; ++k) simulator->DataBufferPtr()[k] = static_cast<uint8_t>(k * 7 + 1);
  for (int k = 0; k < 4096; ++k) simulator->WeightBufferPtr()[k] = static_cast<uint8_t>(k * 13);
  for (const auto& [unit, stream] : records) simulator->SetInstructions(unit, stream);
  EXPECT_TRUE(simulator->DoIt(0));
  EXPECT_GT(simulator->GetElapsedLatency(), 0);
  // A 2 × 2 tile at 200 with stride 2: 64 bytes per pixel.
  for (int k = 200; k < 200 + 4 * 64; ++k) EXPECT_EQ(simulator->DataBufferPtr()[k], 0) << k;
  EXPECT_EQ(simulator->DataBufferPtr()[199], static_cast<uint8_t>(199 * 7 + 1));
  EXPECT_EQ(simulator->DataBufferPtr()[456], static_cast<uint8_t>(456 * 7 + 1));
}

TEST_F(Orvik1TranslatorEntry, EmptyAndMergeOnlyPrograms) {
  const std::unique_ptr<TranslatorEncoder> encoder = create_("");
  std::vector<sync::SyncInstruction> merge_only;
  merge_only.push_back(sync::SyncInstruction{instr::MergeSubTiles{}, {}});
  for (const auto& program : {std::vector<sync::SyncInstruction>{}, merge_only}) {
    EXPECT_EQ(encoder->EncodeIp(kArchText, program, {}, {}, 0, "", false, ""),
              std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(encoder->EncodeIp(kArchText, program, {}, {}, 7, "g", true, "/tmp/x"),
              std::vector<uint8_t>(4096, 0));
    EXPECT_TRUE(encoder->EncodeSim(kArchText, program, {}, {}).empty());
  }
}

TEST_F(Orvik1TranslatorEntry, BadArchitectureText) {
  const Program p;
  const std::unique_ptr<TranslatorEncoder> encoder = create_("not: an arch");
  ASSERT_NE(encoder, nullptr);
  test::ExpectWrongArchText([&] { p.Encode(*encoder, "not: an arch"); }, "not: an arch");
  test::ExpectWrongArchText(
      [&] { encoder->EncodeIp("arch: NOPRESET", {}, {}, {}, 0, "", false, ""); }, "arch: NOPRESET");
  test::ExpectWrongArchText(
      [&] { encoder->EncodeSim("arch: NOPRESET", p.program, p.buffers, p.units); },
      "arch: NOPRESET");
}

}  // namespace
}  // namespace nyra::compile
