// The generic IP's unit kinds, units, memories and semaphores, with their text forms. Their
// order keys every per-unit instruction stream, the image header and every semaphore map, so
// it is defined once here. The generic IP has no permutator and numbers its external buffers
// 3 and 4, so it has its own types beside the second generation's; the order of semaphores is
// the same.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <ostream>
#include <tuple>
#include <vector>

#include <nop/structure.h>

namespace nyra::axo {
inline namespace latest {

enum class Mod : int32_t {
  Convolution = 0,
  DepthwiseConv = 1,
  Act = 2,
  StoreTile = 3,
  LoadTile = 4,
  LoadWeight = 5,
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

// One memory bank. `type` is a plain signed number: kinds outside the named ones still print
// and order.
struct Mem {
  // A named memory kind. It converts to its number, for `type` (Mem{Mem::AccMem, 1}), and to
  // the kind's bank 0 (Mem::DataMem stands for {DataMem, 0}).
  struct Kind {
    int32_t value;
    constexpr operator int32_t() const { return value; }
    constexpr operator Mem() const;
  };
  static constexpr Kind DataMem{0};
  static constexpr Kind AccMem{1};
  static constexpr Kind WeightMem{2};
  static constexpr Kind ExternalDataBuf{3};
  static constexpr Kind ExternalWeightBuf{4};

  int32_t type = DataMem;
  uint32_t bank = 0;

  friend constexpr bool operator==(const Mem&, const Mem&) = default;
  friend constexpr auto operator<=>(const Mem&, const Mem&) = default;
  NOP_STRUCTURE(Mem, type, bank);
};

constexpr Mem::Kind::operator Mem() const { return Mem{value, 0}; }

// One hardware semaphore, named by the dependency it implements: `from` signals, `to` waits,
// about `mem`; `war` is 0 for read-after-write, any other value write-after-read.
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

// The on-chip addresses an instruction writes, one per data target.
using AddressList = std::vector<uint32_t>;

// The unit types as the shared encoding templates (axo/shared/encoding/) take them.
struct UnitTypes {
  using Mod = nyra::axo::Mod;
  using Unit = nyra::axo::Unit;
  using Mem = nyra::axo::Mem;
  using Sema = nyra::axo::Sema;
  using SemaMap = nyra::axo::SemaMap;
  using AddressList = nyra::axo::AddressList;
};

// "Mod::Act"; "Mod::???" for a kind without a name.
std::ostream& operator<<(std::ostream& os, Mod mod);
// Convolution<3>; Unknown<3> for a kind without a name.
std::ostream& operator<<(std::ostream& os, const Unit& unit);
// Mem::AccMem<1>; Mem::Unknown<1> for a kind without a name.
std::ostream& operator<<(std::ostream& os, Mem mem);
// Sema(Convolution<1>,LoadWeight<0>,Mem::WeightMem<2>,WAR)
std::ostream& operator<<(std::ostream& os, const Sema& sema);
// "(" then every true entry in map order followed by ", " (also the last), then ")".
std::ostream& operator<<(std::ostream& os, const SemaMap& map);
// "[16, 272]"; "[]" for an empty list.
std::ostream& operator<<(std::ostream& os, const AddressList& list);

}  // namespace latest
}  // namespace nyra::axo
