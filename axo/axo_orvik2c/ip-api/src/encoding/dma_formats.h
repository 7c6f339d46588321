// Bit layouts of the load and store instructions: LoadTile and MatMulLoadTile of the tile-load
// units (and of the reshaper IP's weight-load unit), StoreTile and MatMulStoreTile of the
// tile-store units. On the reshaper IP the layouts have fixed widths instead of the
// architecture's; its weight-load unit uses narrower address slots.
#pragma once

#include <span>

#include "axo/axo_orvik2c/ip-api/src/encoding/field_table.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/unit_encoder.h"

namespace nyra::axo {
inline namespace orvik2c {

// Formats in order: LoadTileInstructionEncoding, MatMulLoadTileInstructionEncoding. Built with
// `weight_load` set for the reshaper IP's weight-load unit.
using LoadDmaInstructionEncoder = UnitEncoder<LoadTile, MatMulLoadTile>;
// Formats in order: StoreTileInstructionEncoding, MatMulStoreTileInstructionEncoding.
using StoreDmaInstructionEncoder = UnitEncoder<StoreTile, MatMulStoreTile>;

template <>
std::span<const Format<LoadTile>> FormatsOf<LoadTile>();
template <>
std::span<const Format<MatMulLoadTile>> FormatsOf<MatMulLoadTile>();
template <>
std::span<const Format<StoreTile>> FormatsOf<StoreTile>();
template <>
std::span<const Format<MatMulStoreTile>> FormatsOf<MatMulStoreTile>();

}  // namespace orvik2c
}  // namespace nyra::axo
