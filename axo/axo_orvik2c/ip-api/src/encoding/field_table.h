// Instruction formats as data: one table of fields per format (name, kind, width, element
// count, and the record member or operand transform behind it) is laid out for an
// architecture and a unit, field after field from bit 0, and that one layout encodes a record
// into bits, decodes bits back into a record and prints the fields. A format therefore never
// keeps a second hand-written list of its field positions.
//
// A value wider than its field keeps only its low bits, without a message (negative
// quantities arrive as their 32-bit two's complement): the hardware fields are defined that
// way, and the translator relies on it, e.g. a count of 0 stored minus one fills its field.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/flag_order.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/record_fields.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"

namespace nyra::axo {
inline namespace orvik2c {

// An instruction occupies at most this many bits.
inline constexpr uint32_t kMaxInstructionBits = 512;

// The bits of one instruction: word j holds bits 32j .. 32j + 31, bit 32j as its least
// significant bit, which is also how the image stores it.
struct InstructionBits {
  std::array<uint32_t, kMaxInstructionBits / 32> words{};

  // Bits start .. start + width - 1 become the low `width` bits of `value` (0 beyond its 64).
  void Write(uint32_t start, uint32_t width, uint64_t value);
  // The field's low 64 bits.
  uint64_t Read(uint32_t start, uint32_t width) const;

  friend bool operator==(const InstructionBits&, const InstructionBits&) = default;
};

// What the widths and values of a unit's fields depend on.
struct UnitContext {
  Arch arch;
  Unit unit;
  // Width of the `decs` and `incs` fields: the number of `decs` of the unit's flag order.
  uint32_t flag_count = 0;
  // The reshaper IP's weight-load unit, whose load layouts differ in a few widths.
  bool weight_load = false;
};

using WidthFn = uint32_t (*)(const UnitContext&);

enum class FieldKind {
  kOpcode,  // field 0 of a unit with several formats; `get` gives the code, `set` decodes it
  kValue,   // `get` gives the value, `set` (optional) stores a decoded one
  kZero,    // always 0
  kCount,   // number of entries of the list field that follows, minus one
  kList,    // `repeat` entries of `width` bits; `get_list` gives them, `set_list` stores them
  kDecs,    // the record's decrements through the unit's flag order
  kIncs,    // the record's increments through the unit's flag order
};

template <typename R>
struct Field {
  std::string_view name;
  FieldKind kind = FieldKind::kValue;
  WidthFn width = nullptr;
  WidthFn repeat = nullptr;  // list fields only
  uint32_t (*get)(const R&, const UnitContext&) = nullptr;
  void (*set)(R&, uint32_t, const UnitContext&) = nullptr;
  AddressList (*get_list)(const R&, const UnitContext&) = nullptr;
  void (*set_list)(R&, AddressList) = nullptr;
};

// One instruction format of record kind R. `opcodes` has bit k set when opcode k decodes as
// this format (0 for the only format of a unit without an opcode field); `takes` chooses
// between several formats of one kind (null: every record). `complete` (null: none) finishes a
// decoded record whose members depend on several fields, such as addresses that an access
// list holds and an index field points at.
template <typename R>
struct Format {
  std::string_view name;
  std::span<const Field<R>> fields;
  uint32_t opcodes = 0;
  bool (*takes)(const R&) = nullptr;
  void (*complete)(R&) = nullptr;
};

// The formats of record kind R, in the order a unit encoder holds them. Each kind's format
// file defines its own.
template <typename R>
std::span<const Format<R>> FormatsOf();

// Widths.
template <uint32_t kBits>
uint32_t Width(const UnitContext&) {
  return kBits;
}
template <auto kMember>
uint32_t ArchWidth(const UnitContext& c) {
  return static_cast<uint32_t>(c.arch.*kMember);
}
inline uint32_t FlagCount(const UnitContext& c) { return c.flag_count; }

namespace field_table {

template <auto kMember>
struct MemberTraits;
template <typename R, typename T, T R::*kMember>
struct MemberTraits<kMember> {
  using Record = R;
  using Type = T;
};
template <auto kMember>
using RecordOf = typename MemberTraits<kMember>::Record;
template <auto kMember>
using TypeOf = typename MemberTraits<kMember>::Type;

template <auto kMember>
uint32_t GetMember(const RecordOf<kMember>& r, const UnitContext&) {
  return static_cast<uint32_t>(r.*kMember);
}
template <auto kMember>
void SetMember(RecordOf<kMember>& r, uint32_t v, const UnitContext&) {
  r.*kMember = static_cast<TypeOf<kMember>>(v);
}
// Counts stored minus one, in 32-bit unsigned arithmetic: a count of 0 fills the field.
template <auto kMember>
uint32_t GetMemberMinusOne(const RecordOf<kMember>& r, const UnitContext&) {
  return static_cast<uint32_t>(r.*kMember) - 1u;
}
template <auto kMember>
void SetMemberPlusOne(RecordOf<kMember>& r, uint32_t v, const UnitContext&) {
  r.*kMember = static_cast<TypeOf<kMember>>(v + 1u);
}
template <auto kMember>
AddressList GetSorted(const RecordOf<kMember>& r, const UnitContext&) {
  AddressList list = r.*kMember;
  std::sort(list.begin(), list.end());
  return list;
}
template <auto kMember>
void SetList(RecordOf<kMember>& r, AddressList list) {
  r.*kMember = std::move(list);
}
template <typename R, uint32_t kCode>
uint32_t ConstantCode(const R&, const UnitContext&) {
  return kCode;
}

}  // namespace field_table

// Table rows. A member row is named after the member it holds.
template <auto kMember>
constexpr Field<field_table::RecordOf<kMember>> Member(std::string_view name, WidthFn width) {
  return {.name = name,
          .width = width,
          .get = &field_table::GetMember<kMember>,
          .set = &field_table::SetMember<kMember>};
}
template <auto kMember>
constexpr Field<field_table::RecordOf<kMember>> MemberMinusOne(std::string_view name,
                                                               WidthFn width) {
  return {.name = name,
          .width = width,
          .get = &field_table::GetMemberMinusOne<kMember>,
          .set = &field_table::SetMemberPlusOne<kMember>};
}
// An operand transform: a value computed from the record (a default, a derived slot).
template <typename R>
constexpr Field<R> Computed(std::string_view name, WidthFn width,
                            uint32_t (*get)(const R&, const UnitContext&),
                            void (*set)(R&, uint32_t, const UnitContext&)) {
  return {.name = name, .width = width, .get = get, .set = set};
}
template <typename R>
constexpr Field<R> Opcode(WidthFn width, uint32_t (*get)(const R&, const UnitContext&),
                          void (*set)(R&, uint32_t, const UnitContext&) = nullptr) {
  return {.name = "opcode", .kind = FieldKind::kOpcode, .width = width, .get = get, .set = set};
}
template <typename R, uint32_t kCode>
constexpr Field<R> FixedOpcode(WidthFn width) {
  return Opcode<R>(width, &field_table::ConstantCode<R, kCode>);
}
template <typename R>
constexpr Field<R> Zero(std::string_view name, WidthFn width) {
  return {.name = name, .kind = FieldKind::kZero, .width = width};
}
template <typename R>
constexpr Field<R> Count(std::string_view name, WidthFn width) {
  return {.name = name, .kind = FieldKind::kCount, .width = width};
}
template <typename R>
constexpr Field<R> List(std::string_view name, WidthFn width, WidthFn repeat,
                        AddressList (*get_list)(const R&, const UnitContext&),
                        void (*set_list)(R&, AddressList)) {
  return {.name = name,
          .kind = FieldKind::kList,
          .width = width,
          .repeat = repeat,
          .get_list = get_list,
          .set_list = set_list};
}
// The member's addresses in ascending order.
template <auto kMember>
constexpr Field<field_table::RecordOf<kMember>> SortedList(std::string_view name, WidthFn width,
                                                           WidthFn repeat) {
  return List<field_table::RecordOf<kMember>>(name, width, repeat, &field_table::GetSorted<kMember>,
                                              &field_table::SetList<kMember>);
}
template <typename R>
constexpr Field<R> Decs() {
  return {.name = "decs", .kind = FieldKind::kDecs, .width = &FlagCount};
}
template <typename R>
constexpr Field<R> Incs() {
  return {.name = "incs", .kind = FieldKind::kIncs, .width = &FlagCount};
}

// Joins runs of table rows, for formats that share a run of fields.
template <typename T, std::size_t... kSizes>
constexpr auto Concat(const std::array<T, kSizes>&... parts) {
  std::array<T, (kSizes + ...)> all{};
  std::size_t next = 0;
  ((std::copy(parts.begin(), parts.end(), all.begin() + next), next += parts.size()), ...);
  return all;
}

// Writes "Assertion Failed: <condition> axo/axo_orvik2c/ip-api/src/encoding:<line>" and a
// newline to standard error: the encoder's report of an inconsistency it does not stop on,
// or, followed by an exception, of a list that does not fit.
void ReportFailedAssertion(std::string_view condition, int line);
// The list check's report: condition "value.size() <= data_field.repeat", line 538.
void ReportListOverflow();
[[noreturn]] void ThrowListTooLong(std::string_view kind, std::string_view field, std::size_t size,
                                   uint32_t capacity);
[[noreturn]] void ThrowTooWide(std::string_view format, const Unit& unit, uint64_t size);

// Start bit, width and element count of one field; a list field ends at
// start + repeat * width - 1.
struct Desc {
  uint32_t start = 0;
  uint32_t width = 0;
  uint32_t repeat = 1;
};

// A format laid out for one unit: the running sum of its widths gives every field's start.
template <typename R>
class Layout {
 public:
  // Throws std::runtime_error when the format needs more than kMaxInstructionBits bits.
  Layout(const Format<R>& format, const UnitContext& ctx) : format_(&format) {
    uint64_t size = 0;
    for (std::size_t i = 0; i < format.fields.size(); ++i) {
      const Field<R>& f = format.fields[i];
      CHECK(f.kind != FieldKind::kList || (i > 0 && format.fields[i - 1].kind == FieldKind::kCount))
          << format.name << "." << f.name << ": a list field follows its count field";
      CHECK(f.kind != FieldKind::kCount ||
            (i + 1 < format.fields.size() && format.fields[i + 1].kind == FieldKind::kList))
          << format.name << "." << f.name << ": a count field precedes its list field";
      const uint32_t width = f.width(ctx);
      const uint32_t repeat = f.repeat != nullptr ? f.repeat(ctx) : 1;
      descs_.push_back(Desc{static_cast<uint32_t>(std::min<uint64_t>(size, kMaxInstructionBits)),
                            width, repeat});
      size += uint64_t{width} * repeat;
    }
    if (size > kMaxInstructionBits) ThrowTooWide(format.name, ctx.unit, size);
    size_ = static_cast<uint32_t>(size);
    length_ = uint32_t{1} << Log2Ceil(size_);
  }

  std::string_view name() const { return format_->name; }
  std::span<const Field<R>> fields() const { return format_->fields; }
  const std::vector<Desc>& descs() const { return descs_; }
  // The sum of the widths, and that rounded up to a power of two.
  uint32_t size() const { return size_; }
  uint32_t length() const { return length_; }

  bool Takes(const R& r) const { return format_->takes == nullptr || format_->takes(r); }

  // True when `bits` hold an instruction of this format, judged by its opcode.
  bool Matches(const InstructionBits& bits) const {
    if (format_->fields.empty() || format_->fields[0].kind != FieldKind::kOpcode) return true;
    const uint64_t code = bits.Read(descs_[0].start, descs_[0].width);
    return code < 32 && ((format_->opcodes >> code) & 1u) != 0;
  }

  // A semaphore of the flag order missing from the record's map throws std::out_of_range; a
  // list longer than its field reports and throws std::runtime_error.
  InstructionBits Encode(const R& r, const UnitContext& ctx, const FlagOrder& order) const {
    InstructionBits bits;
    AddressList list;
    for (std::size_t i = 0; i < descs_.size(); ++i) {
      const Field<R>& f = format_->fields[i];
      const Desc& d = descs_[i];
      switch (f.kind) {
        case FieldKind::kOpcode:
        case FieldKind::kValue:
          bits.Write(d.start, d.width, f.get(r, ctx));
          break;
        case FieldKind::kZero:
          break;
        case FieldKind::kCount: {
          const Field<R>& list_field = format_->fields[i + 1];
          list = list_field.get_list(r, ctx);
          if (list.size() > descs_[i + 1].repeat) {
            ReportListOverflow();
            ThrowListTooLong(R::kName, list_field.name, list.size(), descs_[i + 1].repeat);
          }
          bits.Write(d.start, d.width, static_cast<uint32_t>(list.size()) - 1u);
          break;
        }
        case FieldKind::kList:
          for (std::size_t k = 0; k < list.size(); ++k) {
            bits.Write(d.start + static_cast<uint32_t>(k) * d.width, d.width, list[k]);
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

  // The record the bits encode: every decoded member from its field, every other member at
  // its default, both flag maps with every semaphore of the order, then completed by the
  // format's `complete`. A count beyond the list's capacity (all ones, as the empty list is
  // stored) reads as the empty list.
  R Decode(const InstructionBits& bits, const UnitContext& ctx, const FlagOrder& order) const {
    R r{};
    std::size_t entries = 0;
    for (std::size_t i = 0; i < descs_.size(); ++i) {
      const Field<R>& f = format_->fields[i];
      const Desc& d = descs_[i];
      switch (f.kind) {
        case FieldKind::kOpcode:
        case FieldKind::kValue:
          if (f.set != nullptr) f.set(r, static_cast<uint32_t>(bits.Read(d.start, d.width)), ctx);
          break;
        case FieldKind::kZero:
          break;
        case FieldKind::kCount: {
          const uint64_t n = bits.Read(d.start, d.width) + 1;
          entries = n > descs_[i + 1].repeat ? 0 : static_cast<std::size_t>(n);
          break;
        }
        case FieldKind::kList: {
          AddressList list;
          for (std::size_t k = 0; k < entries; ++k) list.push_back(Element(bits, d, k));
          f.set_list(r, std::move(list));
          break;
        }
        case FieldKind::kDecs:
          r.decs = ReadFlags(bits, d, order.decs);
          break;
        case FieldKind::kIncs:
          r.incs = ReadFlags(bits, d, order.incs);
          break;
      }
    }
    if (format_->complete != nullptr) format_->complete(r);
    return r;
  }

  // Format(field=value, ...): raw field contents, lists with every slot, flag fields as the
  // semaphores of their set bits.
  void Print(std::ostream& os, const InstructionBits& bits, const FlagOrder& order) const {
    os << format_->name << "(";
    for (std::size_t i = 0; i < descs_.size(); ++i) {
      const Field<R>& f = format_->fields[i];
      const Desc& d = descs_[i];
      if (i != 0) os << ", ";
      os << f.name << "=";
      switch (f.kind) {
        case FieldKind::kOpcode:
        case FieldKind::kValue:
        case FieldKind::kZero:
        case FieldKind::kCount:
          os << bits.Read(d.start, d.width);
          break;
        case FieldKind::kList: {
          AddressList slots;
          for (uint32_t k = 0; k < d.repeat; ++k) slots.push_back(Element(bits, d, k));
          os << slots;
          break;
        }
        case FieldKind::kDecs:
          os << ReadFlags(bits, d, order.decs);
          break;
        case FieldKind::kIncs:
          os << ReadFlags(bits, d, order.incs);
          break;
      }
    }
    os << ")";
  }

 private:
  static uint32_t Element(const InstructionBits& bits, const Desc& d, std::size_t k) {
    return static_cast<uint32_t>(bits.Read(d.start + static_cast<uint32_t>(k) * d.width, d.width));
  }

  // Bit i is the map's value for entry i of the order; every entry must be a key of the map,
  // keys outside the order are ignored.
  static void WriteFlags(InstructionBits& bits, const Desc& d, const SemaMap& map,
                         const std::vector<Sema>& order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      const bool on = map.at(order[i]);
      if (i < d.width) bits.Write(d.start + static_cast<uint32_t>(i), 1, on ? 1 : 0);
    }
  }

  static SemaMap ReadFlags(const InstructionBits& bits, const Desc& d,
                           const std::vector<Sema>& order) {
    SemaMap map;
    for (std::size_t i = 0; i < order.size() && i < d.width; ++i) {
      map[order[i]] = bits.Read(d.start + static_cast<uint32_t>(i), 1) != 0;
    }
    return map;
  }

  const Format<R>* format_;
  std::vector<Desc> descs_;
  uint32_t size_ = 0;
  uint32_t length_ = 1;
};

}  // namespace orvik2c
}  // namespace nyra::axo
