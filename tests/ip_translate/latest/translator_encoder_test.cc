// The plug-in's translator entry as the main library uses it: CreateTranslator bound by name,
// EncodeIp against the translator and the image encoder run here, its refusals, and the
// decoder's round trip over translated instructions.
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
#include <vector>

#include "arch.h"
#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_latest/ip-api/src/encoding/encoder.h"
#include "ip_translate/latest/ip_translator.h"
#include "virtual/code.h"

namespace nyra::compile {
namespace {

namespace instr = instructions;

constexpr const char* kArchText = "arch: AXOK145T0001";

template <typename I>
I Make(const std::function<void(I&)>& set) {
  I instruction{};
  set(instruction);
  return instruction;
}

const buffer::DBuf kIn{3};
const buffer::DBuf kOut{4};
const buffer::DBuf kOutDup{5};
const buffer::ABuf kAcc{1};
const buffer::WBuf kW{1};

// One tile through every unit kind but the depthwise one, synchronised by the compiler's pass.
struct Program {
  Program() {
    const Arch arch = Arch::FromString(kArchText).value();
    const Unit conv{Module::CONVOLUTION, 0};
    const Unit act{Module::ACTIVATION, 0};
    const Unit load{Module::LOAD_TILE, 0};
    const Unit store{Module::STORE_TILE, 0};
    const Unit load_w{Module::LOAD_WEIGHT, 1};
    instr::CodeEmitter<instr::LoweredInstructionVariant> code;
    int64_t next = 1;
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
    buffers[kOutDup] = PhysicalBuffer{Memory::DATA_MEM, 108, 2};
    program = sync::PassSyncCode(arch, code, buffers, units);
  }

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
  void SetUp() override {
    handle_ = dlopen(NYRA_LATEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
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

TEST_F(LatestTranslatorEntry, EncodeIpIsTheEncoderOverTheTranslation) {
  const Program p;
  const std::unique_ptr<TranslatorEncoder> encoder = create_(kArchText);
  const std::vector<uint8_t> image = p.Encode(*encoder, kArchText);

  const Arch arch = Arch::FromString(kArchText).value();
  const axo::Arch ip_arch = axo::Arch::FromString(kArchText).value();
  const auto lists =
      Translator<axo::LatestIpInstruction>(arch, p.program, p.buffers, p.units).DoIt();
  EXPECT_EQ(image, axo::Encoder(ip_arch)(lists));
  EXPECT_EQ(image.size(), 4096u * 6);

  // The trailing arguments change nothing and write nothing.
  EXPECT_EQ(p.Encode(*encoder, kArchText, 3, "other", true, "/nonexistent/dir"), image);

  // Decoding the image and encoding it again gives the same bits.
  const axo::Decoder decoder(ip_arch);
  EXPECT_EQ(axo::Encoder(ip_arch)(decoder(image)), image);
  EXPECT_EQ(decoder(image).size(), lists.size());
}

TEST_F(LatestTranslatorEntry, EmptyProgramAndOtherTexts) {
  const std::unique_ptr<TranslatorEncoder> encoder = create_("");
  EXPECT_EQ(encoder->EncodeIp(kArchText, {}, {}, {}, 0, "", false, ""),
            std::vector<uint8_t>(4096, 0));
  // One object serves any text: a 512-bit preset of three convolution units.
  EXPECT_EQ(encoder->EncodeIp("arch: AXOK160R0001", {}, {}, {}, 0, "", false, ""),
            std::vector<uint8_t>(4096, 0));
}

TEST_F(LatestTranslatorEntry, BadArchitectureText) {
  const Program p;
  const std::unique_ptr<TranslatorEncoder> encoder = create_("not: an arch");
  ASSERT_NE(encoder, nullptr);
  EXPECT_THROW(p.Encode(*encoder, "not: an arch"), std::bad_optional_access);
  EXPECT_THROW(encoder->EncodeIp("arch: NOPRESET", {}, {}, {}, 0, "", false, ""),
               std::bad_optional_access);
  EXPECT_THROW(encoder->EncodeSim(kArchText, p.program, p.buffers, p.units), std::logic_error);
}

}  // namespace
}  // namespace nyra::compile
