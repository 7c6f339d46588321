// The printed form of the second generation's records: PrintRecord writes it from each record's
// member lists (NYRA_AXO_RECORD and NYRA_AXO_PRINTED, record_members.h). Also the address list
// and the unit types as the shared record templates take them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"
#include "axo/shared/encoding/record_members.h"

namespace nyra::axo {
inline namespace orvik2c {

// The on-chip word addresses an instruction writes, one per destination.
using AddressList = std::vector<uint32_t>;

// The unit types as the shared record templates (axo/shared/encoding/records.h) take them.
struct UnitTypes {
  using Mod = nyra::axo::orvik2c::Mod;
  using Unit = nyra::axo::orvik2c::Unit;
  using Mem = nyra::axo::orvik2c::Mem;
  using Sema = nyra::axo::orvik2c::Sema;
  using SemaMap = nyra::axo::orvik2c::SemaMap;
  using AddressList = nyra::axo::orvik2c::AddressList;
};

// "[1, 2]", "[]" for an empty list.
std::ostream& operator<<(std::ostream& os, const AddressList& list);
// "(" then every true entry in map order as its Sema followed by ", " (also after the last),
// then ")": "()" when no entry is true.
std::ostream& operator<<(std::ostream& os, const SemaMap& map);

namespace record_fields {

// The names of a stringised member list ("a, b, c"), in order. A trailing underscore is
// dropped: it only escapes a keyword (the `signed` flag of RunConversion is `signed_`).
template <std::size_t N>
constexpr std::array<std::string_view, N> SplitNames(std::string_view list) {
  std::array<std::string_view, N> names{};
  std::size_t count = 0;
  std::size_t begin = 0;
  while (count < N) {
    while (begin < list.size() && (list[begin] == ' ' || list[begin] == ',')) ++begin;
    std::size_t end = begin;
    while (end < list.size() && list[end] != ',' && list[end] != ' ') ++end;
    std::string_view name = list.substr(begin, end - begin);
    if (!name.empty() && name.back() == '_') name.remove_suffix(1);
    names[count++] = name;
    begin = end;
  }
  return names;
}

template <typename T>
concept HasPrintedList = requires(const T& r) {
  T::kPrintedNames;
  r.Printed();
};

// The printed members of a record: its NYRA_AXO_PRINTED list, else every member.
template <typename T>
auto PrintedMembers(const T& record) {
  if constexpr (HasPrintedList<T>) {
    return record.Printed();
  } else {
    return record.Members();
  }
}

template <typename T>
constexpr std::string_view PrintedNameList() {
  if constexpr (HasPrintedList<T>) {
    return T::kPrintedNames;
  } else {
    return T::kMemberNames;
  }
}

// Enum members print as signed numbers unless their type is marked here.
template <typename E>
inline constexpr bool kPrintsUnsigned = false;

// Value formats of the printed form: numbers in decimal, i32 members, enum members and the
// one-byte block info as signed numbers, bools by the stream's bool insertion, address lists
// bracketed.
template <typename V>
void WriteValue(std::ostream& os, const V& v) {
  if constexpr (std::is_same_v<V, uint8_t>) {
    os << static_cast<int32_t>(v);
  } else if constexpr (std::is_same_v<V, uint16_t>) {
    os << static_cast<uint32_t>(v);
  } else if constexpr (std::is_enum_v<V>) {
    if constexpr (kPrintsUnsigned<V>) {
      os << static_cast<uint32_t>(v);
    } else {
      os << static_cast<int32_t>(v);
    }
  } else {
    os << v;
  }
}

// ", " before every item but the first, then "name=value"; a bool member named `word_bool`
// is written as "true"/"false" instead of by the stream's bool insertion.
template <typename V>
void WriteItem(std::ostream& os, std::size_t position, std::string_view name, const V& v,
               std::string_view word_bool) {
  if (position != 0) os << ", ";
  os << name << "=";
  if constexpr (std::is_same_v<V, bool>) {
    if (!word_bool.empty() && name == word_bool) {
      os << (v ? "true" : "false");
      return;
    }
  }
  WriteValue(os, v);
}

}  // namespace record_fields

// Record(m1=v1, m2=v2, ..., decs=(...), incs=(...)). `word_bool` names a bool member written
// as "true"/"false" (empty: none).
template <typename T>
std::ostream& PrintRecord(std::ostream& os, const T& record, std::string_view word_bool = {}) {
  const auto values = record_fields::PrintedMembers(record);
  constexpr std::size_t kCount = std::tuple_size_v<decltype(values)>;
  constexpr auto kNames = record_fields::SplitNames<kCount>(record_fields::PrintedNameList<T>());
  os << T::kName << "(";
  std::size_t position = 0;
  std::apply(
      [&](const auto&... v) {
        ((record_fields::WriteItem(os, position, kNames[position], v, word_bool), ++position), ...);
      },
      values);
  return os << ", decs=" << record.decs << ", incs=" << record.incs << ")";
}

}  // namespace orvik2c
}  // namespace nyra::axo
