// Bit layout of the reshaper IP's permutator instruction, RunReshaper, the only kind of its
// unit: no opcode field.
#pragma once

#include <span>

#include "axo/axo_orvik2c/ip-api/src/encoding/field_table.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/unit_encoder.h"

namespace nyra::axo {
inline namespace orvik2c {

// The encoder of Permutator unit 0 of the reshaper IP; one format,
// RunReshaperInstructionEncoding.
using RunReshaperInstructionEncoder = UnitEncoder<RunReshaper>;

template <>
std::span<const Format<RunReshaper>> FormatsOf<RunReshaper>();

}  // namespace orvik2c
}  // namespace nyra::axo
