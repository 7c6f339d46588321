// The activation-unit setup records that load per-channel tables from the weight memory: bias,
// activation, requantisation and scaling. The bias and activation setups are the records the
// other generations define alike (axo/shared/encoding/records.h).
#pragma once

#include <cstdint>
#include <ostream>

#include "axo/axo_orvik2c/ip-api/src/encoding/record_fields.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"
#include "axo/shared/encoding/records.h"

namespace nyra::axo {
inline namespace orvik2c {

using BiasAddSetup = records::BiasAddSetup<UnitTypes>;
using ActivationSetup = records::ActivationSetup<UnitTypes>;

struct RequantizeSetup {
  uint32_t slot_selector = 0;
  uint32_t weight_addr = 0;
  int32_t input_zero_point = 0;
  int32_t output_zero_point = 0;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(RequantizeSetup, slot_selector, weight_addr, input_zero_point, output_zero_point);
};

struct ScaleSetup {
  uint32_t weight_addr = 0;
  int32_t dimension_selector = 0;
  int32_t dimension_start = 0;
  int32_t dimension_size = 0;
  int32_t dimension_offset = 0;
  bool bfloat = false;
  SemaMap decs;
  SemaMap incs;
  NYRA_AXO_RECORD(ScaleSetup, weight_addr, dimension_selector, dimension_start, dimension_size,
                  dimension_offset, bfloat);
};

std::ostream& operator<<(std::ostream& os, const BiasAddSetup& r);
std::ostream& operator<<(std::ostream& os, const ActivationSetup& r);
std::ostream& operator<<(std::ostream& os, const RequantizeSetup& r);
// `bfloat` prints as 0 or 1.
std::ostream& operator<<(std::ostream& os, const ScaleSetup& r);

}  // namespace orvik2c
}  // namespace nyra::axo
