// The simulator records of a translated sub-function: every IP record with its debug
// location, serialised by libnop on its own, grouped by the compiler unit of its IP unit.
#pragma once

#include <map>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"
#include "ip_translate/orvik_2c/serdes_instruction.h"
#include "ip_translate/translator_encoder.h"

namespace nyra::compile {

// IP units in ascending order, each record in list order, appended to the list of the
// compiler unit of its IP unit (so an Act unit's records come before those of the Permutator
// unit of the same index, which share one compiler unit). Each record's bytes are exactly
// one SerDesInstruction<S> as libnop writes it into a fresh stream; a libnop error is fatal.
// S is IpSerDesVariant or ReshaperSerDesVariant.
template <typename S>
TranslatorEncoder::SimRecords SerializeSimRecords(
    const std::map<axo::Unit, std::vector<SerDesInstruction<S>>>& records);

extern template TranslatorEncoder::SimRecords SerializeSimRecords(
    const std::map<axo::Unit, std::vector<SerDesInstruction<axo::IpSerDesVariant>>>&);
extern template TranslatorEncoder::SimRecords SerializeSimRecords(
    const std::map<axo::Unit, std::vector<SerDesInstruction<axo::ReshaperSerDesVariant>>>&);

}  // namespace nyra::compile
