// The IP's unit kinds, units, memories and semaphores. Their order keys every per-unit map,
// flag order and semaphore counter of a program, so it is defined once here; the types and
// their order are shared by the IP generations' plug-ins, while each plug-in defines the
// printers below with its own kind names.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <ostream>
#include <tuple>

#include <nop/structure.h>

namespace nyra::axo {
inline namespace orvik2c {

enum class Mod : int32_t {
  Convolution = 0,
  DepthwiseConv = 1,
  Act = 2,
  StoreTile = 3,
  LoadTile = 4,
  LoadWeight = 5,
  Permutator = 6,
};

// One unit: its kind and its number among the units of that kind. Ordered by kind (signed),
// then index.
struct Unit {
  Mod type = Mod::Convolution;
  uint32_t index = 0;

  friend constexpr bool operator==(const Unit&, const Unit&) = default;
  friend constexpr auto operator<=>(const Unit&, const Unit&) = default;
  NOP_STRUCTURE(Unit, type, index);
};

// One memory bank a dependency is about. `type` is a plain integer because the numbering is
// the compiler's memory numbering, which has kinds (3, code memory) without an IP name.
struct Mem {
  // A named memory kind. It converts to its number, for `type` (Mem{Mem::DataMem, 3}), and to
  // the kind's bank 0 (Mem::DataMem stands for {DataMem, 0}).
  struct Kind {
    int32_t value;
    constexpr operator int32_t() const { return value; }
    constexpr operator Mem() const;
  };
  static constexpr Kind DataMem{0};
  static constexpr Kind AccMem{1};
  static constexpr Kind WeightMem{2};
  static constexpr Kind ExternalDataBuf{4};
  static constexpr Kind ExternalWeightBuf{5};

  int32_t type = DataMem;
  uint32_t bank = 0;

  friend constexpr bool operator==(const Mem&, const Mem&) = default;
  friend constexpr auto operator<=>(const Mem&, const Mem&) = default;
  NOP_STRUCTURE(Mem, type, bank);
};

constexpr Mem::Kind::operator Mem() const { return Mem{value, 0}; }

// One hardware semaphore, named by the dependency it implements: `from` signals, `to` waits,
// about `mem`; `war` is 0 for read-after-write and 1 for write-after-read.
struct Sema {
  Unit from;
  Unit to;
  Mem mem;
  uint32_t war = 0;

  // Lexicographic by from, to, memory kind (signed), bank and `war` compared as signed.
  constexpr bool operator<(const Sema& other) const {
    return std::make_tuple(from, to, mem.type, mem.bank, static_cast<int32_t>(war)) <
           std::make_tuple(other.from, other.to, other.mem.type, other.mem.bank,
                           static_cast<int32_t>(other.war));
  }
  friend constexpr bool operator==(const Sema&, const Sema&) = default;
  NOP_STRUCTURE(Sema, from, to, mem, war);
};

// The semaphores an instruction waits on (`decs`) or signals (`incs`); only true entries count.
using SemaMap = std::map<Sema, bool>;

// Printers; each plug-in defines them with its generation's names. "Mod::Act"; Act<0>;
// Mem::DataMem<3>; Sema(Act<0>,StoreTile<1>,Mem::DataMem<3>,RAW).
std::ostream& operator<<(std::ostream& os, Mod mod);
std::ostream& operator<<(std::ostream& os, const Unit& unit);
std::ostream& operator<<(std::ostream& os, const Mem& mem);
std::ostream& operator<<(std::ostream& os, const Sema& sema);

}  // namespace orvik2c
}  // namespace nyra::axo
