// The generic IP's record set as the shared translator frame reads it: the main library's
// architecture record, the generic units and records, the setup parameters without an enable
// flag; the lock members of its convolution record come from the encoding traits.
#pragma once

#include "axo/axo_latest/ip-api/src/encoding/encoding_traits.h"
#include "axo/axo_latest/ip-api/src/encoding/records.h"
#include "axo/axo_latest/ip-api/src/encoding/units.h"
#include "config/arch.h"
#include "ip_translate/latest/unit_translation.h"
#include "virtual/lowered_instructions.h"
#include "virtual/units.h"

namespace nyra::compile {
inline namespace latest {

struct LatestRecordSet : axo::LatestEncoding, axo::UnitTypes {
  using Arch = nyra::Arch;

  using ActivationParams = instructions::ActivationSetup::ActivationSetupImpl;
  using RequantizeParams = instructions::RequantizeSetup::RequantizeSetupImpl;

  // The generic simulator names a tile load by the compile instruction it came from.
  static constexpr bool kTagTileLoads = true;

  static axo::Unit TranslateUnit(const compile::Unit& unit) { return compile::TranslateUnit(unit); }
};

}  // namespace latest
}  // namespace nyra::compile
