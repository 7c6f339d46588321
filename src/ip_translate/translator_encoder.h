// The translator interface between the main library and the translator plug-ins: a plug-in's
// CreateTranslator returns one, the compiler driver calls EncodeIp or EncodeSim once per
// compiled sub-function and deletes it through the interface before closing the plug-in.
// Both sides compile this one declaration, so its virtual slots (EncodeSim, EncodeIp, the
// destructor) and argument types are the contract.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/code/pass_sync.h"
#include "virtual/instr_id.h"
#include "virtual/memory.h"
#include "virtual/units.h"

namespace nyra::compile {

class TranslatorEncoder {
 public:
  // Per compiler unit, one serialised simulator record per IP instruction, in program order;
  // only the same plug-in's simulator reads them.
  using SimRecords = std::map<Unit, std::vector<std::vector<uint8_t>>>;

  // `arch` is the architecture YAML text; `code` the sub-function's synchronised program,
  // `buffers` where the allocator placed every buffer and `units` the unit of every
  // instruction.
  virtual SimRecords EncodeSim(const std::string& arch,
                               const std::vector<sync::SyncInstruction>& code,
                               const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                               const std::map<instructions::InstrId, Unit>& units) = 0;

  // The IP image of the sub-function. The last four arguments (the sub-function's index, the
  // function's name and the configuration's instruction-label dump switch and path) serve
  // instruction dumps.
  virtual std::vector<uint8_t> EncodeIp(
      const std::string& arch, const std::vector<sync::SyncInstruction>& code,
      const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
      const std::map<instructions::InstrId, Unit>& units, int subfunction_index,
      const std::string& function_name, bool dump_instr_label,
      const std::string& dump_instr_path) = 0;

  virtual ~TranslatorEncoder() = default;
};

// The signature of every translator plug-in's unmangled CreateTranslator factory: a new
// encoder for the architecture text.
using CreateTranslatorFn = std::unique_ptr<TranslatorEncoder> (*)(const std::string& arch);

}  // namespace nyra::compile
