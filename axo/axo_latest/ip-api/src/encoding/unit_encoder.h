// The encoders of one generic IP architecture: per unit, the layouts of the instruction kinds it
// runs, laid out with the unit's flag order, and the unit's instruction length
// (axo/shared/encoding/unit_encoder.h for the generic IP's records). The image encoder and decoder
// share them.
#pragma once

#include "axo/axo_latest/ip-api/src/encoding/encoding_traits.h"
#include "axo/shared/encoding/unit_encoder.h"

namespace nyra::axo {
inline namespace latest {

using UnitEncoder = encoding::UnitEncoder<LatestEncoding>;
using UnitEncoders = encoding::UnitEncoders<LatestEncoding>;

}  // namespace latest
}  // namespace nyra::axo
