// The plug-in's translator entry as the main library uses it: CreateTranslator bound by name,
// EncodeIp against the translator and the image encoder run here, EncodeSim against the
// simulator form of the translator, their refusals, and the decoder's round trip over
// translated instructions.
#include "ip_translate/latest/translator_encoder_latest.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_latest/ip-api/src/encoding/encoder.h"
#include "base/nop_utils.h"
#include "config/arch.h"
#include "ip_translate/latest/ip_translator.h"
#include "ip_translate/latest/sim_serdes.h"
#include "ip_translate/latest/unit_translation.h"
#include "support/wrong_arch_text.h"
#include "virtual/code.h"

namespace nyra::compile {
namespace {

namespace instr = instructions;

constexpr const char* kArchText = "arch: AXOK145T0001";

// The instruction is value-initialised, so fields that the callback leaves alone hold their
// defaults. Callers must name I, since it cannot be deduced from a lambda passed as std::function.
template <typename I>
I Make(const std::function<void(I&)>& set) {
  I instruction{};
  set(instruction);
  return instruction;
}

const buffer::DBuf kIn{3};
const buffer::DBuf kOut{4};
// A second id for part of the output; the placements in Program make it overlap kOut.
const buffer::DBuf kOutDup{5};
const buffer::ABuf kAcc{1};
const buffer::WBuf kW{1};

// One tile through every unit kind but the depthwise one, synchronised by the compiler's pass.
struct Program {
  // The order matters: instructions get their ids and units first, then the buffers are placed,
  // and the synchronisation pass runs last because it reads all three.
  Program() {
    const Arch arch = Arch::FromString(kArchText).value();
    const Unit conv{Module::CONVOLUTION, 0};
    const Unit act{Module::ACTIVATION, 0};
    const Unit load{Module::LOAD_TILE, 0};
    const Unit store{Module::STORE_TILE, 0};
    const Unit load_w{Module::LOAD_WEIGHT, 1};
    instr::CodeEmitter<instr::LoweredInstructionVariant> code;
    // Ids count from 1 in program order, so the tile load, added second, has id 2. EncodeSim's
    // test relies on that number.
    int64_t next = 1;
    // The instruction is taken by value, so the id is set on the copy before that copy is stored.
    // The same id keys the unit assignment, which ties each instruction to its unit.
    const auto add = [&](auto instruction, Unit unit) {
      instruction.id = instr::InstrId(next++);
      units[instruction.id] = unit;
      code.insertAt(instruction, code.program_order.end());
    };
    add(Make<instr::LoadWeight>([](auto& l) { l.dest = kW; }), load_w);
    add(Make<instr::LoadTile>([](auto& l) {
          l.dest = kIn;
          l.addr = 100;
        }),
        load);
    add(Make<instr::Convolution>([](auto& c) {
          c.dest = kAcc;
          c.dbuf = kIn;
          c.wbuf = kW;
          c.dil_h = c.dil_w = 1;
        }),
        conv);
    add(Make<instr::RunPipeline>([](auto& r) {
          r.dest = kOut;
          r.input0 = kAcc;
          r.i0H = 2;
          r.i0W = 3;
          r.out_stride = 8;
        }),
        act);
    add(Make<instr::StoreTile>([](auto& s) {
          s.databuf = kOutDup;
          s.bufferAddr = 200;
        }),
        store);
    buffers[kW] = PhysicalBuffer{Memory::WEIGHT_MEM, 0, 32};
    buffers[kIn] = PhysicalBuffer{Memory::DATA_MEM, 0, 16};
    buffers[kAcc] = PhysicalBuffer{Memory::ACC_MEM, 0, 16};
    buffers[kOut] = PhysicalBuffer{Memory::DATA_MEM, 100, 16};
    // kOut covers 100 to 115 and kOutDup 108 to 109, one out_stride of 8 further in. The store
    // thus reads what the pipeline writes under a different buffer id, and their dependence shows
    // in the addresses, not in the ids.
    buffers[kOutDup] = PhysicalBuffer{Memory::DATA_MEM, 108, 2};
    program = sync::PassSyncCode(arch, code, buffers, units);
  }

  // The defaults cover the trailing arguments, so a test names them just when it wants to show
  // that they do not affect the image.
  std::vector<uint8_t> Encode(TranslatorEncoder& encoder, const std::string& arch, int index = 0,
                              const std::string& name = "f", bool dump = false,
                              const std::string& path = "") const {
    return encoder.EncodeIp(arch, program, buffers, units, index, name, dump, path);
  }

  std::vector<sync::SyncInstruction> program;
  BufferPlacement buffers;
  UnitAssignment units;
};

class LatestTranslatorEntry : public testing::Test {
 protected:
  // The entry is looked up by its plain name, as a host program would do it; a missing file or
  // symbol stops the test with the loader's message.
  void SetUp() override {
    handle_ = dlopen(NYRA_LATEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    create_ = reinterpret_cast<CreateTranslatorFn>(dlsym(handle_, "CreateTranslator"));
    ASSERT_NE(create_, nullptr) << dlerror();
  }
  void TearDown() override {
    // Encoders are locals of the test bodies and so are destroyed before this unloads their code.
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
  CreateTranslatorFn create_ = nullptr;
};

TEST_F(LatestTranslatorEntry, EncodeIpIsTheEncoderOverTheTranslation) {
  const Program p;
  const std::unique_ptr<TranslatorEncoder> encoder = create_(kArchText);
  const std::vector<uint8_t> image = p.Encode(*encoder, kArchText);

  const Arch arch = Arch::FromString(kArchText).value();
  const axo::Arch ip_arch = axo::Arch::FromString(kArchText).value();
  // The translation runs here in the test binary, independently of the plug-in, and gives the
  // reference lists for the image.
  const auto lists =
      Translator<axo::LatestIpInstruction>(arch, p.program, p.buffers, p.units).DoIt();
  EXPECT_EQ(image, axo::Encoder(ip_arch)(lists));
  // The image grows in blocks of 4096 bytes: six for this program, or 24576 bytes, against one
  // zeroed block for an empty program.
  EXPECT_EQ(image.size(), 4096u * 6);

  // The trailing arguments change nothing and write nothing.
  EXPECT_EQ(p.Encode(*encoder, kArchText, 3, "other", true, "/nonexistent/dir"), image);

  // Decoding the image and encoding it again gives the same bits.
  const axo::Decoder decoder(ip_arch);
  // The round trip is checked on the bits, so a field lost in decoding shows as a changed image.
  EXPECT_EQ(axo::Encoder(ip_arch)(decoder(image)), image);
  EXPECT_EQ(decoder(image).size(), lists.size());
}

TEST_F(LatestTranslatorEntry, EmptyProgramAndOtherTexts) {
  // The text given to the factory does not bind the encoder: it is empty here, and each call
  // brings its own.
  const std::unique_ptr<TranslatorEncoder> encoder = create_("");
  EXPECT_EQ(encoder->EncodeIp(kArchText, {}, {}, {}, 0, "", false, ""),
            std::vector<uint8_t>(4096, 0));
  // One object serves any text: a 512-bit preset of three convolution units.
  EXPECT_EQ(encoder->EncodeIp("arch: AXOK160R0001", {}, {}, {}, 0, "", false, ""),
            std::vector<uint8_t>(4096, 0));
}

TEST_F(LatestTranslatorEntry, BadArchitectureText) {
  const Program p;
  // Creating the encoder succeeds even with a text that does not parse; the error appears when a
  // call has to use its architecture.
  const std::unique_ptr<TranslatorEncoder> encoder = create_("not: an arch");
  ASSERT_NE(encoder, nullptr);
  test::ExpectWrongArchText([&] { p.Encode(*encoder, "not: an arch"); }, "not: an arch");
  test::ExpectWrongArchText(
      [&] { encoder->EncodeIp("arch: NOPRESET", {}, {}, {}, 0, "", false, ""); }, "arch: NOPRESET");
  // The simulator form refuses a bad text in the same way, even with a valid program.
  test::ExpectWrongArchText(
      [&] { encoder->EncodeSim("not: an arch", p.program, p.buffers, p.units); }, "not: an arch");
}

// The records are the simulator form of the same translation, written one by one: one per IP
// instruction, keyed by the compiler unit.
TEST_F(LatestTranslatorEntry, EncodeSimWritesTheSimulatorFormOfTheTranslation) {
  const Program p;
  const std::unique_ptr<TranslatorEncoder> encoder = create_(kArchText);
  const TranslatorEncoder::SimRecords records =
      encoder->EncodeSim(kArchText, p.program, p.buffers, p.units);

  const Arch arch = Arch::FromString(kArchText).value();
  const auto image =
      Translator<axo::LatestIpInstruction>(arch, p.program, p.buffers, p.units).DoIt();
  // The same program is translated a second time with the wire type as the template argument; the
  // two results are then compared unit by unit.
  const auto wire = Translator<SerDesInstruction>(arch, p.program, p.buffers, p.units).DoIt();
  ASSERT_EQ(wire.size(), image.size());
  ASSERT_EQ(records.size(), image.size());
  // Equal map sizes together with the at() lookups below show that all three maps cover the same
  // units.
  for (const auto& entry : image) {
    const axo::Unit& unit = entry.first;
    const std::vector<axo::LatestIpInstruction>& list = entry.second;
    const std::vector<SerDesInstruction>& wire_list = wire.at(unit);
    // The translation is keyed by IP unit but the records by compiler unit, so the key is mapped
    // back first.
    const std::vector<std::vector<uint8_t>>& unit_records = records.at(TranslateUnit(unit));
    ASSERT_EQ(wire_list.size(), list.size());
    ASSERT_EQ(unit_records.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // Field for field the instruction of the image, lock fields included.
      wire_list[i].instruction.Visit([&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // An unset nop variant is visited as EmptyVariant. The compile-time branch is needed
        // because LatestIpInstruction cannot be built from that type.
        if constexpr (std::is_same_v<X, nop::EmptyVariant>) {
          ADD_FAILURE() << "empty alternative";
        } else {
          // Wrapping the value again compares the alternative and all its fields at once.
          EXPECT_EQ(axo::LatestIpInstruction{x}, list[i]) << unit << " " << i;
        }
      });
      EXPECT_EQ(unit_records[i], NopSerialize(wire_list[i]));
      // Comparing indices relies on both variants listing their alternatives in the same order.
      EXPECT_EQ(sim::DecodeSerDes(unit_records[i]).instruction.index(), list[i].index());
    }
  }
  // The tile load reports the compile instruction it came from.
  const std::vector<std::vector<uint8_t>>& loads = records.at(Unit{Module::LOAD_TILE, 0});
  // Id 2 is the tile load's place in Program, so the source location has to survive both
  // translation and serialisation.
  EXPECT_EQ(sim::DecodeSerDes(loads.at(0)).location.instr_id, 2);

  // Without instructions there are no units, so the result has no keys, not keys with empty lists.
  EXPECT_TRUE(encoder->EncodeSim(kArchText, {}, {}, {}).empty());
}

// Two units take turns in the program: addresses 100 and 300 go to the first, 200 to the second.
// Each list must keep the program's order and take nothing from the other.
TEST_F(LatestTranslatorEntry, EncodeSimKeepsProgramOrderPerUnit) {
  const Unit load0{Module::LOAD_TILE, 0};
  const Unit load1{Module::LOAD_TILE, 1};
  BufferPlacement buffers{{kIn, PhysicalBuffer{Memory::DATA_MEM, 0, 16}}};
  UnitAssignment units;
  std::vector<sync::SyncInstruction> program;
  int64_t next = 1;
  for (const auto& [unit, addr] :
       std::vector<std::pair<Unit, int32_t>>{{load0, 100}, {load1, 200}, {load0, 300}}) {
    instr::LoadTile l{};
    l.dest = kIn;
    l.addr = addr;
    l.id = instr::InstrId(next++);
    units[l.id] = unit;
    // The program is built by hand with empty synchronisation data, so the result depends on unit
    // assignment and order alone.
    program.push_back(sync::SyncInstruction{l, {}});
  }
  const std::unique_ptr<TranslatorEncoder> encoder = create_(kArchText);
  const TranslatorEncoder::SimRecords records =
      encoder->EncodeSim(kArchText, program, buffers, units);
  ASSERT_EQ(records.size(), 2u);
  // The tile load's address comes back as ddr_offset, which identifies each record; at() and
  // std::get throw if a record is missing or of another type.
  const auto offset = [&](const Unit& unit, size_t i) {
    return std::get<axo::LoadTile>(sim::DecodeSerDes(records.at(unit).at(i)).instruction)
        .ddr_offset;
  };
  ASSERT_EQ(records.at(load0).size(), 2u);
  EXPECT_EQ(offset(load0, 0), 100u);
  EXPECT_EQ(offset(load0, 1), 300u);
  ASSERT_EQ(records.at(load1).size(), 1u);
  EXPECT_EQ(offset(load1, 0), 200u);
}

}  // namespace
}  // namespace nyra::compile
