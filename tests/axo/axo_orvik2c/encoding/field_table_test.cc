// The bit access every format uses, and the limits a laid-out format checks.
#include "axo/axo_orvik2c/ip-api/src/encoding/field_table.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/conv_unit_formats.h"

namespace nyra::axo {
namespace {

TEST(Orvik2cInstructionBits, WritesAcrossWordsAndKeepsNeighbours) {
  InstructionBits bits;
  bits.words.fill(0xFFFFFFFF);
  bits.Write(28, 8, 0x5A);  // bits 28..35 span words 0 and 1
  EXPECT_EQ(bits.words[0], 0xAFFFFFFFu);
  EXPECT_EQ(bits.words[1], 0xFFFFFFF5u);
  EXPECT_EQ(bits.Read(28, 8), 0x5Au);
  EXPECT_EQ(bits.Read(24, 4), 0xFu);
  EXPECT_EQ(bits.Read(36, 4), 0xFu);
}

TEST(Orvik2cInstructionBits, KeepsTheLowBitsOfAWideValue) {
  InstructionBits bits;
  bits.Write(3, 5, 0x1FF);
  EXPECT_EQ(bits.words[0], 0xF8u);
  bits.Write(3, 5, 0x20);  // 2^5 stores 0
  EXPECT_EQ(bits.words[0], 0u);
  bits.Write(0, 0, 1);  // a field of no bits holds nothing
  EXPECT_EQ(bits.words[0], 0u);
}

TEST(Orvik2cInstructionBits, FieldsWiderThanThirtyTwoBits) {
  InstructionBits bits;
  bits.Write(40, 40, 0xFFFFFFFF);
  EXPECT_EQ(bits.Read(40, 40), 0xFFFFFFFFu);
  EXPECT_EQ(bits.Read(72, 8), 0u);
  bits.Write(100, 70, ~uint64_t{0});
  EXPECT_EQ(bits.Read(100, 64), ~uint64_t{0});
  EXPECT_EQ(bits.Read(164, 6), 0u);  // beyond the value's 64 bits
  bits.Write(480, 32, 0x12345678);
  EXPECT_EQ(bits.words[15], 0x12345678u);
}

// Flag orders of arbitrary length for a convolution unit of the preset.
FlagOrder Order(std::size_t decs, std::size_t incs) {
  FlagOrder order;
  for (std::size_t i = 0; i < decs; ++i) {
    order.decs.push_back(
        Sema{Unit{Mod::Act, 0}, Unit{Mod::Convolution, 0}, Mem::DataMem, static_cast<uint32_t>(i)});
  }
  for (std::size_t i = 0; i < incs; ++i) {
    order.incs.push_back(
        Sema{Unit{Mod::Convolution, 0}, Unit{Mod::Act, 0}, Mem::DataMem, static_cast<uint32_t>(i)});
  }
  return order;
}

TEST(Orvik2cUnitEncoder, RefusesFormatsWiderThanAnInstruction) {
  const Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  // The small-channel layout takes 239 bits besides its two flag fields.
  EXPECT_NO_THROW(ConvModuleInstructionEncoding(arch, Unit{Mod::Convolution, 0}, Order(136, 136)));
  try {
    ConvModuleInstructionEncoding(arch, Unit{Mod::Convolution, 0}, Order(137, 137));
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "ConvSmallChInstructionEncoding of Convolution<0> needs 513 bits, more than the "
                 "512 an instruction holds");
  }
}

TEST(Orvik2cUnitEncoder, ReportsUnequalFlagOrdersAndGoesOn) {
  const Arch arch = Arch::FromString("arch: AXOM180R0003").value();
  ::testing::internal::CaptureStderr();
  const ConvModuleInstructionEncoding unit(arch, Unit{Mod::Convolution, 0}, Order(3, 4));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "Assertion Failed: flag_order_.decs.size() == flag_order_.incs.size() "
                "axo/axo_orvik2c/ip-api/src/encoding:",
                0),
            0u);
  // Both flag fields are as wide as the decrements.
  EXPECT_EQ(unit.Layouts()[4].size, 84u + 2 * 3);  // DataMemToAccMem
}

}  // namespace
}  // namespace nyra::axo
