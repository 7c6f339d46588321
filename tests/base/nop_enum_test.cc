// Enum values must survive a libnop round trip in optimised builds (see the aliasing note
// in the top-level CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdint>

#include "base/nop_utils.h"

namespace {

enum class Colour : std::int32_t { kRed, kGreen, kBlue, kCyan, kMagenta, kYellow };

// Kept out of line so that the optimiser sees the read and the use in one function, where the
// aliasing assumption would discard the value libnop stored.
[[gnu::noinline]] Colour ReadBack(const std::vector<std::uint8_t>& bytes) {
  return nyra::NopDeserialize<Colour>(bytes);
}

TEST(NopEnum, RoundTripsInOptimisedBuilds) {
  for (Colour c : {Colour::kGreen, Colour::kCyan, Colour::kYellow}) {
    EXPECT_EQ(ReadBack(nyra::NopSerialize(c)), c);
  }
}

}  // namespace
