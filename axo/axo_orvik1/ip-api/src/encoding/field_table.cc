// Bit access of an instruction and the encoder's refusals.
#include "axo/axo_orvik1/ip-api/src/encoding/field_table.h"

#include <sstream>
#include <stdexcept>

namespace nyra::axo::orvik1 {

// Bit 0 of the value lands at `p`: width 3 and value 5 at p = 4 set bits 4 and 6 and clear bit 5.
// Value bits above the width are dropped without an error, and field bits from the 64th on are
// cleared. The test k < 64 comes first because shifting a 64-bit value by 64 or more is undefined.
void SetBits(InstructionBits& bits, uint32_t p, uint32_t width, uint64_t value) {
  CHECK_LE(uint64_t{p} + width, kMaxInstructionBits) << "field beyond the instruction";
  for (uint32_t k = 0; k < width; ++k) bits[p + k] = k < 64 && ((value >> k) & 1u) != 0;
}

// The inverse of SetBits for fields of up to 64 bits; of a wider field only the low 64 bits are
// returned.
uint64_t GetBits(const InstructionBits& bits, uint32_t p, uint32_t width) {
  CHECK_LE(uint64_t{p} + width, kMaxInstructionBits) << "field beyond the instruction";
  uint64_t value = 0;
  for (uint32_t k = 0; k < width && k < 64; ++k) {
    if (bits[p + k]) value |= uint64_t{1} << k;
  }
  return value;
}

// `size` is the number of addresses in the record and `capacity` the number its field has room
// for.
void ThrowListTooLong(std::string_view kind, const Unit& unit, std::string_view field,
                      std::size_t size, uint32_t capacity) {
  std::ostringstream os;
  os << "Check failed: value.size() <= data_field.repeat (" << size << " vs. " << capacity << ") "
     << kind << " on " << unit << ": " << field << " holds more addresses than its field";
  throw std::invalid_argument(os.str());
}

void ThrowFieldTooWide(std::string_view kind, std::string_view field, const Unit& unit,
                       uint32_t width) {
  std::ostringstream os;
  os << kind << " on " << unit << ": field " << field << " of " << width
     << " bits; fields are below 64 bits";
  throw std::invalid_argument(os.str());
}

void ThrowTooWide(std::string_view kind, const Unit& unit, uint64_t size) {
  std::ostringstream os;
  os << kind << " on " << unit << " needs " << size << " bits, more than the "
     << kMaxInstructionBits << " an instruction holds";
  throw std::invalid_argument(os.str());
}

}  // namespace nyra::axo::orvik1
