// The first-generation activation unit's state and requantisation.
#include "ip_translate/orvik1/act_state_orvik1.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace nyra::sim {
// Sizes the activation unit's tables from the architecture and provides the fixed-point scaling
// applied to its values.
inline namespace orvik1 {
namespace {

// A negative count gives an empty table instead of a huge size.
size_t Size(int32_t value) { return static_cast<size_t>(std::max(value, 0)); }

}  // namespace

// The state keeps a reference to arch, which must therefore outlive it.
ActState::ActState(const axo::Arch& arch)
    : arch(arch),
      bias(Size(arch.channels)),
      activation_limit(Size(arch.channels)),
      activation_offset(Size(arch.channels)),
      scale_size(std::max(arch.max_tile_height, arch.max_tile_width)) {
  for (int s = 0; s < kSlots; ++s) {
    requantize_multiplier[s].resize(Size(arch.channels));
    requantize_shift[s].resize(Size(arch.channels));
  }
  for (int d = 0; d < kDimensions; ++d) {
    scale_index[d].resize(Size(scale_size));
    scale_weight[d].resize(Size(scale_size));
    scale_shift[d].resize(Size(scale_size));
  }
}

int32_t Requantize(int32_t multiplier, int32_t shift, int32_t value, int32_t zero_point,
                   const char* what) {
  // Shifting a 64-bit word by 64 or more is undefined in C++.
  if (shift > 63) {
    throw std::out_of_range(std::string(what) + ": a left shift of " + std::to_string(shift) +
                            " is above 63");
  }
  // Shifts and the rounding term wrap in 64 bits, as the unit's adders do.
  uint64_t q = static_cast<uint64_t>(int64_t{multiplier} * value);
  if (shift > 0) q <<= shift;
  // The range 26 to 63 keeps both r - 1 and r valid shift counts.
  const int r = std::min(26 + std::max(-shift, 0), 63);
  // With multiplier 2^26, shift -1 and value 5, r is 27 and 2.5 rounds to 3; value -5 gives -2, as
  // halves go upward.
  const int64_t rounded = static_cast<int64_t>(q + (uint64_t{1} << (r - 1))) >> r;
  const int64_t result = rounded + zero_point;
  return static_cast<int32_t>(std::clamp<int64_t>(result, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace orvik1
}  // namespace nyra::sim
