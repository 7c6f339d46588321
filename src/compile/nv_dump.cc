/*
 * Turns compiled code and its address layout into files and text for inspection. DumpInstructions
 * gives each sub-function a folder and puts its code bytes out twice, raw and through DumpAsText
 * as hexadecimal lines, then builds the address map from the I/O areas and the spill size. Both
 * functions write through WriteFile, which turns a failed open, write or close into an exception;
 * files written before the failure stay on disk. DumpSubFunction leaves the writing to
 * instructions::Dump instead.
 */
#include "compile/nv_dump.h"

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "base/safe_file_name.h"
#include "virtual/instruction_stream.h"
#include "virtual/print_containers.h"

namespace nyra::compile {
namespace {

std::string Hex8(std::uint32_t value) {
  std::ostringstream text;
  text << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << value;
  return text.str();
}

// Multiplies in 64 bits and keeps the low 32 bits of the product; no extents give 1, a zero extent
// gives 0.
std::uint32_t Elements(const std::vector<std::int32_t>& extents) {
  std::int64_t count = 1;
  for (std::int32_t extent : extents) count *= extent;
  return static_cast<std::uint32_t>(count);
}

// Writes `text` to `path` (replacing the file) or throws naming it.
void WriteFile(const std::filesystem::path& path, const std::string& bytes,
               std::ios::openmode mode = std::ios::out) {
  std::ofstream file(path, mode | std::ios::trunc);
  if (file) file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing here flushes the buffered bytes while the stream can still report a failure; left to
  // the destructor, a failed flush would go unnoticed.
  if (file) file.close();
  if (!file) throw std::runtime_error("Cannot write the dump file '" + path.string() + "'");
}

}  // namespace

void DumpSubFunction(const std::string& name, int index,
                     const instructions::CodeEmitter<instructions::InstructionVariant>& code) {
  const std::filesystem::path folder = "nv_vir_dump";
  std::filesystem::create_directory(folder);
  const std::string file = SafeFileName(name + "_" + std::to_string(index) + ".nv_vir");
  instructions::Dump(code, (folder / file).string());
}

void DumpCodeFunction(const std::string& /*name*/, const std::string& /*path*/, int /*index*/,
                      const instructions::CodeEmitter<instructions::InstructionVariant>& /*code*/) {
}

void DumpInstructions(const axo::Function& function, const std::filesystem::path& directory,
                      const std::string& name) {
  for (std::size_t i = 0; i < function.subfunctions.size(); ++i) {
    const axo::Function::SubFunction& sub = function.subfunctions[i];
    const std::filesystem::path folder =
        directory / SafeFileName(name + "_sub_" + std::to_string(i));
    std::filesystem::create_directories(folder);
    WriteFile(
        folder / "offsets.txt",
        "------------------- data offsets --------------\ninputOffset = 0\noutputOffset = 0\n");
    WriteFile(folder / "instructions.bin", std::string(sub.code.begin(), sub.code.end()),
              std::ios::out | std::ios::binary);
    // Code whose size is not a multiple of 16 makes this throw std::invalid_argument; the two
    // files above are then already written, the address map is not.
    DumpAsText((folder / "instructions.hex").string(), sub.code.data(),
               static_cast<int>(sub.code.size()), 16);
    std::ostringstream map;
    map << "------------------- address map  --------------\n";
    // The second address is one past the area: start 16 with shape {2, 3, 4} covers 24 elements
    // and prints 00000010 00000028.
    auto area_line = [&map](const char* label, const axo::IoArea& area) {
      const auto start = static_cast<std::uint32_t>(area.start);
      map << label << " " << Hex8(start) << " " << Hex8(start + Elements(area.shape)) << "\n";
    };
    for (const axo::IoArea& area : sub.inputs) area_line("rtl_expected_in_addr", area);
    for (const axo::IoArea& area : sub.outputs) area_line("rtl_expected_out_addr", area);
    // Scratch follows the last output area; without outputs it starts at 0.
    std::uint32_t scratch = 0;
    if (!sub.outputs.empty()) {
      scratch =
          static_cast<std::uint32_t>(sub.outputs.back().start) + Elements(sub.outputs.back().shape);
    }
    // With the last output at 256, shape {4, 8} and a spill size of 64, this prints 00000120
    // 00000160.
    map << "scratch_addr " << Hex8(scratch) << " "
        << Hex8(scratch + static_cast<std::uint32_t>(sub.spill_size)) << "\n";
    WriteFile(folder / "address_map.txt", map.str());
  }
}

void DumpAsText(std::string file, const std::uint8_t* data, int size, int line_width) {
  if (line_width < 1) throw std::invalid_argument("Assert failed: line_width > 0");
  if (size % line_width != 0) throw std::invalid_argument("Assert failed: size % line_width == 0 ");
  std::ostringstream text;
  text << std::uppercase << std::hex << std::setfill('0');
  for (int offset = 0; offset < size; offset += line_width) {
    text << std::setw(8) << offset << "/";
    for (int j = 0; j < line_width; ++j) {
      if (j != 0) text << " ";
      // Without the cast the stream would print the byte as a character. The width is set again
      // for each byte because it lasts for one insertion, unlike the base and the fill.
      text << std::setw(2) << static_cast<unsigned>(data[offset + j]);
    }
    text << ";\n";
  }
  WriteFile(file, text.str());
}

std::ostream& operator<<(std::ostream& os, const SubGraphIoArea& io) {
  os << "SubGraphIoArea{\n";
  os << "\tinputs=" << PrintVec(io.inputs, ',') << "\n";
  os << "\toutputs=" << PrintVec(io.outputs, ',') << "\n";
  os << "\toffset=" << PrintMap(io.offset) << "\n";
  os << "\toutput_offset=" << PrintMap(io.output_offset) << "\n";
  os << "}\n";
  return os << std::flush;
}

}  // namespace nyra::compile
