// The units of an IP configuration in image-header order, and where a convolution unit's
// accumulator lives: the activation unit that serves it and its region in that unit's
// accumulator address space.
#pragma once

#include <cstdint>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/arch.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"

namespace nyra::axo {
inline namespace orvik2c {

// Reshaper IP: Permutator 0, LoadTile 0, StoreTile 0, LoadWeight 0. Main IP: every
// Convolution, DepthwiseConv, Act, LoadTile, StoreTile and LoadWeight unit, kind by kind in
// that order, indices ascending.
std::vector<Unit> GetOrderedUnits(const Arch& arch);

// For a Convolution or DepthwiseConv unit: `group`, the Act unit that reads its accumulator
// (also the AccMem bank it writes), and `acc_offset`, the start of its region in that Act
// unit's accumulator space. Both 0 for any other unit. Consecutive units of one kind share a
// group; convolution units come before depthwise units inside a group. A unit that cannot be
// grouped (no Act unit, or fewer units of its kind than Act units) throws
// std::invalid_argument naming it, before anything is divided.
struct ConvUnitTraits {
  ConvUnitTraits(const Arch& arch, const Unit& unit);

  uint32_t group = 0;
  uint32_t acc_offset = 0;
};

}  // namespace orvik2c
}  // namespace nyra::axo
