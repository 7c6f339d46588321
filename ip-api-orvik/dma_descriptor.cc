// The descriptor's bytes, from one table of fields shared by the encoder and the decoder.
#include "ip-api-orvik/dma_descriptor.h"

#include <stdexcept>
#include <string>

namespace nyra::axo {
namespace {

struct Field {
  const char* name;
  std::uint64_t DmaDescInf::*member;
  std::size_t offset;
  std::size_t width;  // bytes
  // The field stores only the low bytes of values up to this one (the length's 16 MiB).
  std::uint64_t wraps_up_to;
};

// Every byte not listed is zero.
constexpr Field kFields[] = {
    {"card address", &DmaDescInf::card_addr, 0x00, 8, 0},
    {"host address", &DmaDescInf::host_addr, 0x0C, 8, 0},
    {"length", &DmaDescInf::length, 0x18, 3, 0x1000000},
    {"flags", &DmaDescInf::flags, 0x1B, 1, 0},
    {"next descriptor", &DmaDescInf::next, 0x20, 8, 0},
};

std::uint64_t FieldMax(const Field& field) {
  return field.width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * field.width)) - 1;
}

}  // namespace

std::array<std::uint8_t, DmaDescInf::kBytes> DmaDescInf::Encode() const {
  std::array<std::uint8_t, kBytes> bytes{};
  for (const Field& field : kFields) {
    const std::uint64_t value = this->*field.member;
    if (value > FieldMax(field) && value > field.wraps_up_to) {
      throw std::invalid_argument("DMA descriptor " + std::string(field.name) + " " +
                                  std::to_string(value) + " does not fit " +
                                  std::to_string(field.width) + " bytes");
    }
    for (std::size_t i = 0; i < field.width; ++i) {
      bytes[field.offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
  return bytes;
}

DmaDescInf DmaDescInf::Decode(const std::uint8_t* bytes) {
  DmaDescInf descriptor;
  for (const Field& field : kFields) {
    std::uint64_t value = 0;
    for (std::size_t i = field.width; i-- > 0;) value = value << 8 | bytes[field.offset + i];
    descriptor.*field.member = value;
  }
  return descriptor;
}

}  // namespace nyra::axo
