// The encoders of one first-generation IP architecture: per unit, the layouts of the instruction
// kinds it runs, laid out with the unit's flag order, and the unit's instruction length
// (axo/shared/encoding/unit_encoder.h for the first-generation IP's records). The image encoder and
// decoder share them.
#pragma once

#include "axo/axo_orvik1/ip-api/src/encoding/encoding_traits.h"
#include "axo/shared/encoding/unit_encoder.h"

namespace nyra::axo::orvik1 {

using UnitEncoder = encoding::UnitEncoder<Orvik1Encoding>;
using UnitEncoders = encoding::UnitEncoders<Orvik1Encoding>;

}  // namespace nyra::axo::orvik1
