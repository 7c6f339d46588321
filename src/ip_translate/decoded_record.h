// One simulator record as a generation's simulator queues it: the IP instruction in the
// generation's in-memory variant `V` and the debug location it reports and checks outputs by.
// The shared record decoder (sim_record_io.h) fills one from a record's bytes.
#pragma once

#include "ir/location.h"

namespace nyra::sim {

// A default one holds V's first alternative, default-built.
template <typename V>
struct DecodedRecord {
  V instruction;
  debug::Location location;
};

}  // namespace nyra::sim
