// Printed forms of the second generation's instruction records.
#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"

namespace nyra::axo {
// Gives every record declared in records.h its stream operator, each a single call to PrintRecord,
// which takes names and values from the record's own member lists. Changing a printed form
// therefore means changing those lists, not this code.
inline namespace orvik2c {
namespace {

// The three convolution-unit kinds print their bf16 flag as a word.
constexpr std::string_view kWordBool = "bfloat";

}  // namespace

// The word is matched against the member name, so renaming bfloat in the record without changing
// kWordBool would silently turn true and false back into the stream's own bool form.
std::ostream& operator<<(std::ostream& os, const Convolution& r) {
  return PrintRecord(os, r, kWordBool);
}
std::ostream& operator<<(std::ostream& os, const DepthwiseConv& r) {
  return PrintRecord(os, r, kWordBool);
}
std::ostream& operator<<(std::ostream& os, const MatMul& r) {
  return PrintRecord(os, r, kWordBool);
}
// With no word given, bools follow the stream's flags: 1 and 0 by default, words if the caller has
// set boolalpha.
std::ostream& operator<<(std::ostream& os, const DataMemToAccMem& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const LoadTile& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const StoreTile& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const MatMulLoadTile& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const MatMulStoreTile& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const DataMemToWeightMem& r) {
  return PrintRecord(os, r);
}
std::ostream& operator<<(std::ostream& os, const RunPipeline& r) { return PrintRecord(os, r); }
// RunScale has a bf16 flag too, but it is called bf16_enable and prints like any other bool.
std::ostream& operator<<(std::ostream& os, const RunScale& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const RunMaxPool& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const BiasAddSetupBf16& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const ApproxSetupBf16& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const ConversionSetupBf16& r) {
  return PrintRecord(os, r);
}
std::ostream& operator<<(std::ostream& os, const RunPipelineBf16& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const MatMulRunPipeline& r) {
  return PrintRecord(os, r);
}
std::ostream& operator<<(std::ostream& os, const RunMaxPoolBf16& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const RunMaxBf16& r) { return PrintRecord(os, r); }
// The member signed_ appears as signed, because SplitNames drops one trailing underscore from a
// name.
std::ostream& operator<<(std::ostream& os, const RunConversion& r) { return PrintRecord(os, r); }
std::ostream& operator<<(std::ostream& os, const RunReshaper& r) { return PrintRecord(os, r); }

}  // namespace orvik2c
}  // namespace nyra::axo
