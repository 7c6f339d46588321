// The first-generation simulator record: one IP instruction in its serialised variant with the
// debug location the simulator reports and checks outputs by, and its byte form (one libnop
// structure of the two members per record); and the simulator's decoded form of a record.
#pragma once

#include <cstdint>
#include <vector>

#include <nop/structure.h>

#include "axo/axo_orvik1/ip-api/src/encoding/records.h"
#include "ip_translate/decoded_record.h"
#include "ir/location.h"

namespace nyra::compile {
inline namespace orvik1 {

struct SerDesInstruction {
  axo::orvik1::Orvik1NopInstruction instruction;
  debug::Location location;

  NOP_STRUCTURE(SerDesInstruction, instruction, location);
};

// The record's bytes as libnop writes them into a fresh stream; a libnop error is fatal
// ("Error serializing").
std::vector<uint8_t> WriteSimRecord(const SerDesInstruction& instr);

// One record read back from its bytes. The records come from this plug-in's own translator, so
// unreadable bytes are fatal ("Error deserializing: " and libnop's message), as is an empty
// instruction ("Found empty variant").
SerDesInstruction ReadSimRecord(const std::vector<uint8_t>& bytes);

// The image-path form of a record's instruction (the same alternative); an empty one is fatal.
axo::orvik1::Orvik1Instruction ToInstruction(const axo::orvik1::Orvik1NopInstruction& wire);

}  // namespace orvik1
}  // namespace nyra::compile

namespace nyra::sim {
inline namespace orvik1 {

// One decoded simulator record: the record's instruction in the image-path variant (the same
// alternative) and its location.
using SimInstruction = DecodedRecord<axo::orvik1::Orvik1Instruction>;
// A queued record as the simulator hands it to its functional model.
using SimRecordRef = RecordRef<axo::orvik1::Orvik1Instruction>;

// Reads one record; bytes after its end are ignored. Records come from artifact bytes, so a
// malformed one throws std::runtime_error rather than ending the process: "Check failed:
// !status.has_error() Error deserializing: " and libnop's message (a cut or empty record gives
// "Stream Error", a structure of another member count "Invalid Member Count", an alternative
// index above 11 "Unexpected Variant Type"), or "Check failed: false Found empty variant".
SimInstruction DecodeSerDes(const std::vector<uint8_t>& record);

}  // namespace orvik1
}  // namespace nyra::sim
