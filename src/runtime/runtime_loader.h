// The device runtime a host chooses for the IP target, and its printer.
#pragma once

#include <cstdint>
#include <ostream>

namespace nyra::execute {

enum class DeviceRunTarget : std::int32_t {
  NONE = 0,
  ORVIK1 = 1,
  XILINX_U50 = 2,
  INTEL_IA420 = 3,
  ACHRONIX = 4,
};

// "NONE", "Orvik 1", "Xilinx U50", "Intel IA420", "Achronix"; another value prints as
// "DeviceRunTarget(<value>)".
std::ostream& operator<<(std::ostream& os, DeviceRunTarget target);

}  // namespace nyra::execute
