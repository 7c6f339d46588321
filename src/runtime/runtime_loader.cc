#include "runtime/runtime_loader.h"

namespace nyra::execute {

std::ostream& operator<<(std::ostream& os, DeviceRunTarget target) {
  switch (target) {
    case DeviceRunTarget::NONE:
      return os << "NONE";
    case DeviceRunTarget::ORVIK1:
      return os << "Orvik 1";
    case DeviceRunTarget::XILINX_U50:
      return os << "Xilinx U50";
    case DeviceRunTarget::INTEL_IA420:
      return os << "Intel IA420";
    case DeviceRunTarget::ACHRONIX:
      return os << "Achronix";
  }
  return os << "DeviceRunTarget(" << static_cast<std::int32_t>(target) << ")";
}

}  // namespace nyra::execute
