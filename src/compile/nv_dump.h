// Debug dumps a host can ask for: a subgraph's virtual instruction stream, the IP images of a
// translated function with their address maps, hexadecimal text of byte blocks, and the text
// form of a subgraph's I/O description. The compile roads never call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "artifact/translated_function.h"
#include "virtual/code.h"
#include "virtual/io_area.h"

namespace nyra::compile {

// Writes `code` to "nv_vir_dump/<name>_<index>.nv_vir" under the working directory (the
// folder is created; an existing file is replaced). The name is kept inside the folder.
void DumpSubFunction(const std::string& name, int index,
                     const instructions::CodeEmitter<instructions::InstructionVariant>& code);

// Does nothing.
void DumpCodeFunction(const std::string& name, const std::string& path, int index,
                      const instructions::CodeEmitter<instructions::InstructionVariant>& code);

// For every sub-function i of `function`, a folder "<name>_sub_<i>" under `directory` with
// "offsets.txt", "instructions.bin", "instructions.hex" and "address_map.txt". A file that
// cannot be written throws std::runtime_error naming it.
void DumpInstructions(const axo::Function& function, const std::filesystem::path& directory,
                      const std::string& name);

// `size` bytes as lines "OOOOOOOO/XX XX ...;" of `line_width` bytes each. A width below 1 or
// a size that is not a multiple of it throws std::invalid_argument; a file that cannot be
// written std::runtime_error naming it.
void DumpAsText(std::string file, const std::uint8_t* data, int size, int line_width);

// "SubGraphIoArea{" and, on lines of their own, the input and output areas and the two offset
// maps; the shape maps are not printed.
std::ostream& operator<<(std::ostream& os, const SubGraphIoArea& io);

}  // namespace nyra::compile
