// Weight decompressor construction and display.
#include "ip_translate/orvik2c/make_weight_decompress.h"

#include <sstream>

#include "brain_float/brain_float16_math.h"

namespace nyra::sim {
inline namespace orvik2c {

std::optional<std::unique_ptr<sparse::WeightDecompressor>> MakeWeightDecompress(
    const axo::Convolution& instr, const WeightMemory& weight_mem, uint64_t base, int groups) {
  const auto g = static_cast<uint64_t>(groups);
  switch (instr.pack_mode) {
    case axo::PackMode::Index:
      // The unique_ptr to the derived class converts into the optional of the base pointer, so an
      // engaged result holds a real decompressor.
      return std::make_unique<sparse::IndexWeightDecompressor>(weight_mem, base,
                                                               instr.pack_block_info, g);
    case axo::PackMode::Mask:
      return std::make_unique<sparse::MaskWeightDecompressor>(weight_mem, base,
                                                              instr.pack_block_info, g);
    case axo::PackMode::None:
    case axo::PackMode::PlaneMask:
      return std::nullopt;
  }
  // Reached only by a pack_mode value that matches no case above.
  return std::nullopt;
}

std::string DisplayDecompressed(const std::unique_ptr<sparse::WeightDecompressor>& dec,
                                bool two_byte, int width) {
  std::ostringstream os;
  os << "\n";
  const int step = two_byte ? 2 : 1;
  // With two_byte and width 64, step is 2 and 32 rows are printed, the last one joining table rows
  // 62 and 63.
  const int rows = width / step;
  const std::vector<std::vector<int8_t>>& table = dec->decompressed;
  for (int r = 0; r < rows; ++r) {
    const auto lo_row = static_cast<size_t>(r * step);
    for (int k = 0; k < width; ++k) {
      const auto col = static_cast<size_t>(k);
      // The table holds signed bytes, so both go through uint8_t before they are joined. Low byte
      // 0x80 with high byte 0x3F gives 0x3F80, which is 1.0; a sign-extended low byte would turn
      // it into 0xFF80.
      const auto lo = static_cast<uint8_t>(table.at(lo_row).at(col));
      const auto hi = static_cast<uint8_t>(table.at(lo_row + 1).at(col));
      os << brain_float::bf16::FromRaw(static_cast<uint16_t>(hi << 8 | lo)) << " ";
    }
    os << "\n";
  }
  return os.str();
}

}  // namespace orvik2c
}  // namespace nyra::sim
