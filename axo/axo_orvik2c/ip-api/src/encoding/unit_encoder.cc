// Reports of the unit encoders.
#include "axo/axo_orvik2c/ip-api/src/encoding/unit_encoder.h"

#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace nyra::axo {
inline namespace orvik2c {
namespace {

constexpr std::string_view kFlagOrderCondition =
    "flag_order_.decs.size() == flag_order_.incs.size()";
constexpr int kFlagOrderCheckLine = 103;

}  // namespace

void ReportUnequalFlagOrder() { ReportFailedAssertion(kFlagOrderCondition, kFlagOrderCheckLine); }

void ThrowNoLayout(std::string_view kind, const Unit& unit) {
  std::ostringstream os;
  os << kind << " has no bit layout on " << unit;
  throw std::runtime_error(os.str());
}

void ThrowUnknownInstruction(const Unit& unit, const InstructionBits& bits) {
  std::ostringstream os;
  os << "No instruction format of " << unit << " matches the word 0x" << std::hex << std::setw(8)
     << std::setfill('0') << bits.words[0];
  throw std::runtime_error(os.str());
}

}  // namespace orvik2c
}  // namespace nyra::axo
