// Instruction formats of the generic IP as data: the shared field-table machinery
// (axo/shared/encoding/field_table.h) instantiated for the generic IP's units. The format file
// defines the format of each instruction kind.
#pragma once

#include "axo/axo_latest/ip-api/src/encoding/flag_order.h"
#include "axo/axo_latest/ip-api/src/encoding/units.h"
#include "axo/shared/encoding/field_table.h"

namespace nyra::axo {
inline namespace latest {

using encoding::DecodeState;
using encoding::Desc;
using encoding::FieldKind;
using encoding::GetBits;
using encoding::InstructionBits;
using encoding::kMaxInstructionBits;
using encoding::SetBits;

using FieldContext = encoding::FieldContext<UnitTypes>;
using WidthFn = encoding::WidthFn<UnitTypes>;
template <typename R>
using Field = encoding::Field<R, UnitTypes>;
template <typename R>
using Format = encoding::Format<R, UnitTypes>;
template <typename R>
using Layout = encoding::Layout<R, UnitTypes>;

// The format of instruction kind R; the format file defines each one.
template <typename R>
const Format<R>& FormatOf();

}  // namespace latest
}  // namespace nyra::axo
