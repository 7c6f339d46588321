// The simulator records of a translated sub-function: every IP record with its debug
// location, serialised by libnop on its own, grouped by the compiler unit of its IP unit; and
// the simulator's reading of one record back into a queued instruction.
#pragma once

#include <map>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "axo/axo_orvik2c/ip-api/src/encoding/units.h"
#include "ip_translate/orvik2c/serdes_instruction.h"
#include "ip_translate/orvik2c/sim_instruction.h"
#include "ip_translate/translator_encoder.h"

namespace nyra::compile {
inline namespace orvik2c {

// IP units in ascending order, each record in list order, appended to the list of the
// compiler unit of its IP unit (so an Act unit's records come before those of the Permutator
// unit of the same index, which share one compiler unit). Each record's bytes are exactly
// one SerDesInstruction<S> as libnop writes it into a fresh stream; a libnop error is fatal.
// S is IpSerDesVariant or ReshaperSerDesVariant.
template <typename S>
TranslatorEncoder::SimRecords SerializeSimRecords(
    std::map<axo::Unit, std::vector<SerDesInstruction<S>>> records);

extern template TranslatorEncoder::SimRecords SerializeSimRecords(
    std::map<axo::Unit, std::vector<SerDesInstruction<axo::IpSerDesVariant>>>);
extern template TranslatorEncoder::SimRecords SerializeSimRecords(
    std::map<axo::Unit, std::vector<SerDesInstruction<axo::ReshaperSerDesVariant>>>);

}  // namespace orvik2c
}  // namespace nyra::compile

namespace nyra::sim {
inline namespace orvik2c {

// One record (exactly one SerDesInstruction as libnop wrote it; bytes after it are not read)
// as a queued instruction of V, MainIpInstruction or ReshaperIpInstruction, its kind placed at
// its position in V. A record that does not read throws std::runtime_error "Error
// deserializing: " with libnop's text; an empty instruction throws "Found empty variant".
template <typename V>
SimInstruction<V> DecodeSerDes(const std::vector<uint8_t>& record);

extern template SimInstruction<MainIpInstruction> DecodeSerDes(const std::vector<uint8_t>&);
extern template SimInstruction<ReshaperIpInstruction> DecodeSerDes(const std::vector<uint8_t>&);

}  // namespace orvik2c
}  // namespace nyra::sim
