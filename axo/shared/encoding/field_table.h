// Instruction formats as data, shared by the generic and the first-generation IP: one table of
// fields per format (name, kind, width, entry count, and the member or operand transform behind
// it) is laid out for a unit of an architecture, field after field from bit 0. That one layout
// encodes an instruction, decodes bits back into one and prints the fields. Templates over the
// record type and a plug-in's unit types (`U` names its Unit, Sema, SemaMap and AddressList),
// so each plug-in instantiates them for its own types; widths read the architecture through
// EncodingArch.
//
// A value wider than its field keeps only its low bits, without a message: the hardware fields
// are defined that way (a lock group of -1 or a count of 0 stored minus one fill their field).
#pragma once

#include <bitset>
#include <cstdint>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <glog/logging.h>

#include "axo/shared/encoding/encoding_arch.h"
#include "axo/shared/encoding/flag_order.h"
#include "axo/shared/encoding/unit_text.h"

namespace nyra::axo::encoding {

// An instruction occupies at most this many bits; bit 0 is the first bit of the first field.
inline constexpr uint32_t kMaxInstructionBits = 512;
using InstructionBits = std::bitset<kMaxInstructionBits>;

// Bits p .. p + width - 1 of `bits` become the low `width` bits of `value`.
inline void SetBits(InstructionBits& bits, uint32_t p, uint32_t width, uint64_t value) {
  CHECK_LE(uint64_t{p} + width, kMaxInstructionBits) << "field beyond the instruction";
  for (uint32_t k = 0; k < width; ++k) bits[p + k] = k < 64 && ((value >> k) & 1u) != 0;
}

inline uint64_t GetBits(const InstructionBits& bits, uint32_t p, uint32_t width) {
  CHECK_LE(uint64_t{p} + width, kMaxInstructionBits) << "field beyond the instruction";
  uint64_t value = 0;
  for (uint32_t k = 0; k < width && k < 64; ++k) {
    if (bits[p + k]) value |= uint64_t{1} << k;
  }
  return value;
}

// Throws std::invalid_argument for a list with more entries than its field holds: such an
// instruction has no defined encoding.
template <typename Unit>
[[noreturn]] void ThrowListTooLong(std::string_view kind, const Unit& unit, std::string_view field,
                                   std::size_t size, uint32_t capacity) {
  std::ostringstream os;
  os << "Check failed: value.size() <= data_field.repeat (" << size << " vs. " << capacity << ") "
     << kind << " on ";
  PrintUnit(os, unit) << ": " << field << " holds more addresses than its field";
  throw std::invalid_argument(os.str());
}

// Throws std::invalid_argument for a field of 64 bits or more, which the format does not have.
template <typename Unit>
[[noreturn]] void ThrowFieldTooWide(std::string_view kind, std::string_view field, const Unit& unit,
                                    uint32_t width) {
  std::ostringstream os;
  os << kind << " on ";
  PrintUnit(os, unit) << ": field " << field << " of " << width
                      << " bits; fields are below 64 bits";
  throw std::invalid_argument(os.str());
}

// Throws std::invalid_argument for a format that needs more bits than an instruction holds.
template <typename Unit>
[[noreturn]] void ThrowTooWide(std::string_view kind, const Unit& unit, uint64_t size) {
  std::ostringstream os;
  os << kind << " on ";
  PrintUnit(os, unit) << " needs " << size << " bits, more than the " << kMaxInstructionBits
                      << " an instruction holds";
  throw std::invalid_argument(os.str());
}

// What the widths and values of a unit's fields depend on.
template <typename U>
struct FieldContext {
  const EncodingArch* arch = nullptr;
  typename U::Unit unit;
  // Width of the `decs` and `incs` fields: the length of the unit's flag order.
  uint32_t flag_count = 0;
  // Entries of the tile layout's local-address list: num_data_targets for LoadTile units, 1
  // for StoreTile units.
  uint32_t tile_capacity = 1;
};

// What a decoder has read so far of one instruction: the last address list and the position
// field that points into it, for the members that depend on both.
struct DecodeState {
  std::vector<uint32_t> list;
  uint32_t position = 0;
};

template <typename U>
using WidthFn = uint32_t (*)(const FieldContext<U>&);

enum class FieldKind {
  kValue,  // `get` gives the value, `set` (optional) stores a decoded one
  kCount,  // number of entries of the list field that follows, minus one
  kList,   // `repeat` entries of `width` bits, ascending; `get_list` gives them
  kDecs,   // the instruction's decrements through the unit's flag order
  kIncs,   // the instruction's increments through the unit's flag order
};

template <typename R, typename U>
struct Field {
  std::string_view name;
  FieldKind kind = FieldKind::kValue;
  WidthFn<U> width = nullptr;
  WidthFn<U> repeat = nullptr;  // list fields only
  uint64_t (*get)(const R&, const FieldContext<U>&) = nullptr;
  void (*set)(R&, uint64_t, DecodeState&) = nullptr;
  std::vector<uint32_t> (*get_list)(const R&) = nullptr;
};

// One instruction format. `complete` (null: none) finishes a decoded instruction whose members
// depend on several fields.
template <typename R, typename U>
struct Format {
  std::string_view name;
  std::span<const Field<R, U>> fields;
  void (*complete)(R&, const DecodeState&) = nullptr;
};

// Start bit, width and entry count of one field; it ends at start + width * repeat - 1.
struct Desc {
  uint32_t start = 0;
  uint32_t width = 0;
  uint32_t repeat = 1;
};

// A format laid out for one unit.
template <typename R, typename U>
class Layout {
 public:
  using Unit = typename U::Unit;
  using Sema = typename U::Sema;
  using SemaMap = typename U::SemaMap;
  using AddressList = typename U::AddressList;

  Layout(const Format<R, U>& format, const FieldContext<U>& ctx) : format_(&format), ctx_(ctx) {
    uint64_t size = 0;
    for (const Field<R, U>& f : format.fields) {
      const uint32_t width = f.width(ctx);
      const uint32_t repeat = f.repeat != nullptr ? f.repeat(ctx) : 1;
      if (width >= 64) ThrowFieldTooWide(format.name, f.name, ctx.unit, width);
      descs_.push_back(Desc{static_cast<uint32_t>(size), width, repeat});
      size += uint64_t{width} * repeat;
      if (size > kMaxInstructionBits) ThrowTooWide(format.name, ctx.unit, size);
    }
    bit_size_ = static_cast<uint32_t>(size);
  }

  std::string_view name() const { return format_->name; }
  std::span<const Field<R, U>> fields() const { return format_->fields; }
  const std::vector<Desc>& descs() const { return descs_; }
  uint32_t bit_size() const { return bit_size_; }

  // A semaphore of the flag order missing from a map throws std::out_of_range ("map::at").
  InstructionBits Encode(const R& r, const FlagOrder<U>& order) const {
    InstructionBits bits;
    AddressList list;
    for (std::size_t i = 0; i < descs_.size(); ++i) {
      const Field<R, U>& f = format_->fields[i];
      const Desc& d = descs_[i];
      switch (f.kind) {
        case FieldKind::kValue:
          SetBits(bits, d.start, d.width, f.get(r, ctx_));
          break;
        case FieldKind::kCount:
          list = format_->fields[i + 1].get_list(r);
          if (list.size() > descs_[i + 1].repeat) {
            ThrowListTooLong(format_->name, ctx_.unit, format_->fields[i + 1].name, list.size(),
                             descs_[i + 1].repeat);
          }
          SetBits(bits, d.start, d.width, static_cast<uint32_t>(list.size()) - 1u);
          break;
        case FieldKind::kList:
          for (std::size_t k = 0; k < list.size(); ++k) {
            SetBits(bits, d.start + static_cast<uint32_t>(k) * d.width, d.width, list[k]);
          }
          break;
        case FieldKind::kDecs:
          WriteFlags(bits, d, r.decs, order.decs);
          break;
        case FieldKind::kIncs:
          WriteFlags(bits, d, r.incs, order.incs);
          break;
      }
    }
    return bits;
  }

  // The instruction the bits hold: every field's low bits back in its member, members without
  // a field at their default, both flag maps with every semaphore of the order. A count beyond
  // the list's capacity (all ones, as the empty list is stored) reads as the empty list.
  R Decode(const InstructionBits& bits, const FlagOrder<U>& order) const {
    R r{};
    DecodeState state;
    std::size_t entries = 0;
    for (std::size_t i = 0; i < descs_.size(); ++i) {
      const Field<R, U>& f = format_->fields[i];
      const Desc& d = descs_[i];
      switch (f.kind) {
        case FieldKind::kValue:
          if (f.set != nullptr) f.set(r, GetBits(bits, d.start, d.width), state);
          break;
        case FieldKind::kCount: {
          const uint64_t n = GetBits(bits, d.start, d.width) + 1;
          entries = n > descs_[i + 1].repeat ? 0 : static_cast<std::size_t>(n);
          break;
        }
        case FieldKind::kList:
          state.list.clear();
          for (std::size_t k = 0; k < entries; ++k) state.list.push_back(Entry(bits, d, k));
          break;
        case FieldKind::kDecs:
          r.decs = ReadFlags(bits, d, order.decs);
          break;
        case FieldKind::kIncs:
          r.incs = ReadFlags(bits, d, order.incs);
          break;
      }
    }
    if (format_->complete != nullptr) format_->complete(r, state);
    return r;
  }

  // Kind(field=value, ...): raw field contents, lists with every entry, flag fields as the
  // semaphores of their set bits.
  void Print(std::ostream& os, const InstructionBits& bits, const FlagOrder<U>& order) const {
    os << format_->name << "(";
    for (std::size_t i = 0; i < descs_.size(); ++i) {
      const Field<R, U>& f = format_->fields[i];
      const Desc& d = descs_[i];
      if (i != 0) os << ", ";
      os << f.name << "=";
      switch (f.kind) {
        case FieldKind::kValue:
        case FieldKind::kCount:
          os << GetBits(bits, d.start, d.width);
          break;
        case FieldKind::kList: {
          AddressList entries;
          for (uint32_t k = 0; k < d.repeat; ++k) entries.push_back(Entry(bits, d, k));
          PrintAddressList(os, entries);
          break;
        }
        case FieldKind::kDecs:
          PrintSemaMap(os, ReadFlags(bits, d, order.decs));
          break;
        case FieldKind::kIncs:
          PrintSemaMap(os, ReadFlags(bits, d, order.incs));
          break;
      }
    }
    os << ")";
  }

 private:
  static uint32_t Entry(const InstructionBits& bits, const Desc& d, std::size_t k) {
    return static_cast<uint32_t>(
        GetBits(bits, d.start + static_cast<uint32_t>(k) * d.width, d.width));
  }

  // Bit k is the map's value for entry k of the order; keys outside the order are ignored.
  static void WriteFlags(InstructionBits& bits, const Desc& d, const SemaMap& map,
                         const std::vector<Sema>& order) {
    for (std::size_t k = 0; k < order.size(); ++k) {
      const bool on = map.at(order[k]);
      if (k < d.width) bits[d.start + k] = on;
    }
  }

  static SemaMap ReadFlags(const InstructionBits& bits, const Desc& d,
                           const std::vector<Sema>& order) {
    SemaMap map;
    for (std::size_t k = 0; k < order.size() && k < d.width; ++k) map[order[k]] = bits[d.start + k];
    return map;
  }

  const Format<R, U>* format_;
  FieldContext<U> ctx_;
  std::vector<Desc> descs_;
  uint32_t bit_size_ = 0;
};

}  // namespace nyra::axo::encoding
