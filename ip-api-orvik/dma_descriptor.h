// One descriptor of the first-generation board's DMA engine: 64 little-endian bytes in card
// memory that move one piece of a transfer and link to the next piece of the same channel.
#pragma once

#include <array>
#include <cstdint>

namespace nyra::axo {

struct DmaDescInf {
  static constexpr std::size_t kBytes = 64;
  static constexpr std::uint64_t kNextValid = 0x20;  // `next` holds the following descriptor
  static constexpr std::uint64_t kLast = 0x01;       // last descriptor of its chain

  std::uint64_t card_addr = 0;  // card address of this piece
  std::uint64_t host_addr = 0;  // host physical address of this piece
  // Bytes of this piece. The field keeps the low 24 bits, so 0x1000000 (16 MiB) is stored as 0,
  // which the engine reads as 16 MiB.
  std::uint64_t length = 0;
  std::uint64_t flags = 0;
  std::uint64_t next = 0;  // card address of the next descriptor (with kNextValid only)

  // Throws std::invalid_argument naming the field when a value does not fit it (beyond the
  // length's 16 MiB).
  std::array<std::uint8_t, kBytes> Encode() const;
  static DmaDescInf Decode(const std::uint8_t* bytes);

  friend bool operator==(const DmaDescInf&, const DmaDescInf&) = default;
};

}  // namespace nyra::axo
