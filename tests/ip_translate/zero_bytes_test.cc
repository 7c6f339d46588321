// The restart's zeroing against memset, byte for byte, with the bytes around
// the run untouched.
#include "ip_translate/zero_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nyra::sim {
namespace {

// Fills two equally aligned buffers with the same non-zero pattern, clears the same run with
// memset in one and ZeroBytes in the other, and compares them whole. The comparison includes a
// margin on both sides, so a write outside the run fails as surely as a byte left uncleared inside
// it.
struct ZeroCase {
  const char* name;
  std::size_t offset;  // from a 64-byte aligned start
  std::size_t bytes;
};

class ZeroBytesCases : public testing::TestWithParam<ZeroCase> {};

TEST_P(ZeroBytesCases, LeavesWhatMemsetLeaves) {
  const ZeroCase& c = GetParam();
  constexpr std::size_t kMargin = 64;
  // One margin lies before the run and one after; the vectors' 64 extra bytes leave room for
  // moving the start up by at most 63.
  const std::size_t size = c.offset + c.bytes + 2 * kMargin;
  std::vector<std::uint8_t> expected(size + 64);
  std::vector<std::uint8_t> got(size + 64);
  // Both start at the same alignment, so that `offset` means the same in each.
  const auto align = [](std::vector<std::uint8_t>& v) {
    // An address 16 past a boundary moves up by 48; the outer remainder turns a move of 64 into 0
    // when the start is already aligned.
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    return v.data() + (64 - at % 64) % 64;
  };
  std::uint8_t* e = align(expected);
  std::uint8_t* g = align(got);
  // Setting the lowest bit keeps every pattern byte non-zero, so a zero can only come from
  // clearing.
  for (std::size_t i = 0; i < size; ++i) e[i] = g[i] = static_cast<std::uint8_t>(i * 37 + 11) | 1;
  std::memset(e + kMargin + c.offset, 0, c.bytes);
  ZeroBytes(g + kMargin + c.offset, c.bytes);
  const auto [at, want] = std::mismatch(g, g + size, e);
  EXPECT_EQ(at, g + size) << "byte " << (at - g) << " is " << int{*at} << ", not " << int{*want};
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ZeroBytesCases,
    testing::Values(ZeroCase{"Empty", 0, 0}, ZeroCase{"OneByte", 3, 1},
                    ZeroCase{"JustShortOfStreaming", 0, 4095}, ZeroCase{"ShortUnaligned", 5, 4095},
                    ZeroCase{"StreamedAligned", 0, 4096}, ZeroCase{"StreamedOddHead", 1, 4096},
                    ZeroCase{"StreamedLastHeadByte", 15, 4096},
                    ZeroCase{"StreamedOddTail", 0, 4097},
                    ZeroCase{"StreamedTailOfFifteen", 16, 4111},
                    ZeroCase{"StreamedBothEnds", 7, 4096 + 9},
                    ZeroCase{"LongerThanTheCaches", 3, (std::size_t{33} << 20) + 13}),
    [](const testing::TestParamInfo<ZeroCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
