// The generic IP image: a header of (offset, count) word pairs, one per unit in the order of
// GetOrderedUnits, padded to 4096 bytes, then one stream of fixed-length instruction words per
// unit, each starting on a 4096-byte page. All words are little-endian.
// The image encoder and decoder are axo/shared/encoding/image.h for the generic IP's records.
#pragma once

#include <cstdint>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_latest/ip-api/src/encoding/encoding_traits.h"
#include "axo/axo_latest/ip-api/src/encoding/units.h"
#include "axo/shared/encoding/image.h"

namespace nyra::axo {
inline namespace latest {

// Per-unit instruction lists into the image. The per-unit encoders are built once, by the
// constructor, which throws std::out_of_range ("map::at") for a unit without dependencies.
using Encoder = encoding::Encoder<LatestEncoding>;

// An image back to its per-unit lists: every unit with a non-zero count in the header, its
// instructions decoded from their fields. For tests and fake devices.
using Decoder = encoding::Decoder<LatestEncoding>;

// The header region's length in bytes: the units' word pairs rounded up to whole AXI words.
inline uint32_t HeaderBytes(const Arch& arch) { return encoding::HeaderBytes<UnitTypes>(arch); }

}  // namespace latest
}  // namespace nyra::axo
