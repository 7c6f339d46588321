// Execution-unit kinds of the IP and one unit instance; `Unit` keys the scheduler's result map
// that crosses to the translator plug-ins.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>

namespace nyra::compile {

enum class Module : int32_t {
  LOAD_WEIGHT = 0,
  LOAD_TILE = 1,
  STORE_TILE = 2,
  CONVOLUTION = 3,
  DW_CONVOLUTION = 4,
  ACTIVATION = 5,
  MERGE = 6,
  PERMUTATOR = 7,
};

struct Unit {
  Module type = Module::LOAD_WEIGHT;
  int32_t index = 0;

  // Lexicographic over (type, index), both as signed integers.
  friend constexpr bool operator==(const Unit&, const Unit&) = default;
  friend constexpr auto operator<=>(const Unit&, const Unit&) = default;
};

static_assert(sizeof(Module) == 4);
static_assert(sizeof(Unit) == 8 && alignof(Unit) == 4);
static_assert(offsetof(Unit, type) == 0 && offsetof(Unit, index) == 4);

namespace sync {
// Writes the unit kind's short name; MERGE and values outside the enum have none and throw
// std::runtime_error.
std::ostream& operator<<(std::ostream& os, Module m);
// Writes the module, then "(" index ")", for example CONV(1).
std::ostream& operator<<(std::ostream& os, const Unit& u);
}  // namespace sync

}  // namespace nyra::compile
