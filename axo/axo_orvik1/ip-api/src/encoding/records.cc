// Printed forms of the first-generation IP's instructions, as instruction dumps, the lock-up
// report and the mismatch reports write them.
#include "axo/axo_orvik1/ip-api/src/encoding/records.h"

#include "axo/shared/encoding/record_text.h"

namespace nyra::axo::orvik1 {
std::ostream& operator<<(std::ostream& os, const Convolution& i) {
  return encoding::RecordFields(os, "Convolution")
      .F("output_addr=", i.output_addr)
      .F("output_height=", i.output_height)
      .F("output_width= ", i.output_width)
      .F("input_addr= ", i.input_addr)
      .F("input_height=", i.input_height)
      .F("input_width=", i.input_width)
      .F("input_stride=", i.input_stride)
      .F("top_pad=", i.top_pad)
      .F("left_pad=", i.left_pad)
      .F("weight_addr=", i.weight_addr)
      .F("kernel_height=", i.kernel_height)
      .F("kernel_width=", i.kernel_width)
      .F("x_stride=", i.x_stride)
      .F("y_stride=", i.y_stride)
      .F("accumulate=", i.accumulate)
      .F("zero_point=", i.zero_point)
      .F("signed_input=", i.signed_input)
      .F("wait_for_idle=", i.wait_for_idle)
      .F("chain_position=", i.chain_position)
      .F("reduct_mode=", i.reduct_mode)
      .F("reduct_sync_fix=", i.reduct_sync_fix)
      .Semaphores(i);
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

std::ostream& operator<<(std::ostream& os, const ActivationSetup& i) {
  return encoding::RecordFields(os, "ActivationSetup")
      .F("enable_flag=", i.enable_flag)
      .F("weight_addr=", i.weight_addr)
      .F("activation_type=", i.activation_type)
      .Semaphores(i);
}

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
