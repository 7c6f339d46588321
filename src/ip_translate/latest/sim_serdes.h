// The simulator records of the generic IP: one libnop record per IP instruction with the debug
// location it came from, written by EncodeSim per compiler unit and read back by the simulator
// and its transaction tracer. Writer and reader both live in this plug-in.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <nop/structure.h>
#include <nop/types/variant.h>

#include "axo/axo_latest/ip-api/src/encoding/records.h"
#include "axo/axo_latest/ip-api/src/encoding/units.h"
#include "ip_translate/decoded_record.h"
#include "ip_translate/latest/ip_translator.h"
#include "ip_translate/translator_encoder.h"
#include "ir/location.h"

namespace nyra::compile {
inline namespace latest {

// The wire form of LatestIpInstruction: the same alternatives in the same order, so an
// alternative has one index in memory and in a record; the empty variant is index -1.
using SerDesVariant =
    nop::Variant<axo::Convolution, axo::DepthwiseConv, axo::LoadTile, axo::StoreTile,
                 axo::LoadWeight, axo::BiasAddSetup, axo::ActivationSetup, axo::RequantizeSetup,
                 axo::ScaleSetup, axo::RunPipeline, axo::RunScale, axo::RunMaxPool>;

// One simulator record. Its bytes are exactly what libnop writes for this structure: no length,
// version or padding of its own.
struct SerDesInstruction {
  SerDesVariant instruction;
  debug::Location location;

  NOP_STRUCTURE(SerDesInstruction, instruction, location);
};

// The records of translated lists: IP units in ascending order (units without instructions
// have no entry), each record in list order, appended to the list of the IP unit's compiler
// unit. A libnop write error is an internal fault (fatal).
TranslatorEncoder::SimRecords SerializeSimRecords(
    std::map<axo::Unit, std::vector<SerDesInstruction>> lists);

// The simulator form of the translator is compiled once, in sim_serdes.cc.
extern template class Translator<SerDesInstruction>;
// The simulator road's form: each record serialised as it is made.
extern template class Translator<sim::record_io::RecordBytes<SerDesInstruction>>;

}  // namespace latest
}  // namespace nyra::compile

namespace nyra::sim {
inline namespace latest {

// One decoded record. A default one holds a default Convolution.
using SimInstruction = DecodedRecord<axo::LatestIpInstruction>;
// A queued record as the simulator hands it to its functional model.
using SimRecordRef = RecordRef<axo::LatestIpInstruction>;

// Reads one record; bytes after its end are ignored. A record that libnop cannot read throws
// std::runtime_error "Check failed: !status.has_error() Error deserializing: " with libnop's
// message (a cut or empty record gives "Stream Error", an alternative index above 11
// "Unexpected Variant Type"); one holding the empty variant throws "Check failed: false Found
// empty variant".
SimInstruction DecodeSerDes(const std::vector<uint8_t>& record);

}  // namespace latest
}  // namespace nyra::sim
