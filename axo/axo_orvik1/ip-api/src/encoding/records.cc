// Printed forms of the first-generation IP's instructions, as instruction dumps, the lock-up
// report and the mismatch reports write them.
#include "axo/axo_orvik1/ip-api/src/encoding/records.h"

#include "axo/shared/encoding/record_text.h"

namespace nyra::axo::orvik1 {

// The text comes from a shared template, so a change of wording there reaches every record type
// that prints through it. This overload only ties the template to the record of this namespace.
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

// Spelled out here because this IP's record has an enable flag. The fields come in the order of
// kActivationSetup in formats.cc, without the opcode, so a field added to that table needs a line
// here to show up in dumps.
std::ostream& operator<<(std::ostream& os, const ActivationSetup& i) {
  return encoding::RecordFields(os, "ActivationSetup")
      .F("enable_flag=", i.enable_flag)
      .F("weight_addr=", i.weight_addr)
      .F("activation_type=", i.activation_type)
      .Semaphores(i);
}

// Follows kRequantizeSetup in the same way: the enable flag stands between the slot selector and
// the weight address, and the semaphores close the text.
std::ostream& operator<<(std::ostream& os, const RequantizeSetup& i) {
  return encoding::RecordFields(os, "RequantizeSetup")
      .F("slot_selector=", i.slot_selector)
      .F("enable_flag=", i.enable_flag)
      .F("weight_addr=", i.weight_addr)
      .F("input_zero_point=", i.input_zero_point)
      .F("output_zero_point=", i.output_zero_point)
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

}  // namespace nyra::axo::orvik1
