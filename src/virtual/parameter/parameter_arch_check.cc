// Architecture bounds of the parameter blob computations.
#include "virtual/parameter/parameter_arch_check.h"

#include <stdexcept>
#include <string>

#include "config/arch.h"

namespace nyra::compile::parameter {

// Width is tested first, so an architecture that fails both bounds is reported for w_width alone.
// Exactly 8 channels pass, and w_width 8 makes the blobs' w_width / 8 factor 1.
void CheckParameterArch(const Arch& arch) {
  if (arch.w_width != 8) {
    throw std::invalid_argument(
        "Parameter blobs need an architecture with w_width 8, got w_width " +
        std::to_string(arch.w_width));
  }
  if (arch.channels < 8) {
    throw std::invalid_argument(
        "Parameter blobs need an architecture with at least 8 channels, got channels " +
        std::to_string(arch.channels));
  }
}

}  // namespace nyra::compile::parameter
