// Header and stream layout of the IP image.
#include "axo/axo_orvik2c/ip-api/src/encoding/ip_image.h"

#include <glog/logging.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "axo/shared/encoding/arch_math.h"

namespace nyra::axo {
// Builds the image in three steps: a zeroed header, a slot lookup per unit, and one append per
// stream that also fills the stream's header pair. A slot whose unit has no stream keeps its
// zeros.
inline namespace orvik2c {
namespace {

constexpr int64_t kStreamAlignment = 4096;

void WriteWord(std::vector<uint8_t>& image, std::size_t at, uint32_t word) {
  for (int b = 0; b < 4; ++b) image[at + b] = static_cast<uint8_t>(word >> (8 * b));
}

}  // namespace

std::vector<uint8_t> EmptyIpImage(const Arch& arch, std::size_t unit_count) {
  // With 20 units, 32-bit image words and a 512-bit bus, 1280 bits round up to 1536, or 192 bytes,
  // and the result is one 4096-byte block.
  const int64_t header_bits =
      RoundUpTo(static_cast<int64_t>(unit_count) * 2 * arch.image_word_bits, arch.axi_data_width);
  return std::vector<uint8_t>(RoundUpTo(header_bits / 8, kStreamAlignment), 0);
}

std::size_t HeaderSlot(const std::vector<Unit>& units, const Unit& unit) {
  const auto found = std::find(units.begin(), units.end(), unit);
  if (found != units.end()) return static_cast<std::size_t>(found - units.begin());
  std::ostringstream os;
  os << "Unit " << unit << " of the program is not a unit of the architecture";
  throw std::runtime_error(os.str());
}

void AppendStream(std::vector<uint8_t>& image, const Arch& arch, std::size_t slot,
                  std::span<const uint32_t> words, uint32_t count) {
  // Taken before the resize, which moves the end. Three words appended to a 4096-byte image start
  // at 4096 and grow it to 8192.
  const std::size_t offset = image.size();
  CHECK_LE(offset, std::size_t{UINT32_MAX}) << "image beyond 4 GiB";
  image.resize(RoundUpTo(static_cast<int64_t>(offset + 4 * words.size()), kStreamAlignment), 0);
  for (std::size_t i = 0; i < words.size(); ++i) WriteWord(image, offset + 4 * i, words[i]);
  const std::size_t word_bytes = static_cast<std::size_t>(arch.image_word_bits) / 8;
  WriteWord(image, 2 * slot * word_bytes, static_cast<uint32_t>(offset));
  WriteWord(image, (2 * slot + 1) * word_bytes, count);
}

}  // namespace orvik2c
}  // namespace nyra::axo
