// The first-generation IP's record set as the shared translator frame reads it: the plug-in's
// own architecture record, the first-generation units and records, the setup parameters with
// an enable flag; the lock members of its convolution record come from the encoding traits.
#pragma once

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/axo_orvik1/ip-api/src/encoding/encoding_traits.h"
#include "axo/axo_orvik1/ip-api/src/encoding/records.h"
#include "axo/axo_orvik1/ip-api/src/encoding/units.h"
#include "ip_translate/orvik1/unit_translation.h"
#include "virtual/lowered_instructions.h"
#include "virtual/units.h"

namespace nyra::compile {
inline namespace orvik1 {

struct Orvik1RecordSet : axo::orvik1::Orvik1Encoding, axo::orvik1::UnitTypes {
  using Arch = axo::Arch;

  using ActivationParams = instructions::ActivationSetup::ActivationSetupOrvik1Impl;
  using RequantizeParams = instructions::RequantizeSetup::RequantizeSetupOrvik1Impl;

  // A tile load's simulator record carries the instruction's own location unchanged.
  static constexpr bool kTagTileLoads = false;

  static axo::orvik1::Unit TranslateUnit(const compile::Unit& unit) {
    return orvik1::TranslateUnit(unit);
  }
};

}  // namespace orvik1
}  // namespace nyra::compile
