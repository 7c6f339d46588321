// The decompressor of a convolution's packed weights, and a debugging view of its table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "ip_translate/orvik2c/act_state.h"
#include "sparse/weight_decompress.h"

namespace nyra::sim {
inline namespace orvik2c {

// Index packing gives the index form, Mask packing the mask form, anything else none. The
// decompressor reads `weight_mem` from row `base` on, in `groups` lane groups.
std::optional<std::unique_ptr<sparse::WeightDecompressor>> MakeWeightDecompress(
    const axo::Convolution& instr, const WeightMemory& weight_mem, uint64_t base, int groups);

// "\n", then width / (2 when `two_byte`, else 1) rows of `width` bf16 values, row r made of
// table rows r x step (low byte) and r x step + 1 (high byte), each value followed by " " and
// each row by "\n". A table row or column outside the table throws std::out_of_range.
std::string DisplayDecompressed(const std::unique_ptr<sparse::WeightDecompressor>& dec,
                                bool two_byte, int width);

}  // namespace orvik2c
}  // namespace nyra::sim
