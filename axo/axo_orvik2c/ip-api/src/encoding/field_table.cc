// Bit access of an instruction and the encoder's reports.
#include "axo/axo_orvik2c/ip-api/src/encoding/field_table.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace nyra::axo {
// Packs fields of arbitrary start and width into the 32-bit words of an instruction, reads them
// back, and reports encoding errors. Write and Read split a field at the same word boundaries, so
// they must change together. The Report functions print and return; stopping is left to the Throw
// functions.
inline namespace orvik2c {
namespace {

// The encoder's source as its reports name it, and the position of its list check.
constexpr std::string_view kEncodingSource = "axo/axo_orvik2c/ip-api/src/encoding";
constexpr std::string_view kListCondition = "value.size() <= data_field.repeat";
constexpr int kListCheckLine = 538;

}  // namespace

void InstructionBits::Write(uint32_t start, uint32_t width, uint64_t value) {
  // Summed in 64 bits so that a large start cannot wrap around and pass the check.
  CHECK_LE(uint64_t{start} + width, kMaxInstructionBits) << "field beyond the instruction";
  uint32_t done = 0;
  while (done < width) {
    const uint32_t position = start + done;
    const uint32_t offset = position % 32;
    // Each step stops at a word boundary: 0xAB written at start 28 with width 8 puts 0xB in bits
    // 28 to 31 of word 0, then 0xA in bits 0 to 3 of word 1.
    const uint32_t n = std::min(32 - offset, width - done);
    const uint32_t mask = n == 32 ? ~uint32_t{0} : ((uint32_t{1} << n) - 1);
    // Shifting a 64-bit value by 64 or more is undefined, so bits past the value are written as
    // zeros.
    const uint32_t chunk = done < 64 ? static_cast<uint32_t>(value >> done) & mask : 0;
    uint32_t& word = words[position / 32];
    // Clears the target bits first, so a rewrite replaces the old value and leaves neighbouring
    // fields alone.
    word = (word & ~(mask << offset)) | (chunk << offset);
    done += n;
  }
}

uint64_t InstructionBits::Read(uint32_t start, uint32_t width) const {
  CHECK_LE(uint64_t{start} + width, kMaxInstructionBits) << "field beyond the instruction";
  uint64_t value = 0;
  uint32_t done = 0;
  while (done < width && done < 64) {
    const uint32_t position = start + done;
    const uint32_t offset = position % 32;
    const uint32_t n = std::min({32 - offset, width - done, 64 - done});
    const uint32_t mask = n == 32 ? ~uint32_t{0} : ((uint32_t{1} << n) - 1);
    // Widened before the shift, or chunks landing at bit 32 and above would be lost.
    value |= uint64_t{(words[position / 32] >> offset) & mask} << done;
    done += n;
  }
  return value;
}

void ReportFailedAssertion(std::string_view condition, int line) {
  std::cerr << "Assertion Failed: " << condition << " " << kEncodingSource << ":" << line
            << std::endl;
}

void ReportListOverflow() { ReportFailedAssertion(kListCondition, kListCheckLine); }

void ThrowListTooLong(std::string_view kind, std::string_view field, std::size_t size,
                      uint32_t capacity) {
  std::ostringstream os;
  os << kind << ": " << field << " holds " << size << " entries, but its field has room for "
     << capacity;
  throw std::runtime_error(os.str());
}

void ThrowTooWide(std::string_view format, const Unit& unit, uint64_t size) {
  std::ostringstream os;
  os << format << " of " << unit << " needs " << size << " bits, more than the "
     << kMaxInstructionBits << " an instruction holds";
  throw std::runtime_error(os.str());
}

}  // namespace orvik2c
}  // namespace nyra::axo
