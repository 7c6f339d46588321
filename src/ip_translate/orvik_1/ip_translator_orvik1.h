// Translation of one synchronised sub-function into per-unit lists of first-generation IP
// instructions, for the image encoder (T = Orvik1Instruction) and for the simulator records
// (T = SerDesInstruction): the shared translator frame over the first-generation record set.
#pragma once

#include "axo/axo_orvik1/ip-api/src/encoding/records.h"
#include "ip_translate/orvik_1/record_set.h"
#include "ip_translate/orvik_1/sim_serdes_orvik1.h"
#include "ip_translate/translator_frame.h"

namespace nyra::compile {

template <typename T>
using TranslatorOrvik1 = TranslatorFrame<Orvik1RecordSet, T>;

// Both forms are compiled once, in the plug-in.
extern template class TranslatorFrame<Orvik1RecordSet, axo::orvik1::Orvik1Instruction>;
extern template class TranslatorFrame<Orvik1RecordSet, SerDesInstruction>;

}  // namespace nyra::compile
