// The DMA records of the matrix loads and stores and of the weight load, as both the main-IP
// and the reshaper-IP translators build them. Their semaphores are left empty: each
// translator fills them with its own unit translation.
#pragma once

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "config/arch.h"
#include "ip_translate/orvik2c/translator_base.h"
#include "virtual/instructions.h"

namespace nyra::compile {
inline namespace orvik2c {

// A matrix load of a data tile; `load_idx` selects the parameter buffer for a source other
// than the external data buffer.
axo::MatMulLoadTile MatMulLoadTileRecord(const instructions::MatMulLoadTile& n,
                                         const BufferPlacement& buffers);

// A matrix load into weight memory.
axo::MatMulLoadTile MatMulLoadWeightRecord(const instructions::MatMulLoadWeight& n,
                                           const BufferPlacement& buffers);

// A weight load is a matrix load of `count` lines of `channels` from the parameter buffer.
axo::MatMulLoadTile LoadWeightRecord(const instructions::LoadWeight& n,
                                     const BufferPlacement& buffers, const Arch& arch);

axo::MatMulStoreTile MatMulStoreTileRecord(const instructions::MatMulStoreTile& n,
                                           const BufferPlacement& buffers);

}  // namespace orvik2c
}  // namespace nyra::compile
