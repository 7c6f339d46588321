// The IP image the device runtimes load: a header with one (stream byte offset, instruction
// count) pair of 32-bit little-endian words per unit of GetOrderedUnits, padded to 4096
// bytes, then one stream per unit of the program in program map order, each starting on a
// 4096-byte boundary and padded to the next one. Streams follow Unit order, while the header
// follows GetOrderedUnits (tile loads before tile stores): the header locates each stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/ordered_units.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"

namespace nyra::axo {
inline namespace orvik2c {

// The image of a program without streams: RoundUpTo(2 * image_word_bits * unit_count,
// axi_data_width) / 8 header bytes, all zero, padded to a multiple of 4096.
std::vector<uint8_t> EmptyIpImage(const Arch& arch, std::size_t unit_count);

// The header slot of `unit`: its position in `units`. A unit that is not there throws
// std::runtime_error naming it.
std::size_t HeaderSlot(const std::vector<Unit>& units, const Unit& unit);

// Copies `words` to the end of `image` (a multiple of 4096 bytes), pads the image to the next
// multiple and writes the stream's offset and `count` into header slot `slot`. An empty stream
// adds no bytes and gets (current size, 0).
void AppendStream(std::vector<uint8_t>& image, const Arch& arch, std::size_t slot,
                  std::span<const uint32_t> words, uint32_t count);

// The image of `program`, a map from unit to its instruction list; `encode_unit(unit, list)`
// gives the unit's words. Every unit of the program must be one of GetOrderedUnits (checked
// before anything is encoded).
template <typename List, typename EncodeUnit>
std::vector<uint8_t> BuildIpImage(const Arch& arch, const std::map<Unit, List>& program,
                                  EncodeUnit&& encode_unit) {
  const std::vector<Unit> units = GetOrderedUnits(arch);
  std::vector<std::size_t> slots;
  slots.reserve(program.size());
  for (const auto& entry : program) slots.push_back(HeaderSlot(units, entry.first));

  std::vector<uint8_t> image = EmptyIpImage(arch, units.size());
  std::size_t next = 0;
  for (const auto& [unit, list] : program) {
    const std::vector<uint32_t> words = encode_unit(unit, list);
    AppendStream(image, arch, slots[next++], words, static_cast<uint32_t>(list.size()));
  }
  return image;
}

}  // namespace orvik2c
}  // namespace nyra::axo
