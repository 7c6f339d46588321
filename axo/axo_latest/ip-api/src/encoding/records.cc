// Printed forms of the generic IP's instructions, as instruction dumps, the lock-up report and
// the mismatch reports write them.
#include "axo/axo_latest/ip-api/src/encoding/records.h"

#include "axo/shared/encoding/record_text.h"

namespace nyra::axo {
// Writes each instruction record to a stream as text. Ten of the operators hand over to the shared
// printers in `encoding`, while the activation and requantisation setups list their fields here,
// the same split as between the shared and the local field tables in the formats source.
inline namespace latest {
namespace {

// A zero point held unsigned prints as the signed value it stands for.
int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

std::ostream& operator<<(std::ostream& os, const Convolution& i) {
  return encoding::PrintConvolution(os, i);
}

std::ostream& operator<<(std::ostream& os, const DepthwiseConv& i) {
  return encoding::PrintDepthwiseConv(os, i);
}

std::ostream& operator<<(std::ostream& os, const LoadTile& i) {
  return encoding::PrintLoadTile(os, i);
}

std::ostream& operator<<(std::ostream& os, const StoreTile& i) {
  return encoding::PrintStoreTile(os, i);
}

std::ostream& operator<<(std::ostream& os, const LoadWeight& i) {
  return encoding::PrintLoadWeight(os, i);
}

std::ostream& operator<<(std::ostream& os, const BiasAddSetup& i) {
  return encoding::PrintBiasAddSetup(os, i);
}

// Fields appear in the order of the `kActivationSetup` table, with the semaphores last. Nothing
// ties the two lists together, so a field added to the table shows up in dumps only once it is
// added here.
std::ostream& operator<<(std::ostream& os, const ActivationSetup& i) {
  return encoding::RecordFields(os, "ActivationSetup")
      .F("weight_addr=", i.weight_addr)
      .F("activation_type=", i.activation_type)
      .Semaphores(i);
}

// The zero points are stored as `uint32_t` and go through `Signed`, so 4294967168 (2^32 - 128)
// prints as -128. The slot selector and the weight address are printed as stored.
std::ostream& operator<<(std::ostream& os, const RequantizeSetup& i) {
  return encoding::RecordFields(os, "RequantizeSetup")
      .F("slot_selector=", i.slot_selector)
      .F("weight_addr=", i.weight_addr)
      .F("input_zero_point=", Signed(i.input_zero_point))
      .F("output_zero_point=", Signed(i.output_zero_point))
      .Semaphores(i);
}

std::ostream& operator<<(std::ostream& os, const ScaleSetup& i) {
  return encoding::PrintScaleSetup(os, i);
}

std::ostream& operator<<(std::ostream& os, const RunPipeline& i) {
  return encoding::PrintRunPipeline(os, i);
}

std::ostream& operator<<(std::ostream& os, const RunScale& i) {
  return encoding::PrintRunScale(os, i);
}

std::ostream& operator<<(std::ostream& os, const RunMaxPool& i) {
  return encoding::PrintRunMaxPool(os, i);
}

}  // namespace latest
}  // namespace nyra::axo
