// Helpers of the generic and the first-generation IP's encoding tests: instructions with every
// semaphore of their unit's order, one field's bits, words in hex, and the bit patterns behind
// the golden cases. Templates over a plug-in's unit encoders (`E`), so each IP's test uses them
// for its own records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "axo/shared/encoding/field_table.h"

namespace nyra::axo::encoding_test {

// Every semaphore of the unit's order, all false: what the translator's maps hold.
template <typename E, typename R>
R WithFlags(const E& e, const typename E::Unit& unit, R r) {
  const auto& order = e.flag_orders().at(unit);
  for (const auto& s : order.decs) r.decs[s] = false;
  for (const auto& s : order.incs) r.incs[s] = false;
  return r;
}

// The bits of field `field` (of its entry `entry` for a list) of the encoded instruction.
template <typename E>
uint64_t FieldOf(const E& e, const typename E::Unit& unit, const typename E::Instruction& i,
                 std::size_t field, std::size_t entry = 0) {
  const encoding::InstructionBits bits = e.Encode(unit, i).first;
  return std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        const encoding::Desc& d = e.At(unit).template LayoutOf<R>().descs().at(field);
        return encoding::GetBits(bits, d.start + static_cast<uint32_t>(entry) * d.width, d.width);
      },
      i);
}

// The instruction's 32-bit words, first word first, in hex separated by blanks.
inline std::string Hex(const encoding::InstructionBits& bits, uint32_t length) {
  std::string out;
  char word[16];
  for (uint32_t off = 0; off < length; off += 32) {
    std::snprintf(word, sizeof word, "%s%08x", off == 0 ? "" : " ",
                  static_cast<uint32_t>(encoding::GetBits(bits, off, 32)));
    out += word;
  }
  return out;
}

// Bits of kind R with every field at 0 (or at its maximum), the opcode field holding `opcode`
// and a list count that fills the list, decoded into an instruction.
template <typename R, typename E>
R Pattern(const E& e, const typename E::Unit& unit, bool maximum, uint64_t opcode) {
  const auto& layout = e.At(unit).template LayoutOf<R>();
  encoding::InstructionBits bits;
  uint32_t list_entries = 1;
  for (std::size_t i = 0; i < layout.descs().size(); ++i) {
    const encoding::Desc& d = layout.descs()[i];
    const std::string_view name = layout.fields()[i].name;
    for (uint32_t k = 0; k < d.width * d.repeat; ++k) bits[d.start + k] = maximum;
    if (name == "opcode") encoding::SetBits(bits, d.start, d.width, opcode);
    if (layout.fields()[i].kind == encoding::FieldKind::kCount) {
      list_entries = layout.descs()[i + 1].repeat;
      encoding::SetBits(bits, d.start, d.width, list_entries - 1);
    }
    // A position points into the full list: at its last entry.
    if (maximum && (name == "input_position" || name == "input1_position")) {
      encoding::SetBits(bits, d.start, d.width, list_entries - 1);
    }
  }
  return layout.Decode(bits, *e.At(unit).order);
}

}  // namespace nyra::axo::encoding_test
