// Instruction-stream files: the virtual program of one subgraph written as a libnop stream (the
// instruction count, then one record per instruction in program order) for examination outside
// the compiler. Records keep a subset of each instruction's fields; the rest read back as
// defaults.
#pragma once

#include <string>

#include "virtual/code.h"

namespace nyra::compile::instructions {

// Writes `code` to `path`, replacing an existing file. Throws std::runtime_error naming the
// path when the file cannot be opened or written.
void Dump(const CodeEmitter<InstructionVariant>& code, const std::string& path);

// Reads a file written by Dump into a new emitter with its own id generator, whose counters are
// moved past every id read. Throws std::runtime_error "Error: Deserialization: ..." for a file
// that cannot be opened or that is truncated ("Stream Error"), malformed or not an instruction
// stream.
CodeEmitter<InstructionVariant> Restore(const std::string& path);

}  // namespace nyra::compile::instructions
