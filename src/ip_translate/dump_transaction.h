// The transaction trace of one executed instruction: every value the functional model writes
// into a memory, appended lane by lane to the unit's lane files "<unit><index>/ch<lane>.hex"
// under the trace directory as "<address> <value>" lines in upper-case hexadecimal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nyra::sim {
inline namespace frames {

class DumpTransaction {
 public:
  // A disabled dump opens nothing. An enabled one opens the `lanes` lane files of unit
  // `unit_name` + `unit_index` for appending; a file that cannot be opened loses its lines.
  DumpTransaction(bool enabled, std::filesystem::path dir, const std::string& unit_name,
                  uint32_t unit_index, int32_t lanes);

  bool enabled() const { return enabled_; }

  // One line on `lane` (below the lane count, else std::out_of_range): the address in eight
  // digits, a blank and the value, as its 32-bit pattern in eight digits or as a byte in two.
  // Each line is flushed.
  void DoIt(int32_t lane, uint32_t address, int32_t value);
  void DoIt(int32_t lane, uint32_t address, uint8_t value);

 private:
  bool enabled_;
  std::vector<std::ofstream> lanes_;
};

}  // namespace frames
}  // namespace nyra::sim
