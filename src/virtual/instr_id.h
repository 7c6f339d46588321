// The instruction identifier: subgraph position in the high 32 bits, running number in the low
// 32 bits. It keys maps that cross to the translator plug-ins.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <nop/value.h>

namespace nyra::compile::instructions {

struct InstrId {
  int64_t value = 0;  // 0 means no instruction

  constexpr InstrId() = default;
  constexpr explicit InstrId(int64_t v) : value(v) {}

  friend constexpr bool operator==(const InstrId&, const InstrId&) = default;
  friend constexpr auto operator<=>(const InstrId&, const InstrId&) = default;

  // Serialised as a bare signed 64-bit integer.
  NOP_VALUE(InstrId, value);
};

static_assert(sizeof(InstrId) == 8 && alignof(InstrId) == 8);

// "high.low", both halves as unsigned decimals. Exported for the translator plug-ins.
std::string to_string(InstrId id);
std::ostream& operator<<(std::ostream& os, InstrId id);

}  // namespace nyra::compile::instructions

template <>
struct std::hash<nyra::compile::instructions::InstrId> {
  size_t operator()(nyra::compile::instructions::InstrId id) const noexcept {
    return static_cast<size_t>(id.value);
  }
};
