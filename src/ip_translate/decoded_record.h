// One simulator record as a generation's simulator reads it: the IP instruction in the
// generation's in-memory variant `V` and the debug location it reports and checks outputs by.
// The shared record decoder (sim_record_io.h) fills a DecodedRecord from a record's bytes; the
// engine keeps a program's instructions and locations in two lists and hands the functional
// model a RecordRef to both.
#pragma once

#include "ir/location.h"

namespace nyra::sim {

// A default one holds V's first alternative, default-built.
template <typename V>
struct DecodedRecord {
  V instruction;
  debug::Location location;
};

// A record whose instruction and location are held elsewhere, as long as the reference is used.
template <typename V>
struct RecordRef {
  RecordRef(const V& instruction, const debug::Location& location)
      : instruction(instruction), location(location) {}
  RecordRef(const DecodedRecord<V>& record)  // NOLINT: a decoded record is read as one
      : instruction(record.instruction), location(record.location) {}

  const V& instruction;
  const debug::Location& location;
};

}  // namespace nyra::sim
