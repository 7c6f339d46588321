// Bit layouts of the instructions of the Convolution and DepthwiseConv units: Convolution
// (an ordinary and a small-channel format), DepthwiseConv, MatMul and DataMemToAccMem.
#pragma once

#include <span>

#include "axo/axo_orvik2c/ip-api/src/encoding/field_table.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/unit_encoder.h"

namespace nyra::axo {
inline namespace orvik2c {

// The encoder of one Convolution or DepthwiseConv unit. Its five formats, in this order:
// ConvInstructionEncoding, ConvSmallChInstructionEncoding, DepthwiseConvInstructionEncoding,
// MatMulInstructionEncoding, DataMemToAccMemInstructionEncoding.
using ConvModuleInstructionEncoding =
    UnitEncoder<Convolution, DepthwiseConv, MatMul, DataMemToAccMem>;

template <>
std::span<const Format<Convolution>> FormatsOf<Convolution>();
template <>
std::span<const Format<DepthwiseConv>> FormatsOf<DepthwiseConv>();
template <>
std::span<const Format<MatMul>> FormatsOf<MatMul>();
template <>
std::span<const Format<DataMemToAccMem>> FormatsOf<DataMemToAccMem>();

}  // namespace orvik2c
}  // namespace nyra::axo
